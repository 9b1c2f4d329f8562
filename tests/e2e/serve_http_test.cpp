// The HTTP exchange of the real zq-serve, over real loopback sockets:
// keep-alive, HTTP/1.0, HEAD, ranges, the body and method rules, malformed
// requests and the path guards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_suite.hpp"
#include "support/http_tree.hpp"
#include "support/tmpdir.hpp"
#include "conditional.hpp"

using namespace zq::test;

namespace {

class Exchange : public SharedServer<Exchange> {};

TEST_F(Exchange, KeepAliveServesSeveralRequestsOnOneConnection) {
    HttpConn c(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.send(request_text("GET", "/ten.bin")));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "0123456789");
    }
    EXPECT_FALSE(c.closed(200));
}

TEST_F(Exchange, PipelinedRequestsAreAnsweredInOrder) {
    HttpConn c(port());
    ASSERT_TRUE(c.send(request_text("GET", "/app.js") + request_text("GET", "/style.css")));
    auto a = c.read(), b = c.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "js");
    EXPECT_EQ(b->body, "css");
}

TEST_F(Exchange, Http10AndConnectionCloseEndTheConnection) {
    struct Case {
        std::string request;
        bool closes;
        std::string connection;  // the answer's Connection header
    };
    const Case cases[] = {
        {"GET /ten.bin HTTP/1.0\r\n\r\n", true, "close"},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nConnection: Close\r\n\r\n", true, "close"},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n", false, ""},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\n\r\n", false, ""},
        // An HTTP/1.0 client that asks to keep the connection (ab -k, old
        // proxies) keeps it, and is told so.
        {"GET /ten.bin HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false, "keep-alive"},
        {"GET /ten.bin HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true, "close"},
        {"GET /ten.bin HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", true, "close"},
    };
    for (const auto& k : cases) {
        HttpConn c(port());
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        ASSERT_TRUE(r) << k.request;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "0123456789");
        EXPECT_EQ(r->header("Connection"), k.connection) << k.request;
        EXPECT_EQ(c.closed(k.closes ? 3000 : 200), k.closes) << k.request;
        if (!k.closes) {
            // The kept connection serves the next request in the same way.
            ASSERT_TRUE(c.send(k.request));
            auto again = c.read();
            ASSERT_TRUE(again) << k.request;
            EXPECT_EQ(again->body, "0123456789");
        }
    }
}

// The head with the values that change from answer to answer (the date,
// the file's validators) replaced by "*".
std::string masked(const Response& r) {
    std::string out = r.status_line + "\r\n";
    for (const auto& [name, value] : r.headers) {
        const bool varies = name == "Date" || name == "ETag" || name == "Last-Modified";
        out += name + ": " + (varies ? "*" : value) + "\r\n";
    }
    return out + "\r\n";
}

TEST_F(Exchange, ResponseHeadLayoutIsExact) {
    auto r = get(port(), "/ten.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(masked(*r),
              "HTTP/1.1 200 OK\r\nDate: *\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n"
              "Accept-Ranges: bytes\r\nX-Content-Type-Options: nosniff\r\nETag: *\r\nLast-Modified: *\r\n"
              "Cache-Control: no-cache\r\n\r\n");
    auto nf = get(port(), "/missing.txt");
    ASSERT_TRUE(nf);
    EXPECT_EQ(masked(*nf),
              "HTTP/1.1 404 Not Found\r\nDate: *\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n");
    EXPECT_EQ(nf->body, "not found\n");
}

