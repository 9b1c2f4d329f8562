#include "request.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// Control characters (C0 and DEL) never belong in a host name; a NUL in
// particular would cut the name short wherever it is handled as a C string.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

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
}

bool parse_request_line(std::string_view line, Request& req) {
    std::string* words[3] = {&req.method, &req.target, &req.version};
    std::size_t i = 0;
    for (std::string* w : words) {
        while (i < line.size() && is_ws(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_ws(line[j])) ++j;
        w->assign(line.substr(i, j - i));
        i = j;
    }
    if (req.version == "HTTP/1.0") req.close_after = true;
    const std::string& v = req.version;
    const bool http1 = v.size() == 8 && v.starts_with("HTTP/1.") && v[7] >= '0' && v[7] <= '9';
    return http1 && !req.method.empty() && !req.target.empty() && trim(line.substr(i)).empty();
}

bool parse_header_line(std::string_view line, Request& req) {
    line = trim_end(line);
    if (line.empty()) return false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view raw_name = line.substr(0, colon);
    std::string_view name = trim(raw_name);
    std::string_view value = trim(line.substr(colon + 1));
    if (name.empty()) return true;
    auto refuse = [&](std::string_view why) {
        if (req.malformed.empty()) req.malformed = why;
        return true;
    };
    if (!raw_name.empty() && is_ws(raw_name.back())) return refuse("white space before a header's colon");
    if (iequals(name, "connection")) {
        // A list of options: "close" ends the connection after the answer;
        // "keep-alive" keeps an HTTP/1.0 client's open (HTTP/1.1 keeps it
        // open anyway).
        for (std::size_t i = 0; i <= value.size();) {
            std::size_t comma = std::min(value.find(',', i), value.size());
            std::string_view option = trim(value.substr(i, comma - i));
            if (iequals(option, "close")) req.close_asked = true;
            if (iequals(option, "keep-alive")) req.keep_alive = true;
            i = comma + 1;
        }
        req.close_after = req.close_asked || (req.version == "HTTP/1.0" && !req.keep_alive);
    } else if (iequals(name, "host")) {
        if (req.host) return refuse("two Host fields");
        if (std::any_of(value.begin(), value.end(), [](char c) { return is_control(c); }))
            return refuse("a control character in Host");
        req.host.emplace(value);
    } else if (iequals(name, "expect")) {
        if (iequals(value, "100-continue")) req.expect_continue = true;
    } else if (iequals(name, "range")) {
        req.range.emplace(value);
    } else if (iequals(name, "origin")) {
        req.origin.emplace(value);
    } else if (iequals(name, "if-none-match")) {
        req.if_none_match.emplace(value);
    } else if (iequals(name, "if-modified-since")) {
        req.if_modified_since.emplace(value);
    } else if (iequals(name, "if-range")) {
        req.if_range.emplace(value);
    } else if (iequals(name, "content-length")) {
        const std::uint64_t length = parse_decimal(value).value_or(UINT64_MAX);
        if (req.content_length && *req.content_length != length) return refuse("two different Content-Length values");
        req.content_length = length;
    } else if (iequals(name, "transfer-encoding")) {
        req.chunked = true;
    }
    return true;
}

HeadState scan_head(std::string_view input, HeadScan& scan, Request& req) {
    while (!scan.done) {
        std::string_view rest = input.substr(scan.pos);
        const void* lf = std::memchr(rest.data(), '\n', rest.size());
        if (!lf) return rest.size() >= max_line ? HeadState::bad : HeadState::more;
        std::string_view line = rest.substr(0, static_cast<const char*>(lf) - rest.data() + 1);
        if (line.size() > max_line || !valid_utf8(line)) return HeadState::bad;
        if (scan.lines == 0) {
            if (!parse_request_line(line, req)) return HeadState::bad;
        } else {
            if (scan.lines > max_header_lines) return HeadState::bad;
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
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace zq::serve
