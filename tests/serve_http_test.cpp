// The pure pieces of the server's HTTP exchange: request parsing, ranges,
// percent decoding, content types and the path guards.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exchange.hpp"
#include "guard.hpp"
#include "respond.hpp"
#include "host.hpp"
#include "support/tmpdir.hpp"
#include "zq/text/text.hpp"

namespace {

using namespace zq::serve;
using zq::test::TempDir;
using zq::test::write_file;
namespace fs = std::filesystem;

// Traces on a 10-byte body: "bytes=-3" gives 7..9, "bytes=8-100" clamps its end to 9, and
// "bytes=-11" is cut to the whole file. A start at or past the size, several ranges, a capitalised
// unit, signs, a reversed or empty range, a zero suffix, and any range on an empty body are
// refused. 2^64 overflows and is refused, while an end of UINT64_MAX is clamped.
TEST(Http, RangeParsing) {
    struct Case {
        const char* value;
        std::uint64_t size;
        bool ok;
        std::uint64_t start, end;
    };
    const Case cases[] = {
        {"bytes=0-0", 10, true, 0, 0},
        {"bytes=-3", 10, true, 7, 9},
        {"bytes=5-", 10, true, 5, 9},
        {"bytes=8-100", 10, true, 8, 9},
        {"bytes=-10", 10, true, 0, 9},
        {"bytes=-11", 10, true, 0, 9},
        {"  bytes= 1 - 2 ", 10, true, 1, 2},
        {"bytes=10-", 10, false, 0, 0},
        {"bytes=0-1,4-5", 10, false, 0, 0},
        {"bytes=0,1-5", 10, false, 0, 0},
        {"Bytes=0-1", 10, false, 0, 0},
        {"items=0-1", 10, false, 0, 0},
        {"bytes=+1-2", 10, false, 0, 0},
        {"bytes=1-+2", 10, false, 0, 0},
        {"bytes=3-2", 10, false, 0, 0},
        {"bytes=-0", 10, false, 0, 0},
        {"bytes=-", 10, false, 0, 0},
        {"bytes=5", 10, false, 0, 0},
        {"bytes=0-", 0, false, 0, 0},
        {"bytes=-1", 0, false, 0, 0},
        {"bytes=18446744073709551616-", 10, false, 0, 0},
        {"bytes=0-18446744073709551615", 10, true, 0, 9},
    };
    for (const auto& k : cases) {
        auto r = parse_range(k.value, k.size);
        // ASSERT stops this case before r is dereferenced when the verdict differs.
        ASSERT_EQ(r.has_value(), k.ok) << k.value;
        if (r) {
            EXPECT_EQ(r->start, k.start) << k.value;
            EXPECT_EQ(r->end, k.end) << k.value;
        }
    }
}

// Truncated sequences, stray continuation bytes, overlong forms, surrogates and values above
// U+10FFFF are rejected. The "\x00"sv literal keeps its NUL as one byte, which counts as valid.
TEST(Http, Utf8Validity) {
    struct Case {
        std::string_view bytes;
        bool ok;
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {""sv, true},
        {"plain"sv, true},
        {"\xc3\xa9t\xc3\xa9"sv, true},             // été
        {"\xe2\x82\xac"sv, true},                    // U+20AC
        {"\xf0\x9f\x98\x80"sv, true},                // U+1F600
        {"\xf4\x8f\xbf\xbf"sv, true},                // U+10FFFF
        {"\x00"sv, true},
        {"\xc3"sv, false},                            // cut short
        {"\xc3\x28"sv, false},                        // no continuation
        {"\xc0\xaf"sv, false},                        // overlong "/"
        {"\xe0\x80\xaf"sv, false},                    // overlong "/"
        {"\xf0\x80\x80\xaf"sv, false},                // overlong "/"
        {"\xed\xa0\x80"sv, false},                    // surrogate
        {"\xf4\x90\x80\x80"sv, false},                // past U+10FFFF
        {"\xf5\x80\x80\x80"sv, false},
        {"\x80"sv, false},
        {"\xff"sv, false},
        {"\xe2\x82"sv, false},
    };
    for (const auto& k : cases) EXPECT_EQ(zq::valid_utf8(k.bytes), k.ok) << testing::PrintToString(k.bytes);
}

// A missing Host is answered. IP literals, localhost with any subdomain, and the allowed names are
// accepted in any letter case, with or without a trailing dot on either side, and with an optional
// port, even an empty one. Short IPv4 forms, unbracketed or half-bracketed IPv6, look-alike names,
// a bare port and two ports are refused.
TEST(Http, HostNames) {
    struct Case {
        std::optional<std::string> host;
        bool answered;
    };
    // One allowed name carries a trailing dot, so the cases show that the dot is ignored in both
    // directions.
    const std::vector<std::string> allowed = {"game.example", "trailing.example."};
    const Case cases[] = {
        {std::nullopt, true},
        {"127.0.0.1", true},
        {"10.0.0.2:80", true},
        {"[::1]:8640", true},
        {"[fe80::1]", true},
        {"localhost", true},
        {"localhost.", true},
        {"a.b.localhost:1", true},
        {"Game.Example:9", true},
        {"game.example.", true},
        {"trailing.example", true},
        {"", false},
        {":80", false},
        {"localhostx", false},
        {"xlocalhost", false},
        {"example", false},
        {"game.example.evil", false},
        {"127.1", false},
        {"1.2.3.4.5", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:", true},
        {"localhost:", true},
        {"localhost:80:80", false},
        {"[localhost]", false},
    };
    for (const auto& k : cases) EXPECT_EQ(host_allowed(k.host, allowed), k.answered) << k.host.value_or("(none)");
}

// "+" stays literal and hex digits may be in either case. A malformed escape, or decoded bytes
// that are not valid UTF-8, refuse the whole path. "%2e%2E" decodes to "..", so refusing it is
// left to the path guards.
TEST(Http, PercentDecoding) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    const Case cases[] = {
        {"/a%20b", "/a b"},
        {"/%2e%2E", "/.."},
        {"/a+b", "/a+b"},
        {"/%C3%A9", "/\xc3\xa9"},
        {"/%c3%a9", "/\xc3\xa9"},
        {"/%zz", nullptr},
        {"/%+1", nullptr},
        {"/%4", nullptr},
        {"/%", nullptr},
        {"/%FF", nullptr},
        {"/%C3", nullptr},
        {"/%ED%A0%80", nullptr},  // a surrogate
        {"/%C0%AF", nullptr},     // an overlong "/"
        {"", ""},
    };
    for (const auto& k : cases) {
        auto r = percent_decode(k.in);
        if (!k.out) EXPECT_FALSE(r) << k.in;
        else {
            ASSERT_TRUE(r) << k.in;
            EXPECT_EQ(*r, k.out) << k.in;
        }
    }
}

// Only the extension of the last path component counts, compared ignoring case, and only its final
// suffix: "a.tar.json" is JSON. ".htm", a name that is only ".html", an extension on a folder, and
// a non-UTF-8 suffix all fall back to octet-stream.
TEST(Http, ContentTypes) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/w/app.js", "text/javascript; charset=utf-8"},
        {"/w/a.CSS", "text/css; charset=utf-8"},
        {"/w/INDEX.HTML", "text/html; charset=utf-8"},
        {"/w/x.json", "application/json"},
        {"/w/pkg/zq_web.wasm", "application/wasm"},
        {"/f/Arial.TTF", "font/ttf"},
        {"/f/a.otf", "font/otf"},
        {"/w/x.htm", "application/octet-stream"},
        {"/w/.html", "application/octet-stream"},
        {"/w/noext", "application/octet-stream"},
        {"/w.js/noext", "application/octet-stream"},
        {"/w/a.tar.json", "application/json"},
        {"/w/a.\xff", "application/octet-stream"},
    };
    for (const auto& k : cases) EXPECT_EQ(content_type(k.path), k.type) << k.path;
}

