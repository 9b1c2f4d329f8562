// The saves protocol of the real zq-serve: uploads, the checks on names and
// contents, the limit, deletes, the origin guard, and concurrent writers.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

// Each test gets its own ServeTree and a zq-serve started with the tree's arguments and home;
// SetUp stops the test and prints the server's log when the server did not come up, so the tests
// can rely on port() being live.
class Saves : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<Server>(tree.args(), tree.home);
        ASSERT_TRUE(server->ok()) << server->log();
    }
    int port() const { return server->port(); }
    // Sends one PUT on a new exchange with the caller's headers plus a Content-Length taken from
    // the body size; the headers are taken by value, so the caller's list is not changed. Callers
    // assert on the result before reading it.
    std::optional<Response> put(std::string_view target, std::string_view body,
                                std::vector<std::string> headers = {}) {
        // Appended after the caller's headers, so in OriginMustMatchHost the last header is
        // Content-Length and the Host/Origin lines come first.
        headers.push_back("Content-Length: " + std::to_string(body.size()));
        return fetch(port(), "PUT", target, headers, body);
    }
    ServeTree tree;
    std::unique_ptr<Server> server;
};

TEST_F(Saves, UploadChecks) {
    // answer is the exact body expected; every 204 row expects an empty one.
    struct Case {
        const char* target;
        std::string body;
        int status;
        const char* answer;
    };
    // A 23-byte save_body is refused and a 24-byte one taken, while 24 bytes of 'x' are refused,
    // so both size and content are checked. "save 1.x", ".x", the bare folder and SLOTS.TXT are
    // not slot names, a bad escape (%zz) gives the plain not-found answer, and a decoded "../" is
    // refused. slots.txt is refused at 4 lines, with a lowercase line, with one 257-byte line or
    // with a byte that is not UTF-8; CRLF, blank lines and a missing final newline pass.
    const Case cases[] = {
        {"/saves/SAVE%201.x", save_body(23), 422, "not a save (HDB header 5 / 0x501)\n"},
        {"/saves/SAVE%201.x", std::string(24, 'x'), 422, "not a save (HDB header 5 / 0x501)\n"},
        {"/saves/SAVE%201.x", save_body(24), 204, ""},
        {"/saves/A%20B.x", save_body(30), 204, ""},
        {"/saves/save%201.x", save_body(24), 404, "not a save slot file\n"},
        {"/saves/.x", save_body(24), 404, "not a save slot file\n"},
        {"/saves/", save_body(24), 404, "not a save slot file\n"},
        {"/saves/SLOTS.TXT", "A\n", 404, "not a save slot file\n"},
        {"/saves/%zz.x", save_body(24), 404, "not found\n"},
        {"/saves/..%2Fescape.x", save_body(24), 404, "not a save slot file\n"},
        {"/saves/slots.txt", "A\nB\nC\nD\n", 422, "slots.txt: at most 3 lines of save names\n"},
        {"/saves/slots.txt", "SAVE ONE\nsave two\n", 422, "slots.txt: at most 3 lines of save names\n"},
        {"/saves/slots.txt", std::string(257, 'A'), 422, "slots.txt: at most 3 lines of save names\n"},
        {"/saves/slots.txt", "A\xff\n", 422, "slots.txt: not UTF-8\n"},
        {"/saves/slots.txt", "SAVE ONE\r\n\r\nSAVE TWO\r\n", 204, ""},
        {"/saves/slots.txt", "SAVE ONE\n\nSAVE TWO", 204, ""},
    };
    // The rows run in order on the same tree, so a later accepted upload to a name replaces an
    // earlier one.
    for (const auto& k : cases) {
        auto r = put(k.target, k.body);
        ASSERT_TRUE(r) << k.target;
        EXPECT_EQ(r->status, k.status) << k.target << " " << k.body.size();
        EXPECT_EQ(r->body, k.answer) << k.target;
        // 204 has no content, so no type either.
        EXPECT_EQ(r->header("Content-Type"), k.status == 204 ? "" : "text/plain") << k.target;
        // Every answer, accepted or refused, must forbid caching.
        EXPECT_EQ(r->header("Cache-Control"), "no-store") << k.target;
    }
    // Only the accepted uploads reached the disk, byte for byte.
    EXPECT_EQ(read_file(tree.saves / "SAVE 1.x"), save_body(24));
    EXPECT_EQ(read_file(tree.saves / "A B.x"), save_body(30));
    // The last accepted slots.txt wins and is stored as sent, so the earlier CRLF version is gone
    // and line endings are not rewritten.
    EXPECT_EQ(read_file(tree.saves / "slots.txt"), "SAVE ONE\n\nSAVE TWO");
    // The "..%2F" target must not have created a file in tree.dir.
    EXPECT_FALSE(fs::exists(tree.dir / "escape.x"));
}