// Every answer carries a Date; answers without content (204, 304) carry no
// Content-Length; a file's validators follow what identifies its bytes.
TEST_F(Exchange, DatesLengthsAndValidators) {
    std::string save(24, '\0');
    save[3] = 5;
    save[22] = 5;
    save[23] = 1;
    const auto stored = fetch(port(), "PUT", "/saves/DATED.x", {"Content-Length: 24"}, save);
    const auto deleted = fetch(port(), "DELETE", "/saves/DATED.x");
    const auto file = get(port(), "/ten.bin");
    const auto missing = get(port(), "/missing.txt");
    const auto refused = get(port(), "/ten.bin", {"Range: bytes=50-"});
    ASSERT_TRUE(stored && deleted && file && missing && refused);
    for (const Response* r : {&*stored, &*deleted, &*file, &*missing, &*refused}) {
        auto date = zq::serve::parse_http_date(r->header("Date"));
        ASSERT_TRUE(date) << r->head;
        EXPECT_LT(std::abs(*date - static_cast<std::int64_t>(std::time(nullptr))), 120) << r->head;
    }
    for (const Response* r : {&*stored, &*deleted}) {
        EXPECT_EQ(r->status, 204);
        EXPECT_FALSE(r->has("Content-Length")) << r->head;
        EXPECT_FALSE(r->has("Content-Type")) << r->head;
    }
    // A strong tag, the same while the file stays, another once it changes.
    const std::string tag = file->header("ETag");
    ASSERT_TRUE(tag.starts_with('"') && tag.ends_with('"') && tag.size() > 2) << tag;
    ASSERT_TRUE(zq::serve::parse_http_date(file->header("Last-Modified")));
    EXPECT_EQ(get(port(), "/ten.bin")->header("ETag"), tag);
    EXPECT_NE(get(port(), "/app.js")->header("ETag"), tag);
    write_file(tree->web / "changing.bin", "first");
    const std::string before = get(port(), "/changing.bin")->header("ETag");
    write_file(tree->web / "changing.bin", "second version");
    EXPECT_NE(get(port(), "/changing.bin")->header("ETag"), before);
    std::filesystem::remove(tree->web / "changing.bin");
}

// Conditional requests: the client's copy is current (304, validators and
// no content), or the condition fails and the whole answer comes.
TEST_F(Exchange, ConditionalRequests) {
    const auto first = get(port(), "/ten.bin");
    ASSERT_TRUE(first);
    const std::string tag = first->header("ETag"), modified = first->header("Last-Modified");
    const std::string earlier = zq::serve::http_date(*zq::serve::parse_http_date(modified) - 10);
    struct Case {
        std::vector<std::string> headers;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {{"If-None-Match: " + tag}, 304, ""},
        {{"If-None-Match: \"other\", W/" + tag}, 304, ""},
        {{"If-None-Match: *"}, 304, ""},
        {{"If-None-Match: \"other\""}, 200, "0123456789"},
        {{"If-Modified-Since: " + modified}, 304, ""},
        {{"If-Modified-Since: " + earlier}, 200, "0123456789"},
        {{"If-Modified-Since: not a date"}, 200, "0123456789"},
        // If-None-Match wins over If-Modified-Since.
        {{"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200, "0123456789"},
        // A changed file is sent whole, whatever range was asked for.
        {{"Range: bytes=2-3", "If-Range: " + tag}, 206, "23"},
        {{"Range: bytes=2-3", "If-Range: \"other\""}, 200, "0123456789"},
        {{"Range: bytes=2-3", "If-Range: W/" + tag}, 200, "0123456789"},
        {{"Range: bytes=2-3", "If-Range: " + modified}, 206, "23"},
        {{"Range: bytes=2-3", "If-Range: " + earlier}, 200, "0123456789"},
    };
    HttpConn c(port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(request_text("GET", "/ten.bin", k.headers)));
        auto r = c.read();
        ASSERT_TRUE(r) << k.headers[0];
        EXPECT_EQ(r->status, k.status) << k.headers[0];
        EXPECT_EQ(r->body, k.body) << k.headers[0];
        if (k.status == 304) {
            EXPECT_FALSE(r->has("Content-Length")) << r->head;
            EXPECT_EQ(r->header("ETag"), tag);
            EXPECT_EQ(r->header("Last-Modified"), modified);
            EXPECT_EQ(r->header("Cache-Control"), "no-cache");
        }
    }
    // The connection stays usable after answers without content.
    ASSERT_TRUE(c.send(request_text("GET", "/app.js")));
    auto after = c.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "js");
}

