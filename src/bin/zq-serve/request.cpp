/*
 * Parses an HTTP/1.x request head into a Request, one complete line at a time. scan_head finds
 * each line feed in the bytes received so far and checks the line's length and UTF-8. It sends the
 * first line to parse_request_line and later ones to parse_header_line until the blank line.
 * HeadScan keeps the position across calls, so a head that arrives in pieces is resumed, not
 * parsed again. Ambiguous lines set Request::malformed so that a 400 can still be sent, while
 * bytes that are no HTTP make scan_head answer bad.
 */
#include "request.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

// Control characters (C0 and DEL) belong nowhere in a head but as the tab
// inside a value; a NUL in particular would cut a value short wherever it is
// handled as a C string.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

// The next request on a kept connection must inherit nothing from the last, so any field added to
// Request needs clearing here too.
void Request::reset() {
    method.clear();
    target.clear();
    version.clear();
    close_after = false;
    host.reset();
    range.reset();
    origin.reset();
    if_none_match.reset();
    if_modified_since.reset();
    if_range.reset();
    keep_alive = false;
    close_asked = false;
    content_length.reset();
    chunked = false;
    expect_continue = false;
    malformed = {};
    other_version = false;
    ranges_ignored = false;
}

namespace {

// RFC 9110 token characters: what a method and a field name are made of.
bool is_tchar(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return true;
    // OR-ing 0x20 maps A-Z onto a-z and moves no other byte into that range, so one test takes
    // both cases.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool all_tchars(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// The line without its line feed and the one CR that may come before it.
std::string_view without_ending(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool may_begin_request(std::string_view start) {
    // Nothing received yet can still become a request.
    if (start.empty()) return true;
    if (!is_tchar(start.front())) return false;
    // Up to the first space, text: a malformed line of text is answered
    // 400; other bytes are no HTTP.
    for (char c : start) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
        const auto u = static_cast<unsigned char>(c);
        // DEL, non-ASCII bytes and other controls before the first space mark another protocol,
        // which the caller closes instead of answering 400.
        if (u < 0x20 || u >= 0x7f) return false;
    }
    return true;
}

bool parse_request_line(std::string_view line, Request& req) {
    // false only for bytes that are no HTTP; every other bad form answers true with malformed set.
    if (line.empty() || !may_begin_request(line)) return false;
    line = without_ending(line);
    auto refuse = [&] {
        req.malformed = "a request line not of the form method SP target SP HTTP/x.y";
        return true;
    };
    const std::size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return refuse();
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return refuse();
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                           version = line.substr(sp2 + 1);
    if (!all_tchars(method) || target.empty()) return refuse();
    if (std::any_of(target.begin(), target.end(), [](char c) { return is_control(c) || c == ' '; })) return refuse();
    // Exactly eight bytes: "HTTP/2.0" passes here and is flagged other_version, while "HTTP/1.10"
    // is refused.
    if (version.size() != 8 || !version.starts_with("HTTP/") || !is_digit(version[5]) || version[6] != '.' ||
        !is_digit(version[7]))
        return refuse();
    req.method.assign(method);
    req.target.assign(target);
    req.version.assign(version);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") req.other_version = true;
    // A Connection header read later recomputes close_after and can undo this.
    if (version == "HTTP/1.0") req.close_after = true;
    return true;
}

bool parse_header_line(std::string_view raw, Request& req) {
    auto refuse = [&](std::string_view why) {
        // Only the first reason is kept, and true keeps the scan reading to the blank line, so the
        // whole head is consumed before the 400.
        if (req.malformed.empty()) req.malformed = why;
        return true;
    };
    std::string_view line = without_ending(raw);
    if (line.empty()) return false;
    if (line.front() == ' ' || line.front() == '\t') return refuse("a folded header line");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse("a header line without a colon");
    std::string_view name = line.substr(0, colon);
    if (name.empty()) return refuse("a header line without a name");
    if (is_http_space(name.back())) return refuse("white space before a header's colon");
    if (!all_tchars(name)) return refuse("a header name that is not a token");
    std::string_view value = line.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), [](char c) { return c != '\t' && is_control(c); }))
        return refuse("a control character in a header value");
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (iequals(name, "connection")) {
        // A list of options: "close" ends the connection after the answer;
        // "keep-alive" keeps an HTTP/1.0 client's open (HTTP/1.1 keeps it
        // open anyway).
        for (std::size_t i = 0; i <= value.size();) {
            std::size_t comma = std::min(value.find(',', i), value.size());
            std::string_view option = trim_http_space(value.substr(i, comma - i));
            if (iequals(option, "close")) req.close_asked = true;
            if (iequals(option, "keep-alive")) req.keep_alive = true;
            i = comma + 1;
        }
        // Recomputed after each Connection field, so close wins over keep-alive.
        req.close_after = req.close_asked || (req.version == "HTTP/1.0" && !req.keep_alive);
    } else if (iequals(name, "host")) {
        if (req.host) return refuse("two Host fields");
        req.host.emplace(value);
    } else if (iequals(name, "expect")) {
        if (iequals(value, "100-continue")) req.expect_continue = true;
    } else if (iequals(name, "range")) {
        // Of two ranges neither is more the client's than the other.
        if (req.range || req.ranges_ignored) {
            req.range.reset();
            req.ranges_ignored = true;
        } else {
            req.range.emplace(value);
        }
    } else if (iequals(name, "origin")) {
        req.origin.emplace(value);
    } else if (iequals(name, "if-none-match")) {
        req.if_none_match.emplace(value);
    } else if (iequals(name, "if-modified-since")) {
        req.if_modified_since.emplace(value);
    } else if (iequals(name, "if-range")) {
        req.if_range.emplace(value);
    } else if (iequals(name, "content-length")) {
        // A value that is no decimal or overflows becomes UINT64_MAX, so it is still compared with
        // any other Content-Length field.
        const std::uint64_t length = parse_decimal(value).value_or(UINT64_MAX);
        if (req.content_length && *req.content_length != length) return refuse("two different Content-Length values");
        req.content_length = length;
    } else if (iequals(name, "transfer-encoding")) {
        // Any Transfer-Encoding at all counts as chunked; its value is not read.
        req.chunked = true;
    }
    return true;
}

HeadState scan_head(std::string_view input, HeadScan& scan, Request& req) {
    while (!scan.done) {
        std::string_view rest = input.substr(scan.pos);
        const void* lf = std::memchr(rest.data(), '\n', rest.size());
        if (!lf) {
            // Only the request line is screened before its line feed arrives, so another protocol
            // is caught from its first bytes.
            if (scan.lines == 0 && !may_begin_request(rest)) return HeadState::bad;
            // An unfinished line already at max_line can never become valid, so waiting longer
            // cannot help.
            return rest.size() >= max_line ? HeadState::bad : HeadState::more;
        }
        std::string_view line = rest.substr(0, static_cast<const char*>(lf) - rest.data() + 1);
        if (line.size() > max_line || !valid_utf8(line)) return HeadState::bad;
        if (scan.lines == 0) {
            if (!parse_request_line(line, req)) return HeadState::bad;
        } else {
            // Header lines are numbered from 1, so the 101st after the request line, blank line
            // included, is refused.
            if (scan.lines > max_header_lines) return HeadState::bad;
            // The blank line ends the loop with pos at the head's end, where a body would begin.
            if (!parse_header_line(line, req)) scan.done = true;
        }
        ++scan.lines;
        scan.pos += line.size();
    }
    return HeadState::ready;
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Checked before multiplying: "18446744073709551615" passes at its last digit, since v
        // equals (UINT64_MAX-5)/10, while one more is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace zq::serve
