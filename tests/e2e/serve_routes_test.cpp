// The route table of the real zq-serve: every route with its status, content
// type, cache advice and body.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_suite.hpp"
#include "support/http_tree.hpp"
#include "zq/notices/notices.hpp"

using namespace zq::test;

namespace {

// Fixture for the table tests below; tests that need a different command line or environment start
// their own Server instead.
class Routes : public SharedServer<Routes> {
public:
    // Writes a one-line trace file into the tree and appends --trace with its path, so
    // /trace.jsonl has the known body "{\"t\":1}\n" that the table expects.
    static void extra(ServeTree& t, std::vector<std::string>& args) {
        write_file(t.dir / "trace.jsonl", "{\"t\":1}\n");
        args.insert(args.end(), {"--trace", (t.dir / "trace.jsonl").string()});
    }
};

// One row of an expected answer. Empty type or cache strings are compared as they stand against
// header(), so a row with "" asserts that the header is absent.
struct RouteCase {
    const char* target;
    int status;
    const char* type;   // "" for the not-found answer's text/plain
    const char* cache;  // "" when no Cache-Control is sent
    const char* body;   // nullptr: not checked
};

// Every row goes over one kept-alive connection in order. Each answer, 404 included, must
// therefore leave the connection usable for the next request, and an ASSERT on a failed read stops
// the rest of the table.
TEST_F(Routes, Table) {
    const char* text = "text/plain; charset=utf-8";
    const char* priv = "private, max-age=3600";
    // Rows worth noting: "//index.html" is served but "//" is 404; both "RECYCLER" and "recycler"
    // are hidden, so that match ignores case; ".." is refused under /data, /cache and /fonts
    // alike; an empty saves folder lists as 200 with an empty body.
    const RouteCase cases[] = {
        {"/", 200, "text/html; charset=utf-8", "no-cache", "<html>page</html>\n"},
        {"/index.html", 200, "text/html; charset=utf-8", "no-cache", "<html>page</html>\n"},
        {"//index.html", 200, "text/html; charset=utf-8", "no-cache", "<html>page</html>\n"},
        {"//", 404, "text/plain", "", "not found\n"},
        {"/UPPER.HTML", 200, "text/html; charset=utf-8", "no-cache", "<p>upper</p>"},
        {"/app.js", 200, "text/javascript; charset=utf-8", "no-cache", "js"},
        {"/style.css", 200, "text/css; charset=utf-8", "no-cache", "css"},
        {"/conf.json", 200, "application/json", "no-cache", "{}"},
        {"/pkg/zq_web.wasm", 200, "application/wasm", "no-cache", nullptr},
        {"/pkg/", 404, "text/plain", "", "not found\n"},
        {"/langs", 200, text, "no-cache", "data\tdata\n"},
        {"/en-index", 404, "text/plain", "", "not found\n"},
        {"/lang-index/", 404, "text/plain", "", "not found\n"},
        {"/lang-index/0", 404, "text/plain", "", "not found\n"},
        {"/en/top.dat", 404, "text/plain", "", "not found\n"},
        {"/lang/0/top.dat", 404, "text/plain", "", "not found\n"},
        {"/lang/x", 404, "text/plain", "", "not found\n"},
        {"/data-index", 200, text, "no-cache", nullptr},
        {"/data/top.dat", 200, "application/octet-stream", priv, "0123456789"},
        {"/data/Movies/A1B2.MOV", 200, "application/octet-stream", priv, "movie-bytes"},
        {"/data/", 404, "text/plain", "", "not found\n"},
        {"/data/RECYCLER/junk.dat", 404, "text/plain", "", "not found\n"},
        {"/data/recycler/junk.dat", 404, "text/plain", "", "not found\n"},
        {"/data/../web/index.html", 404, "text/plain", "", "not found\n"},
        {"/saves-mode", 200, text, "no-store", "server\n"},
        {"/saves/", 200, text, "no-store", ""},
        {"/saves/notes.txt", 404, "text/plain", "", "not found\n"},
        {"/LICENSES.txt", 200, text, "no-cache", nullptr},
        {"/trace.jsonl", 200, "application/x-ndjson", "no-cache", "{\"t\":1}\n"},
        {"/cache/qdmc-v1/movies/a1b2.mov.wav", 200, "application/octet-stream", "no-cache", "RIFFwave"},
        {"/cache/other.txt", 200, "application/octet-stream", "no-cache", "other"},
        {"/cache/../outside/secret.txt", 404, "text/plain", "", "not found\n"},
        {"/fonts/Arial.ttf", 200, "font/ttf", priv, "arial-font"},
        {"/fonts/Extra.OTF", 200, "font/otf", priv, "extra-font"},
        {"/fonts/Arial.woff", 404, "text/plain", "", "not found\n"},
        {"/fonts/../x.ttf", 404, "text/plain", "", "not found\n"},
        {"/fonts/Missing.ttf", 404, "text/plain", "", "not found\n"},
        {"/fonts/noext", 404, "text/plain", "", "not found\n"},
        {"/nothing", 404, "text/plain", "", "not found\n"},
    };
    HttpConn c(port());
    for (const auto& k : cases) {
        ASSERT_TRUE(c.send(request_text("GET", k.target)));
        auto r = c.read();
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, k.status) << k.target;
        EXPECT_EQ(r->header("Content-Type"), k.type) << k.target;
        EXPECT_EQ(r->header("Cache-Control"), k.cache) << k.target;
        // Rows with a null body (wasm, data index, notices) are only checked for status and
        // headers here; the data index and notices bodies have their own tests below.
        if (k.body) {
            EXPECT_EQ(r->body, k.body) << k.target;
        }
    }
}