// A download resumed with If-Range (as browsers and download managers do)
// gets the rest only while the file is the one it began with; once the file
// has changed it gets the new file whole, never the old start spliced to the
// new end. curl, told the old tag, refuses the whole answer for a resume
// rather than append it.
TEST_F(Exchange, ResumedDownloadAcrossAFileChange) {
    const auto served = tree->web / "resume.bin";
    const auto out = tree->home / "resume.part";
    const std::string url = "http://127.0.0.1:" + std::to_string(port()) + "/resume.bin";
    write_file(served, std::string(20, 'A'));
    // An interrupted download: the first 8 bytes and the tag they came with.
    auto begun = get(port(), "/resume.bin", {"Range: bytes=0-7"});
    ASSERT_TRUE(begun);
    ASSERT_EQ(begun->status, 206);
    const std::string tag = begun->header("ETag");
    write_file(out, begun->body);
    auto curl_resume = [&] {
        return run("curl -s -f -C - -H " + sh_quote("If-Range: " + tag) + " -o " + sh_quote(out.string()) + " " +
                   sh_quote(url));
    };
    // Same file: the rest is appended.
    ASSERT_EQ(curl_resume(), 0);
    EXPECT_EQ(read_file(out), std::string(20, 'A'));

    write_file(out, begun->body);
    write_file(served, std::string(24, 'B'));
    auto raw = get(port(), "/resume.bin", {"Range: bytes=8-", "If-Range: " + tag});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 200);
    EXPECT_EQ(raw->body, std::string(24, 'B'));
    EXPECT_NE(raw->header("ETag"), tag);
    // curl gets 200 for its resume and stops (33: the server would not resume).
    EXPECT_EQ(curl_resume(), 33);
    EXPECT_EQ(read_file(out), std::string(8, 'A'));
    std::filesystem::remove(out);
    std::filesystem::remove(served);
}

TEST_F(Exchange, HeadSendsTheSameHeadWithoutBody) {
    HttpConn c(port());
    ASSERT_TRUE(c.send(request_text("HEAD", "/ten.bin")));
    auto h = c.read(true);
    ASSERT_TRUE(h);
    ASSERT_TRUE(c.send(request_text("GET", "/ten.bin")));
    auto g = c.read();
    ASSERT_TRUE(g);
    // Had HEAD sent a body, it would now stand where the GET's head should.
    // The two heads are the same but for the Date, which a second may part.
    auto dateless = [](std::string head) {
        const std::size_t at = head.find("\r\nDate: ");
        if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
        return head;
    };
    EXPECT_EQ(dateless(h->head), dateless(g->head));
    EXPECT_FALSE(h->header("Date").empty());
    EXPECT_EQ(h->header("Content-Length"), "10");
    EXPECT_EQ(g->body, "0123456789");

    ASSERT_TRUE(c.send(request_text("HEAD", "/nothing-here")));
    auto nf = c.read(true);
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 404);
    EXPECT_EQ(nf->header("Content-Length"), "10");
    ASSERT_TRUE(c.send(request_text("GET", "/app.js")));
    auto after = c.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "js");
}