TEST(Http, RequestAndHeaderLines) {
    Request r;
    // An HTTP/1.0 request line with no Connection header already sets close_after.
    EXPECT_TRUE(parse_request_line("GET /x?y HTTP/1.0\r\n", r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/x?y");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_TRUE(r.close_after);
    EXPECT_EQ(r.malformed, "");

    // Request lines: read (true) with the verdict in malformed and
    // other_version, or no HTTP at all (false: closed unanswered).
    struct Line {
        std::string line;
        bool http;
        bool malformed;
        bool other_version;
    };
    // A bare "\n" ending and method tokens such as M-SEARCH are accepted. "G(T" still counts as
    // HTTP and gets a malformed verdict, while a control byte in the method, a leading space, an
    // empty line or binary bytes return false. A well-formed line with another version sets
    // other_version instead of malformed.
    const Line lines[] = {
        {"GET / HTTP/1.1\n", true, false, false},
        {"M-SEARCH * HTTP/1.1\r\n", true, false, false},
        {"GET   /x HTTP/1.1\r\n", true, true, false},
        {"GET\t/x HTTP/1.1\r\n", true, true, false},
        {"GET /x\vHTTP/1.1\r\n", true, true, false},
        {"GET /x HTTP/1.1 \r\n", true, true, false},
        {"GET /x HTTP/1.1\r\r\n", true, true, false},
        {"GET /x\x01y HTTP/1.1\r\n", true, true, false},
        {"DELETE\r\n", true, true, false},
        {"GET /x\r\n", true, true, false},
        {"GET /x HTTP/2\r\n", true, true, false},
        {"GET /x HTTPS/1.1\r\n", true, true, false},
        {"GET /x HTTP/1.9\r\n", true, false, true},
        {"PRI * HTTP/2.0\r\n", true, false, true},
        {"GET /x HTTP/0.9\r\n", true, false, true},
        {" GET /x HTTP/1.1\r\n", false, false, false},
        {"G(T /x HTTP/1.1\r\n", true, true, false},
        {"G\x01T /x HTTP/1.1\r\n", false, false, false},
        {"\r\n", false, false, false},
        {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", false, false, false},
    };
    for (const Line& k : lines) {
        r.reset();
        EXPECT_EQ(parse_request_line(k.line, r), k.http) << k.line;
        if (!k.http) continue;
        EXPECT_EQ(!r.malformed.empty(), k.malformed) << k.line;
        EXPECT_EQ(r.other_version, k.other_version) << k.line;
    }
    // Bytes that cannot begin a request line are known before its end.
    EXPECT_TRUE(may_begin_request("GE"));
    // A control byte after the method and space does not rule out a request, because the full line
    // later reads as malformed. A control byte inside the method does rule it out, so the
    // connection can be dropped before any line end arrives.
    EXPECT_TRUE(may_begin_request("GET /\x01"));
    EXPECT_FALSE(may_begin_request("\x16\x03\x01"));
    // The length argument keeps the NUL; a plain literal would end at "G".
    EXPECT_FALSE(may_begin_request(std::string("G\0", 2)));

    r.reset();
    // The Host value is trimmed on both sides, from "  b:2 " to "b:2". The field names, the CLOSE
    // token and 100-Continue match regardless of case. The same Content-Length given twice with an
    // equal value is accepted, and a tab inside a value is allowed.
    EXPECT_TRUE(parse_header_line("Host:  b:2 \r\n", r));
    EXPECT_TRUE(parse_header_line("content-length: 12\r\n", r));
    EXPECT_TRUE(parse_header_line("Content-Length: 12\n", r));
    EXPECT_TRUE(parse_header_line("Connection: CLOSE\r\n", r));
    EXPECT_TRUE(parse_header_line("Expect: 100-Continue\r\n", r));
    EXPECT_TRUE(parse_header_line("X-Tab: a\tb\r\n", r));
    // A blank line returns false, which marks the end of the head.
    EXPECT_FALSE(parse_header_line("\r\n", r));
    EXPECT_EQ(r.host, "b:2");
    EXPECT_EQ(r.content_length, 12u);
    EXPECT_TRUE(r.close_after);
    EXPECT_FALSE(r.chunked);
    EXPECT_TRUE(r.expect_continue);
    EXPECT_EQ(r.malformed, "");

    // Two Range fields: neither counts.
    r.reset();
    // Repeated Range fields leave no range and set ranges_ignored without marking the request
    // malformed, so the request is served as if it had no Range.
    EXPECT_TRUE(parse_header_line("Range: bytes=0-0\r\n", r));
    EXPECT_TRUE(parse_header_line("Range: bytes=1-1\r\n", r));
    EXPECT_TRUE(parse_header_line("Range: bytes=2-2\r\n", r));
    EXPECT_FALSE(r.range);
    EXPECT_TRUE(r.ranges_ignored);
    EXPECT_EQ(r.malformed, "");

    // Heads that two readers could take differently are refused; the first
    // reason found is kept.
    struct Refused {
        std::vector<std::string> lines;
        std::string_view why;
    };
    // Two Host fields are refused even when equal or spelled in another case, while equal
    // Content-Length values are accepted above.
    const Refused refused[] = {
        {{"HOST: a:1\r\n", "Host: b:2\r\n"}, "two Host fields"},
        {{"Host: a\r\n", "Host: a\r\n"}, "two Host fields"},
        {{"Content-Length: 1\r\n", "Content-Length: 2\r\n"}, "two different Content-Length values"},
        {{"Content-Length : 1\r\n"}, "white space before a header's colon"},
        {{"X-Other\t: 1\r\n"}, "white space before a header's colon"},
        {{std::string("Host: a\0b\r\n", 11)}, "a control character in a header value"},
        {{"Host: a\x1b" "b\r\n", "Host: c\r\n"}, "a control character in a header value"},
        {{"X-A: a\x7f\r\n"}, "a control character in a header value"},
        {{"X-A: a\rb\r\n"}, "a control character in a header value"},
        {{"X-A: a\r\n", " Content-Length: 5\r\n"}, "a folded header line"},
        {{"X-A: a\r\n", "\tmore\r\n"}, "a folded header line"},
        {{"no colon\r\n"}, "a header line without a colon"},
        {{": no name\r\n"}, "a header line without a name"},
        {{"X(A): 1\r\n"}, "a header name that is not a token"},
        {{std::string("X\0: 1\r\n", 7)}, "a header name that is not a token"},
    };
    for (const Refused& k : refused) {
        r.reset();
        // Each line still returns true; the verdict is kept in malformed. In the second
        // control-character case, the later duplicate Host does not replace the first reason
        // found.
        for (const auto& line : k.lines) EXPECT_TRUE(parse_header_line(line, r));
        EXPECT_EQ(r.malformed, k.why) << k.lines.back();
    }

    struct Length {
        const char* value;
        std::uint64_t parsed;
    };
    // The value must be plain digits within 64 bits. A sign, trailing junk, an empty value or an
    // overflow leaves content_length at UINT64_MAX.
    for (const Length& k : {Length{"0", 0}, Length{"+5", UINT64_MAX}, Length{"5x", UINT64_MAX},
                            Length{"", UINT64_MAX}, Length{"99999999999999999999", UINT64_MAX}}) {
        r.reset();
        parse_header_line(std::string("Content-Length: ") + k.value + "\r\n", r);
        EXPECT_EQ(r.content_length, k.parsed) << k.value;
    }
    r.reset();
    parse_header_line("Transfer-Encoding: identity\r\n", r);
    // Any Transfer-Encoding, even identity, sets chunked.
    EXPECT_TRUE(r.chunked);
}

// Each test gets a fresh tree: files inside root, links that stay in or lead out, a link to root
// itself, and a fifo.
class Confined : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(tmp / "root/a.txt", "a");
        write_file(tmp / "root/sub/b.txt", "b");
        write_file(tmp / "outside/secret.txt", "s");
        // A path-string check by prefix would take root-sibling for part of root. sibling-link,
        // which leads there, must still be refused.
        write_file(tmp / "root-sibling/x.txt", "x");
        fs::create_symlink("a.txt", tmp / "root/in-link");
        fs::create_symlink(tmp / "outside/secret.txt", tmp / "root/out-link");
        fs::create_symlink("../root-sibling/x.txt", tmp / "root/sibling-link");
        fs::create_symlink(tmp / "outside", tmp / "root/out-dir");
        fs::create_symlink(tmp / "root", tmp / "root-alias");
        // Not a regular file; opening it for reading would wait for a writer.
        ASSERT_EQ(::mkfifo((tmp / "root/fifo").c_str(), 0600), 0);
    }
    TempDir tmp;
};

// Accepted paths resolve to the canonical path of a regular file inside root. Doubled slashes and
// an inner "./" pass, but a leading "./", any "..", absolute paths, backslashes, folders, missing
// names, anything after a file name and the fifo are refused.
TEST_F(Confined, AcceptsPlainNamesAndLinksThatStayInside) {
    struct Case {
        const char* rel;
        const char* found;  // relative to the canonical root; nullptr: refused
    };
    const Case cases[] = {
        {"a.txt", "a.txt"},
        {"sub/b.txt", "sub/b.txt"},
        {"sub//b.txt", "sub/b.txt"},
        {"sub/./b.txt", "sub/b.txt"},
        {"in-link", "a.txt"},
        {"", nullptr},
        {"./a.txt", nullptr},
        {"sub/../a.txt", nullptr},
        {"../outside/secret.txt", nullptr},
        {"/etc/passwd", nullptr},
        {"sub\\b.txt", nullptr},
        {"out-link", nullptr},
        {"sibling-link", nullptr},
        {"out-dir/secret.txt", nullptr},
        {"sub", nullptr},
        {"missing", nullptr},
        {"a.txt/x", nullptr},
        {"a.txt/", nullptr},
        {"a.txt/.", nullptr},
        {"sub/b.txt/", nullptr},
        {"in-link/", nullptr},
        {"fifo", nullptr},
    };
    // Expectations use the canonical root, since the temporary folder may itself sit behind a
    // link.
    fs::path root = fs::canonical(tmp / "root");
    for (const auto& k : cases) {
        auto r = confined(tmp / "root", k.rel);
        if (!k.found) EXPECT_FALSE(r) << k.rel;
        else {
            ASSERT_TRUE(r) << k.rel;
            EXPECT_EQ(*r, root / k.found) << k.rel;
        }
    }
    // A name with an embedded NUL is refused; the length argument keeps the NUL in the string.
    EXPECT_FALSE(confined(tmp / "root", std::string("a.txt\0x", 7)));
    // The root itself may be reached through a link.
    auto via_alias = confined(tmp / "root-alias", "a.txt");
    ASSERT_TRUE(via_alias);
    EXPECT_EQ(*via_alias, root / "a.txt");
}

TEST_F(Confined, GameGuardHidesRecycleBins) {
    write_file(tmp / "root/RECYCLER/a.dat", "x");
    write_file(tmp / "root/Recycled/a.dat", "x");
    write_file(tmp / "root/$Recycle.Bin/a.dat", "x");
    write_file(tmp / "root/recyclers/a.dat", "x");
    auto found = [&](std::string_view rel) {
        auto g = confined_game(tmp / "root", rel);
        EXPECT_TRUE(g) << rel;  // never a shortage here
        // confined_game returns a nested result, and a file counts as found only when both levels
        // succeed. Bin names are matched ignoring case and only as whole components, so
        // "recyclers" passes. confined's own refusals still apply.
        return g && *g;
    };
    EXPECT_FALSE(found("RECYCLER/a.dat"));
    EXPECT_FALSE(found("Recycled/a.dat"));
    EXPECT_FALSE(found("$Recycle.Bin/a.dat"));
    EXPECT_TRUE(found("recyclers/a.dat"));
    EXPECT_TRUE(found("sub/b.txt"));
    EXPECT_FALSE(found("out-link"));
    EXPECT_FALSE(found(""));
    EXPECT_FALSE(found("sub/b.txt/"));
}

}  // namespace