TEST_F(Routes, NoticesTextIsServedWhole) {
    auto r = get(port(), "/LICENSES.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, zq::notices::text());
}

// Each listed line is "size<TAB>path". Splitting at '\n' into a multiset keeps duplicates, so a
// file listed twice would fail the comparison.
TEST_F(Routes, DataIndexListsTopFilesAndOneFolderLevel) {
    auto r = get(port(), "/data-index");
    ASSERT_TRUE(r);
    // Listing order is the host's; compare as a set of lines.
    std::multiset<std::string> lines;
    std::size_t pos = 0;
    while (pos < r->body.size()) {
        std::size_t nl = r->body.find('\n', pos);
        lines.insert(r->body.substr(pos, nl - pos));
        pos = nl + 1;
    }
    // The sizes match the bodies in the table: "0123456789" is 10 bytes and "movie-bytes" is 11.
    // Movies/ appears only through its file, and the recycler folder is absent.
    EXPECT_EQ(lines, (std::multiset<std::string>{"3\tKarnex.hdb", "10\ttop.dat", "11\tMovies/A1B2.MOV"}));
}

TEST_F(Routes, RangesAndHeadWorkOnEveryFileRoute) {
    // Range bytes=1-2 is inclusive, so each 206 body must be exactly 2 bytes. HEAD on the same
    // target must give 200 with no range involved.
    for (const char* target : {"/data/top.dat", "/fonts/Arial.ttf", "/cache/other.txt", "/ten.bin"}) {
        auto r = get(port(), target, {"Range: bytes=1-2"});
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 206) << target;
        EXPECT_EQ(r->body.size(), 2u) << target;
        auto h = fetch(port(), "HEAD", target);
        ASSERT_TRUE(h) << target;
        EXPECT_EQ(h->status, 200) << target;
    }
    // /langs serves "data\tdata\n", which is 10 bytes. A HEAD answer must still report that length
    // although no body follows.
    auto h = fetch(port(), "HEAD", "/langs");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->header("Content-Length"), "10");
}

TEST_F(Routes, TraceIsReadAnewOnEachRequest) {
    // The file is rewritten after the fixture's server started. Getting both lines back shows the
    // route reads the file per request rather than keeping its start-up content.
    write_file(tree->dir / "trace.jsonl", "{\"t\":1}\n{\"t\":2}\n");
    auto r = get(port(), "/trace.jsonl");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"t\":1}\n{\"t\":2}\n");
}

TEST(RoutesWithout, OptionalFoldersMissing) {
    ServeTree tree;
    // The cache folder is removed before start, and saves are kept in the browser, so /cache and
    // /saves/ answer 404 while /saves-mode reports "browser".
    std::filesystem::remove_all(tree.cache);
    // No trace file and no font folder at all, whatever lies beside the
    // source tree or on this machine.
    Server server({"--data", tree.data.string(), "--web", tree.web.string(), "--cache", tree.cache.string(),
                   "--saves-in", "browser", "--trace", ""},
                  tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const RouteCase cases[] = {
        {"/saves-mode", 200, "text/plain; charset=utf-8", "no-store", "browser\n"},
        {"/saves/", 404, "text/plain", "", "not found\n"},
        {"/cache/other.txt", 404, "text/plain", "", "not found\n"},
        {"/trace.jsonl", 200, "application/x-ndjson", "no-cache", ""},
        {"/fonts/Arial.ttf", 404, "text/plain", "", "not found\n"},
    };
    // Every row here has a body, so bodies are compared unconditionally, including the empty trace
    // body.
    for (const auto& k : cases) {
        auto r = get(server.port(), k.target);
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, k.status) << k.target;
        EXPECT_EQ(r->header("Content-Type"), k.type) << k.target;
        EXPECT_EQ(r->header("Cache-Control"), k.cache) << k.target;
        EXPECT_EQ(r->body, k.body) << k.target;
    }
}