// The folder holds a slot, slots.txt, a lowercase text file, a dot-prefixed temporary file and a
// symlink named like a slot; the index lists only the first two, one "size TAB name" line each, so
// LINK.x is left out even though its name is a valid slot name.
TEST_F(Saves, IndexReadAndDelete) {
    write_file(tree.saves / "A.x", save_body(100));
    write_file(tree.saves / "slots.txt", "123456789");
    write_file(tree.saves / "notes.txt", "not a slot");
    write_file(tree.saves / ".A.x.1-1.tmp", "partial");
    fs::create_symlink(tree.saves / "A.x", tree.saves / "LINK.x");
    auto index = get(port(), "/saves/");
    ASSERT_TRUE(index);
    // slots.txt was written straight to disk, not uploaded, so its 9 bytes of "123456789" are
    // listed without its contents being checked.
    EXPECT_EQ(index->body, "100\tA.x\n9\tslots.txt\n");
    EXPECT_EQ(index->header("Cache-Control"), "no-store");

    // A Range request for bytes 0 to 3 gets 206 and the first four bytes of the 100-byte save,
    // still with no-store.
    auto part = get(port(), "/saves/A.x", {"Range: bytes=0-3"});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, std::string("\0\0\0\5", 4));
    EXPECT_EQ(part->header("Cache-Control"), "no-store");
    // GET is limited to slot files as well: notes.txt is on disk yet answered 404.
    auto notes = get(port(), "/saves/notes.txt");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->status, 404);

    auto del = fetch(port(), "DELETE", "/saves/A.x");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 204);
    EXPECT_EQ(del->body, "");
    EXPECT_FALSE(fs::exists(tree.saves / "A.x"));
    // A second DELETE of the same name is 404 with the plain not-found text, not another 204.
    auto again = fetch(port(), "DELETE", "/saves/A.x");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
    EXPECT_EQ(again->body, "not found\n");
}

// No Origin passes; an Origin of http or https with the same host and port as Host passes; another
// port, another host or an upper-case scheme is refused, so the comparison is exact. The accepted
// rows leave O.x on disk for the DELETE below.
TEST_F(Saves, OriginMustMatchHost) {
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {{"Host: 127.0.0.1:8640"}, 204},
        {{"Host: 127.0.0.1:8640", "Origin: http://127.0.0.1:8640"}, 204},
        {{"Host: 127.0.0.1:8640", "Origin: https://127.0.0.1:8640"}, 204},
        {{"Host: 127.0.0.1:8640", "Origin: http://127.0.0.1:9000"}, 403},
        {{"Host: 127.0.0.1:8640", "Origin: http://evil.example"}, 403},
        {{"Host: 127.0.0.1:8640", "Origin: HTTP://127.0.0.1:8640"}, 403},
    };
    for (const auto& k : cases) {
        auto r = put("/saves/O.x", save_body(24), k.headers);
        ASSERT_TRUE(r);
        // back() is the Origin line in every row that has one.
        EXPECT_EQ(r->status, k.status) << k.headers.back();
        if (k.status == 403) {
            EXPECT_EQ(r->body, "another origin\n");
            EXPECT_EQ(r->header("Cache-Control"), "no-store");
        }
    }
    // Without a Host header (HTTP/1.0 may leave it out) an Origin can match
    // nothing.
    HttpConn c(port());
    // Sent by hand as HTTP/1.0 with no Host header; the refused DELETE must leave the O.x the
    // accepted PUTs wrote.
    ASSERT_TRUE(c.send("DELETE /saves/O.x HTTP/1.0\r\nOrigin: http://x\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_TRUE(fs::exists(tree.saves / "O.x"));
}

// With 64 slot files plus slots.txt, a new name is refused with 507, while replacing an existing
// slot and rewriting slots.txt still pass, since neither adds a slot.
TEST_F(Saves, LimitOfSixtyFourSaves) {
    for (int i = 0; i < 64; ++i) write_file(tree.saves / ("S" + std::to_string(i) + ".x"), save_body(24));
    write_file(tree.saves / "slots.txt", "S1");
    auto over = put("/saves/NEW.x", save_body(24));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 507);
    EXPECT_EQ(over->body, "at most 64 saves\n");
    auto replace = put("/saves/S5.x", save_body(40));
    ASSERT_TRUE(replace);
    EXPECT_EQ(replace->status, 204);
    auto slots = put("/saves/slots.txt", "S2");
    ASSERT_TRUE(slots);
    EXPECT_EQ(slots->status, 204);
}

