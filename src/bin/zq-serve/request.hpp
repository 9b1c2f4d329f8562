#pragma once
// Reading a request's head: the request line, the header lines this server
// looks at, and the lengths it parses out of them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::serve {

// White space as HTTP fields pad with it (ASCII only: the shared Unicode
// trimming would also take bytes that are not white space in a head).
inline bool is_http_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// s without the HTTP white space at its ends.
inline std::string_view trim_http_space(std::string_view s) {
    while (!s.empty() && is_http_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_http_space(s.back())) s.remove_suffix(1);
    return s;
}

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
    // A head that a proxy and this server could read differently (two
    // lengths, two hosts, a folded line, a line without a name, a control
    // character, a request line not of the form "method SP target SP
    // HTTP/x.y") makes the request ambiguous, so it is answered once and the
    // connection closed.
    std::string_view malformed;
    // A well-formed request line of an HTTP version other than 1.0 and 1.1:
    // "505 HTTP Version Not Supported".
    bool other_version = false;
    // More than one Range field: the ranges are ignored and the whole file
    // is sent, as if none had been asked for.
    bool ranges_ignored = false;

    void reset();
    bool head() const { return method == "HEAD"; }
    bool has_body() const { return content_length && *content_length != 0; }
};

// Reads the request line (its line feed included) into method, target and
// version: exactly "method SP target SP HTTP/d.d", an optional CR before the
// line feed. A line of another form is marked malformed, another version
// other_version. false when the line is no HTTP at all (it begins with a
// byte no method begins with, such as a TLS greeting's).
bool parse_request_line(std::string_view line, Request& req);
// Records one header line (its line feed included); answers false for the
// blank line that ends them. A folded line, a line without a colon or with
// an empty or invalid name, or a control character other than a tab in a
// value marks the request malformed.
bool parse_header_line(std::string_view line, Request& req);
// Whether the first bytes of a request, before its line is complete, can
// still begin an HTTP request line: a method's first character, then text
// up to the first space. A client that sends anything else (another
// protocol's greeting, binary) is closed at once instead of at the head's
// deadline.
bool may_begin_request(std::string_view start);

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