// A folder that cannot be listed is a server error, named in the answer and
// in one line of the log, never an empty or partial list that passes for the
// real one. The folders are turned into files after start-up: a file where
// a folder should be stops every reader, root included (the tests run as
// root, whom no permission bits stop).
TEST(RoutesWithout, ListingFailuresAreServerErrors) {
    ServeTree tree;
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    // The canonical paths are taken while the folders still exist, since
    // std::filesystem::canonical fails on a missing path. The answers are expected to start with
    // these resolved paths.
    const auto saves = std::filesystem::canonical(tree.saves);
    const auto data = std::filesystem::canonical(tree.data);
    std::filesystem::remove_all(saves);
    write_file(saves, "not a folder");
    // The data folder is moved aside rather than deleted, and a file takes its old path, so
    // listing that path fails the same way as for saves.
    std::filesystem::rename(data, tree.dir / "data-moved");
    write_file(data, "not a folder");
    struct Case {
        const char* target;
        std::filesystem::path folder;
    };
    const Case cases[] = {{"/saves/", saves}, {"/data-index", data}};
    for (const auto& k : cases) {
        auto r = get(server.port(), k.target);
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, 500) << k.target;
        EXPECT_TRUE(r->body.starts_with(k.folder.string() + ": ")) << r->body;
        EXPECT_EQ(r->header("Cache-Control"), "no-store") << k.target;
        // The log line is the answer body prefixed with "zq-serve: ". find equal to rfind means
        // that line occurs exactly once in the log.
        const std::string line = "zq-serve: " + r->body;
        const std::string log = server.log();
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "said more than once: " << log;
    }
    // The server goes on.
    auto after = get(server.port(), "/index.html");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// A request whose handler throws gets 500 and one line in the log; its
// connection closes, and the server serves everyone else on.
TEST(RoutesWithout, HandlerThatThrows) {
    ServeTree tree;
    Server server(tree.args(), tree.home, {{"ZQ_THROW_ON", "/boom"}});
    ASSERT_TRUE(server.ok()) << server.log();
    // Two separate connections each hit the throwing route. Each must get 500 and be closed, and
    // the log must hold the line at least twice: once per failure, not once overall.
    for (int i = 0; i < 2; ++i) {
        HttpConn c(server.port());
        ASSERT_TRUE(c.send(request_text("GET", "/boom")));
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "internal error\n");
        EXPECT_TRUE(c.closed());
    }
    const std::string log = server.log();
    const std::string line = "zq-serve: GET /boom: the request failed: thrown for ZQ_THROW_ON\n";
    auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again from first + 1 finds the second occurrence, which the second request must
    // have produced.
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
    auto after = get(server.port(), "/index.html");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// The page this repository ships has an icon, so a browser's request for
// /favicon.ico is answered rather than logged as an error.
TEST(RoutesWithout, ShippedPageHasAnIcon) {
    ServeTree tree;
    // This server uses the repository's own web folder, found through ZQ_REPO_DIR, rather than the
    // test tree's page, so the icon checked is the one shipped.
    Server server({"--data", tree.data.string(), "--web", std::string(ZQ_REPO_DIR) + "/web/www"}, tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    auto r = get(server.port(), "/favicon.ico");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "image/x-icon");
    // An ICO file: reserved 0, type 1, at least one image.
    ASSERT_GE(r->body.size(), 6u);
    EXPECT_EQ(r->body.substr(0, 4), std::string("\0\0\1\0", 4));
    EXPECT_GE(static_cast<unsigned char>(r->body[4]), 1);
}

TEST(RoutesWithout, CacheWithoutPcmFolderStillServesItsFiles) {
    ServeTree tree;
    // Only the qdmc-v1 subfolder is removed. The server must log the silent-music notice at
    // start-up and still serve the other files in the cache folder.
    std::filesystem::remove_all(tree.cache / "qdmc-v1");
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_NE(server.log().find("zq-serve: no PCM cache — QDMC music stays silent"), std::string::npos);
    auto r = get(server.port(), "/cache/other.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "other");
}

TEST(RoutesWithout, FontsAreSearchedInFolderOrder) {
    ServeTree tree;
    // Arial.ttf also exists in tree.fonts, where the table serves "arial-font". Getting "from-env"
    // shows that the ZQ_FONT_DIR folder is searched before every --fonts folder.
    write_file(tree.dir / "env-fonts/Arial.ttf", "from-env");
    write_file(tree.dir / "second/Courier New.ttf", "courier");
    Server server({"--data", tree.data.string(), "--web", tree.web.string(), "--fonts", tree.fonts.string(),
                   "--fonts", (tree.dir / "second").string()},
                  tree.home, {{"ZQ_FONT_DIR", (tree.dir / "env-fonts").string()}});
    ASSERT_TRUE(server.ok()) << server.log();
    auto a = get(server.port(), "/fonts/Arial.ttf");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "from-env");
    // Courier New.ttf exists only in the second --fonts folder. The %20 in the target must be
    // decoded to a space before the lookup.
    auto c = get(server.port(), "/fonts/Courier%20New.ttf");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->body, "courier");
    // Found while the server runs: nothing is cached.
    write_file(tree.dir / "second/Late.ttf", "late");
    auto late = get(server.port(), "/fonts/Late.ttf");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->body, "late");
}

}  // namespace