TEST_F(Exchange, ByteRanges) {
    struct Case {
        const char* path;
        const char* range;
        int status;
        const char* content_range;
        const char* body;
    };
    const Case cases[] = {
        {"/ten.bin", "bytes=0-0", 206, "bytes 0-0/10", "0"},
        {"/ten.bin", "bytes=-3", 206, "bytes 7-9/10", "789"},
        {"/ten.bin", "bytes=5-", 206, "bytes 5-9/10", "56789"},
        {"/ten.bin", "bytes=8-100", 206, "bytes 8-9/10", "89"},
        {"/ten.bin", "bytes=-100", 206, "bytes 0-9/10", "0123456789"},
        {"/ten.bin", " bytes= 2 - 3 ", 206, "bytes 2-3/10", "23"},
        {"/ten.bin", "bytes=10-", 416, "bytes */10", ""},
        {"/ten.bin", "BYTES=1-2", 206, "bytes 1-2/10", "12"},
        // Several ranges: the whole file (200), or the one range that lies in it.
        {"/ten.bin", "bytes=0-1,4-5", 200, "", "0123456789"},
        {"/ten.bin", "bytes=0-1,40-50", 206, "bytes 0-1/10", "01"},
        {"/ten.bin", "bytes=20-30,40-50", 416, "bytes */10", ""},
        // Another unit is ignored.
        {"/ten.bin", "items=0-1", 200, "", "0123456789"},
        {"/ten.bin", "bytes=+1-2", 416, "bytes */10", ""},
        {"/ten.bin", "bytes=5-2", 416, "bytes */10", ""},
        {"/ten.bin", "bytes=99999999999999999999-", 416, "bytes */10", ""},
        {"/empty.bin", "bytes=0-", 416, "bytes */0", ""},
    };
    HttpConn c(port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(request_text("GET", k.path, {std::string("Range: ") + k.range})));
        auto r = c.read();
        ASSERT_TRUE(r) << k.range;
        EXPECT_EQ(r->status, k.status) << k.range;
        EXPECT_EQ(r->header("Content-Range"), k.content_range) << k.range;
        EXPECT_EQ(r->body, k.body) << k.range;
        // A refused range carries no caching advice.
        EXPECT_EQ(r->has("Cache-Control"), k.status != 416) << k.range;
    }
}

TEST_F(Exchange, LargeFileWholeAndInRanges) {
    // Larger than the piece read into memory with the head, so it travels
    // the kernel's path.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_file(tree->web / "big.bin", big);
    HttpConn c(port());
    ASSERT_TRUE(c.send(request_text("GET", "/big.bin")));
    auto whole = c.read();
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->body == big);
    ASSERT_TRUE(c.send(request_text("GET", "/big.bin", {"Range: bytes=1048576-2097151"})));
    auto part = c.read();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_TRUE(part->body == big.substr(1048576, 1048576));
}

TEST_F(Exchange, MethodAndBodyRules) {
    struct Case {
        std::string request;
        int status;
        std::string body;
        std::string allow;
        bool closes;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "method not allowed\n", "GET, HEAD", false},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 405, "no request bodies here\n", "", true},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 405, "no request bodies here\n", "", true},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411, "Content-Length required\n", "", true},
        {"HEAD / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n", 411, "Content-Length required\n", "", true},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 200, "<html>page</html>\n", "", false},
        {"OPTIONS /saves/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "method not allowed\n", "GET, HEAD, PUT, DELETE", false},
        {"POST /saves/A.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx", 405, "no request bodies here\n", "", true},
        {"PUT /saves/A.x HTTP/1.1\r\nHost: localhost\r\n\r\n", 411, "Content-Length required\n", "", true},
        {"PUT /saves/A.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8388609\r\n\r\n", 413, "too large\n", "", true},
        {"PUT /saves/A.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 12x\r\n\r\n", 413, "too large\n", "", true},
        {"DELETE /saves/A.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\nx", 413, "too large\n", "", true},
        {"PUT /other HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "method not allowed\n", "GET, HEAD", false},
        {"get / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "method not allowed\n", "GET, HEAD", false},
        // HTTP/1.1 requires Host; HTTP/1.0 does not.
        {"GET / HTTP/1.1\r\n\r\n", 400, "no Host header\n", "", true},
        {"GET / HTTP/1.0\r\n\r\n", 200, "<html>page</html>\n", "", true},
    };
    for (const auto& k : cases) {
        HttpConn c(port());
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        ASSERT_TRUE(r) << k.request;
        EXPECT_EQ(r->status, k.status) << k.request;
        EXPECT_EQ(r->body, k.body) << k.request;
        EXPECT_EQ(r->header("Allow"), k.allow) << k.request;
        EXPECT_EQ(c.closed(k.closes ? 3000 : 200), k.closes) << k.request;
    }
}

TEST_F(Exchange, BodyRejectionsAreSentEvenToHead) {
    HttpConn c(port());
    ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "Content-Length required\n");
}