// 60 slots exist and 16 threads each upload a new name at once; exactly 64 - 60 = 4 must be stored
// and the other 12 refused, so concurrent uploads cannot together push the count past 64.
TEST_F(Saves, ConcurrentNewSavesNeverPassTheLimit) {
    for (int i = 0; i < 60; ++i) write_file(tree.saves / ("S" + std::to_string(i) + ".x"), save_body(24));
    std::vector<std::thread> threads;
    std::atomic<int> stored{0}, refused{0};
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            auto r = put("/saves/N" + std::to_string(t) + ".x", save_body(24));
            // An exchange with no answer or any other status counts as neither, which makes one of
            // the two totals fail.
            if (r && r->status == 204) ++stored;
            if (r && r->status == 507) ++refused;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 4);
    EXPECT_EQ(refused.load(), 12);
}

TEST_F(Saves, UploadOfExactlyTheLimit) {
    // 8 * 1024 * 1024 = 8,388,608 bytes; an upload of exactly this size is accepted and stored at
    // that exact size.
    auto r = put("/saves/BIG.x", save_body(8 * 1024 * 1024));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(fs::file_size(tree.saves / "BIG.x"), 8u * 1024 * 1024);
}

// 12 writers each PUT their own 512 KiB body to SAME.x four times while a reader GETs it 40 times;
// every PUT must succeed, every 200 answer must be one whole body, the file must end as one of
// them, and no name ending in .tmp may be left.
TEST_F(Saves, ConcurrentWritersOfOneNameLeaveOneWholeSave) {
    constexpr int writers = 12, rounds = 4;
    constexpr std::size_t size = 512 * 1024;
    std::set<std::string> bodies;
    // One candidate body per writer, filled with 'a' through 'l'; the reader compares against this
    // set.
    for (int t = 0; t < writers; ++t) bodies.insert(save_body(size, static_cast<char>('a' + t)));
    std::atomic<int> ok{0};
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            std::string body = save_body(size, static_cast<char>('a' + t));
            for (int i = 0; i < rounds; ++i) {
                auto r = put("/saves/SAME.x", body);
                if (r && r->status == 204) ++ok;
            }
        });
    // A reader racing the writers only ever sees whole saves.
    std::thread reader([&] {
        for (int i = 0; i < 40; ++i) {
            auto r = get(port(), "/saves/SAME.x");
            // Only 200 answers are compared, so a read before the first upload lands is not
            // counted as torn.
            if (r && r->status == 200 && !bodies.contains(r->body)) torn = true;
        }
    });
    for (auto& t : threads) t.join();
    reader.join();
    // 12 * 4 = 48 successful PUTs.
    EXPECT_EQ(ok.load(), writers * rounds);
    EXPECT_FALSE(torn.load());
    EXPECT_TRUE(bodies.contains(read_file(tree.saves / "SAME.x")));
    for (const auto& e : fs::directory_iterator(tree.saves))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

// With --saves-in browser, PUT and DELETE under /saves/ both answer "no saves dir"; only the PUT's
// status is checked.
TEST(SavesWithout, BrowserModeAnswers) {
    ServeTree tree;
    Server server({"--data", tree.data.string(), "--web", tree.web.string(), "--saves", tree.saves.string(),
                   "--saves-in", "browser"},
                  tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    // The fixture is not used here, so Content-Length is written by hand to match save_body(24).
    auto r = fetch(server.port(), "PUT", "/saves/A.x", {"Content-Length: 24"}, save_body(24));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "no saves dir\n");
    auto d = fetch(server.port(), "DELETE", "/saves/A.x");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->body, "no saves dir\n");
}

}  // namespace
