#pragma once
// Reading a request's head: the request line, the header lines this server
// looks at, and the lengths it parses out of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::serve {

// Limits on a head. Each keeps one client from holding memory without bound;
// a browser never comes near them.

// A request or header line longer than this is not a browser's (their
// longest are cookie headers of a few KiB, and this server sets no cookies).
inline constexpr std::size_t max_line = 16 * 1024;
// Header lines read after the request line, the blank line that ends them
// included. Browsers send about a dozen.
inline constexpr std::size_t max_header_lines = 100;

// One request's head, reset for every request.
struct Request {
    std::string method, target, version;
    bool close_after = false;
    std::optional<std::string> host, range, origin;
    // The conditions of a file answer (last of each kind).
    std::optional<std::string> if_none_match, if_modified_since, if_range;
    // The Connection options "keep-alive" (an HTTP/1.0 client that keeps the
    // connection open for the next request) and "close".
    bool keep_alive = false, close_asked = false;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    // The client waits for "100 Continue" before it sends the body.
    bool expect_continue = false;
    // Why the head is refused with "400 Bad Request"; empty when it is not.
    // Fields that a proxy and this server could read differently (two
    // lengths, two hosts, a name with white space before its colon, a host
    // name with a control character in it) make the request ambiguous, so it
    // is answered once and the connection closed.
    std::string_view malformed;

    void reset();
    bool head() const { return method == "HEAD"; }
    bool has_body() const { return content_length && *content_length != 0; }
};

// Splits the request line at runs of whitespace into method, target,
// version; false when it is not an HTTP/1.x request line (three words, the
// last "HTTP/1." and one digit), such as another protocol's greeting.
bool parse_request_line(std::string_view line, Request& req);
// Records one header line; answers false for the blank line that ends them.
bool parse_header_line(std::string_view line, Request& req);

// How far a head that arrives in pieces has been read.
struct HeadScan {
    std::size_t pos = 0;    // bytes of the complete lines read so far
    std::size_t lines = 0;  // lines read, the request line included
    bool done = false;      // the blank line has been read; pos is the head's length
};
enum class HeadState { more, ready, bad };
// Reads the complete lines of input past scan.pos into req (reset it before
// the first call of a request). bad: a line that is too long or not UTF-8,
// or too many header lines, or a request line of another protocol; the
// connection then closes without an answer.
HeadState scan_head(std::string_view input, HeadScan& scan, Request& req);

// An unsigned decimal of at least one digit, no sign, fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

}  // namespace zq::serve