TEST_F(Exchange, PercentDecodingAndQueries) {
    struct Case {
        const char* target;
        int status;
        const char* body;
    };
    const Case cases[] = {
        {"/%C3%A9t%C3%A9.txt", 200, "accent"},
        {"/a%20b.txt", 200, "space"},
        {"/a+b.txt", 404, "not found\n"},
        {"/ten.bin?x=1#frag", 200, "0123456789"},
        {"/ten.bin#frag?x", 200, "0123456789"},
        {"/%zz", 404, "not found\n"},
        {"/%+1ten.bin", 404, "not found\n"},
        {"/ten.bin%", 404, "not found\n"},
        {"/%FF", 404, "not found\n"},
        {"/%2e%2e/outside/secret.txt", 404, "not found\n"},
        {"/dir/%2E%2E/%2E%2E/outside/secret.txt", 404, "not found\n"},
        {"/%2Fetc%2Fpasswd", 404, "not found\n"},
        {"/dir%5C..%5C..%5Coutside%5Csecret.txt", 404, "not found\n"},
        {"/ten.bin%00.html", 404, "not found\n"},
    };
    HttpConn c(port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(request_text("GET", k.target)));
        auto r = c.read();
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, k.status) << k.target;
        EXPECT_EQ(r->body, k.body) << k.target;
    }
}

TEST_F(Exchange, PathGuardsKeepRequestsInsideTheFolder) {
    struct Case {
        const char* target;
        int status;
    };
    const Case cases[] = {
        {"/../outside/secret.txt", 404},
        {"/dir/../../outside/secret.txt", 404},
        {"/dir/../index.html", 404},
        {"//etc/passwd", 404},
        {"/leak.txt", 404},           // absolute link out of the web folder
        {"/dir/leak2.txt", 404},      // relative link out of it
        {"/out-dir/secret.txt", 404}, // linked folder outside
        {"/inside-link.html", 200},   // a link that stays inside
        {"/dir", 404},
        {"/dir/", 404},
        {"/dir/inner.txt", 200},
        {"/./index.html", 404},
        {"/dir/./inner.txt", 200},
        {"/data/../Karnex.hdb", 404},
    };
    HttpConn c(port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(request_text("GET", k.target)));
        auto r = c.read();
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, k.status) << k.target;
        EXPECT_EQ(r->body.find("secret"), std::string::npos) << k.target;
    }
}

