#pragma once
// A minimal HTTP/1.1 client over a real loopback socket, for black-box tests
// of zq-serve: raw bytes out, parsed responses in, and a way to see whether
// the server closed the connection.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zq::test {

struct Response {
    int status = 0;
    std::string status_line;                                   // "HTTP/1.1 200 OK"
    std::vector<std::pair<std::string, std::string>> headers;  // in order received
    std::string head;                                          // the raw head, blank line included
    std::string body;

    // The value of the first header of that name (any letter case), or "".
    std::string header(std::string_view name) const;
    bool has(std::string_view name) const;
};

// How long a client waits for a byte that should come before it gives up.
// An answer that waits on a whole decode in the unoptimised sanitizer build
// is given longer.
constexpr int read_timeout_seconds = 10;

class HttpConn {
public:
    explicit HttpConn(int port, int timeout_seconds = read_timeout_seconds);
    ~HttpConn();
    HttpConn(const HttpConn&) = delete;
    HttpConn& operator=(const HttpConn&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Sends raw bytes; false when the socket refused them.
    bool send(std::string_view raw);
    // Reads one response; head_only: a HEAD answer, no body follows.
    std::optional<Response> read(bool head_only = false);
    // Whether the server ends the connection (end of stream) within the time.
    bool closed(int timeout_ms = 3000);
    // Whether anything (bytes or the end of stream) arrives within the time.
    bool readable(int timeout_ms);

private:
    bool fill();
    int fd_ = -1;
    std::string buf_;
};

// "GET /x HTTP/1.1" with Host (localhost unless given) and the extra header lines (each "Name: value").
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::string>& headers = {}, std::string_view body = {});
// One request on a fresh connection.
std::optional<Response> fetch(int port, std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers = {}, std::string_view body = {},
                              int timeout_seconds = read_timeout_seconds);
inline std::optional<Response> get(int port, std::string_view target, const std::vector<std::string>& headers = {},
                                   int timeout_seconds = read_timeout_seconds) {
    return fetch(port, "GET", target, headers, {}, timeout_seconds);
}

}  // namespace zq::test
