/*
 * Speaks HTTP/1.1 to a loopback server over a blocking socket. request_text builds the request
 * bytes. HttpConn sends them and parses responses out of a buffer that fill grows by one recv at a
 * time, and fetch does both for a single request. Bytes read past one response stay in buf_, so
 * repeated read calls return pipelined responses in order. closed and readable look at those
 * buffered bytes before asking the socket.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"

namespace zq::test {

// The first header whose name matches wins; an absent header gives "", which read turns into a
// body length of 0.
std::string Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequals(n, name)) return v;
    return {};
}

bool Response::has(std::string_view name) const {
    for (const auto& h : headers)
        if (iequals(h.first, name)) return true;
    return false;
}

// On a socket or connect failure fd_ stays -1, so ok() is false and read returns nullopt. Both
// timeouts make a send or recv that waits longer than timeout_seconds fail instead of blocking the
// test.
HttpConn::HttpConn(int port, int timeout_seconds) {
    int fd = sys::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

HttpConn::~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
}

// Keeps sending the rest after partial sends and retries on EINTR; a return of 0 or any other
// error gives false.
bool HttpConn::send(std::string_view raw) {
    while (!raw.empty()) {
        ssize_t n = sys::send(fd_, raw.data(), raw.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        raw.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One recv per call. It gives false on end of stream, on an error, or when the receive timeout
// passes.
bool HttpConn::fill() {
    char tmp[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<Response> HttpConn::read(bool head_only) {
    if (fd_ < 0) return std::nullopt;
    std::size_t end;
    // Receives until the head's blank line is in the buffer.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    Response r;
    r.head = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::size_t eol = r.head.find("\r\n");
    r.status_line = r.head.substr(0, eol);
    // The status digits begin at offset 9 of "HTTP/1.1 200 OK", so atoi reads 200. A status line
    // shorter than 12 characters leaves status 0.
    if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
    std::size_t pos = eol + 2;
    // The head ends in "\r\n\r\n", so stopping before its last two bytes skips the empty final
    // line. Lines without a colon are dropped, and only spaces after the colon are trimmed.
    while (pos < r.head.size() - 2) {
        std::size_t next = r.head.find("\r\n", pos);
        std::string line = r.head.substr(pos, next - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            r.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = next + 2;
    }
    if (head_only) return r;
    // The body length comes only from Content-Length; the body bytes may already be buffered or
    // may need more recv calls.
    std::size_t length = static_cast<std::size_t>(std::strtoull(r.header("Content-Length").c_str(), nullptr, 10));
    while (buf_.size() < length)
        if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
}

bool HttpConn::closed(int timeout_ms) {
    if (fd_ < 0) return true;
    // Unread buffered bytes mean the connection still has data, so it counts as open. A poll
    // timeout also answers false.
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n <= 0) return false;
    char c;
    // MSG_PEEK leaves any byte in the socket. Only end of stream or a reset counts as closed.
    ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

bool HttpConn::readable(int timeout_ms) {
    // A connection that never opened, or one with buffered bytes, counts as readable at once.
    if (fd_ < 0 || !buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

std::string request_text(std::string_view method, std::string_view target, const std::vector<std::string>& headers,
                         std::string_view body) {
    std::string out;
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    bool host = false;
    // A given header counts as Host when its first five characters are "host:" in any letter case;
    // then no default Host line is added.
    for (const auto& h : headers) host = host || iequals(std::string_view(h).substr(0, 5), "host:");
    if (!host) out.append("Host: localhost\r\n");
    for (const auto& h : headers) out.append(h).append("\r\n");
    out.append("\r\n").append(body);
    return out;
}

std::optional<Response> fetch(int port, std::string_view method, std::string_view target,
                              const std::vector<std::string>& headers, std::string_view body,
                              int timeout_seconds) {
    HttpConn c(port, timeout_seconds);
    if (!c.ok() || !c.send(request_text(method, target, headers, body))) return std::nullopt;
    return c.read(method == "HEAD");
}

}  // namespace zq::test