TEST_F(Exchange, MalformedRequestsCloseOnlyTheirConnection) {
    const std::string bad[] = {
        std::string("GET /\xff HTTP/1.1\r\n\r\n"),                   // request line not UTF-8
        std::string("GET / HTTP/1.1\r\nX: \xc3\x28\r\n\r\n"),       // header not UTF-8
        "GET /" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n\r\n", // request line too long
        "GET / HTTP/1.1\r\nX: " + std::string(20 * 1024, 'a') + "\r\n\r\n",
        [] {
            std::string r = "GET / HTTP/1.1\r\n";
            for (int i = 0; i < 200; ++i) r += "X-Many: 1\r\n";
            return r + "\r\n";
        }(),
    };
    for (const auto& req : bad) {
        HttpConn c(port());
        c.send(req);
        EXPECT_FALSE(c.read()) << req.substr(0, 40);
        EXPECT_TRUE(c.closed());
    }
    // A client that stops in the middle of its head, and one that sends only
    // a line of blanks (no request line at all: closed unanswered), do not
    // disturb anyone else.
    HttpConn partial(port());
    ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: x"));
    HttpConn blank(port());
    ASSERT_TRUE(blank.send("\r\n\r\n"));
    EXPECT_FALSE(blank.read());
    EXPECT_TRUE(blank.closed());
    auto r = get(port(), "/ten.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Heads that two readers could understand differently are refused with 400
// and the connection closed; what is not an HTTP/1.x request at all (another
// protocol's greeting) is closed without an answer. Each case runs on a
// connection of its own; a plain request afterwards shows the server unmoved.
TEST_F(Exchange, StrictHeads) {
    using namespace std::string_literals;
    struct Case {
        std::string request;
        int status;  // 0: closed without an answer
        std::string body;
        bool closes;
    };
    const Case cases[] = {
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n", 200,
         "0123456789", false},
        {"PUT /saves/A.x HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
         "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 00x\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nHost : localhost\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nRange\t: bytes=0-0\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nHost: evil.example\0.localhost\r\n\r\n"s, 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nHost: local\x01host\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nHost: local\x7fhost\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400, "bad request\n", true},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "HTTP/1.1 only\n", true},
        {"GET /ten.bin HTTP/1.9\r\n\r\n", 505, "HTTP/1.1 only\n", true},
        {"GET /ten.bin HTTP/2\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1 extra\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTPS/1.1\r\n\r\n", 400, "bad request\n", true},
        {"GET\t/ten.bin HTTP/1.1\r\n\r\n", 400, "bad request\n", true},
        {"GET  /ten.bin HTTP/1.1\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nX-A: a\r\n Content-Length: 5\r\n\r\nhello", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nno colon here\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\n: empty name\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nX-A: a\0b\r\n\r\n"s, 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nX\x01: a\r\n\r\n", 400, "bad request\n", true},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nX-A: a\tb\r\n\r\n", 200, "0123456789", false},
        // Two ranges: neither counts, the whole file comes.
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nRange: bytes=0-0\r\nRange: bytes=9-9\r\n\r\n", 200, "0123456789", false},
        // A file is no folder.
        {"GET /ten.bin/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "not found\n", false},
        {"GET /ten.bin/. HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "not found\n", false},
        {"GET /index.html/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "not found\n", false},
    };
    for (const auto& k : cases) {
        HttpConn c(port());
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        if (k.status == 0) {
            EXPECT_FALSE(r) << k.request;
        } else {
            ASSERT_TRUE(r) << k.request;
            EXPECT_EQ(r->status, k.status) << k.request;
            EXPECT_EQ(r->body, k.body) << k.request;
        }
        EXPECT_EQ(c.closed(k.closes ? 3000 : 200), k.closes) << k.request;
    }
    auto after = get(port(), "/ten.bin");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "0123456789");

    // Bytes of another protocol (a TLS greeting, which has no line feed) are
    // closed at once, not held until the head's deadline.
    HttpConn tls(port());
    ASSERT_TRUE(tls.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    EXPECT_TRUE(tls.closed(3000));
}

// An upload whose client waits for leave before it sends the body gets
// "100 Continue" at once, then the answer, and the connection stays usable.
// A body that came with the head needs no leave.
TEST_F(Exchange, ExpectContinueOnUploads) {
    std::string save(24, '\0');
    save[3] = 5;
    save[22] = 5;
    save[23] = 1;
    HttpConn c(port());
    ASSERT_TRUE(c.send("PUT /saves/CONTINUE.x HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                       "Content-Length: 24\r\n\r\n"));
    ASSERT_TRUE(c.readable(5000));
    auto go_on = c.read(true);
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->head, "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.send(save));
    auto done = c.read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 204);
    EXPECT_TRUE(std::filesystem::exists(tree->saves / "CONTINUE.x"));

    ASSERT_TRUE(c.send("PUT /saves/CONTINUE.x HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                       "Content-Length: 24\r\n\r\n" + save));
    auto whole = c.read();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status_line, "HTTP/1.1 204 No Content");
    ASSERT_TRUE(c.send(request_text("DELETE", "/saves/CONTINUE.x")));
    auto gone = c.read();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 204);
    EXPECT_FALSE(c.closed(200));
}

TEST_F(Exchange, HeadersAreMatchedWithoutRegardToCase) {
    auto r = get(port(), "/ten.bin", {"rAnGe:   bytes=1-2  "});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(r->body, "12");
    auto lower = get(port(), "/ten.bin", {"range: bytes=9-9", "CONNECTION: close"});
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->body, "9");
}

TEST_F(Exchange, ManyConcurrentClients) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 32; ++t)
        threads.emplace_back([&] {
            HttpConn c(port());
            for (int i = 0; i < 20; ++i) {
                if (!c.send(request_text("GET", "/ten.bin"))) return;
                auto r = c.read();
                if (r && r->body == "0123456789") ++good;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 32 * 20);
}

}  // namespace
