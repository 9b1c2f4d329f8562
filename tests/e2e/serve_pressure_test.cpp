// The real zq-serve under pressure: out of descriptors it answers 503 (never
// "not found"), says so once and sheds its idle connections; a refused
// request whose body is still coming is answered and its body drained, so
// the client reads the answer; a head, and a small save, are read even while
// stalled uploads fill the input budget; uploads held back by the budget
// are all answered, and one whose client stalls is answered 408.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"

using namespace zq::test;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

#if defined(__linux__)
// Descriptors the process holds now.
std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return 0;
    return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}
#endif

// A server that runs out of descriptors answers every request for a file
// that exists with the file or with 503 and Retry-After, never 404; it says
// so on one line however often it happens, closes its longest-idle
// connections to make room, and serves again.
TEST(Pressure, OutOfDescriptorsIs503AndShedsIdleConnections) {
#if !defined(__linux__)
    GTEST_SKIP() << "lowers the server's descriptor limit with prlimit, which only Linux has";
#else
    ServeTree tree;
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    // Wait until the server has answered once (its reserve descriptor and
    // worker threads are in place), then leave it a few descriptors only.
    ASSERT_TRUE(get(server.port(), "/ten.bin"));
    const std::size_t base = open_descriptors(server.pid());
    ASSERT_GT(base, 0u);
    rlimit low{base + 6, base + 6};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    // Clients that each fetch a file and then stay idle. Each waits long for
    // its answer: on a loaded machine or an emulator, a client may queue
    // behind several that hold the reserve descriptor in turn.
    const auto began = Clock::now();
    std::vector<std::unique_ptr<HttpConn>> idle;
    int ok = 0, busy = 0, other = 0;
    for (int i = 0; i < 40; ++i) {
        auto c = std::make_unique<HttpConn>(server.port(), 60);
        ASSERT_TRUE(c->ok());
        ASSERT_TRUE(c->send(request_text("GET", "/ten.bin")));
        auto r = c->read();
        if (!r) {
            ++other;
            continue;
        }
        if (r->status == 200 && r->body == "0123456789") ++ok;
        else if (r->status == 503 && r->header("Retry-After") == "1") ++busy;
        else ++other;
        idle.push_back(std::move(c));
    }
    EXPECT_EQ(other, 0) << "every answer is the file or 503";
    EXPECT_GT(busy, 0);
    EXPECT_GT(ok, 6);  // more than fit at once: idle ones were shed for them
    // The earliest idle clients were closed to make room.
    EXPECT_TRUE(idle.front()->closed(30000));
    // One line, and at most one more per 5 s the shortage lasted: however
    // often descriptors ran out meanwhile (hundreds of times).
    const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
    const std::string log = server.log();
    EXPECT_GE(count_of(log, "out of descriptors or memory"), 1u) << log;
    EXPECT_LE(count_of(log, "out of descriptors or memory"), 2u + static_cast<std::size_t>(lasted / 5))
        << lasted << " s\n"
        << log;
#endif
}

// A request refused while its body is still coming: the client that sends
// the whole body before it reads gets the answer, not a reset.
TEST(Pressure, RefusedBodiesAreDrainedSoTheAnswerArrives) {
    ServeTree tree;
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string big(8 * 1024 * 1024 + 1, 'b');
    const std::string mib(1024 * 1024, 'm');
    struct Case {
        std::string head, body;
        int status;
    };
    const Case cases[] = {
        {"PUT /saves/BIG.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n",
         big, 413},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(mib.size()) + "\r\n\r\n", mib,
         405},
        {"GET /ten.bin HTTP/1.1\r\nHost: localhost\r\nX-A: a\r\n folded\r\nContent-Length: " +
             std::to_string(mib.size()) + "\r\n\r\n",
         mib, 400},
        {"PUT /saves/A.x HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", mib, 411},
    };
    for (const Case& k : cases) {
        HttpConn c(server.port(), 20);
        ASSERT_TRUE(c.send(k.head + k.body)) << k.head;
        auto r = c.read();
        ASSERT_TRUE(r) << k.head;
        EXPECT_EQ(r->status, k.status) << k.head;
        EXPECT_TRUE(c.closed(5000)) << k.head;
    }
    EXPECT_FALSE(std::filesystem::exists(tree.saves / "BIG.x"));
    auto after = get(server.port(), "/ten.bin");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// Uploads that stall with most of their bodies sent fill the input budget;
// a GET whose head arrives in two pieces is still read and answered at once,
// and a small save is answered too.
TEST(Pressure, HeadsAreReadWhileStalledUploadsFillTheBudget) {
    ServeTree tree;
    Server server(tree.args(), tree.home, {{"ZQ_INPUT_BUDGET", "4000000"}});
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string body = save_body(1024 * 1024);
    std::vector<std::unique_ptr<HttpConn>> stalled;
    for (int i = 0; i < 8; ++i) {
        // Finished one after the other, each may wait for the turn to pass
        // by every upload before it (2 s each without progress): a slow
        // machine or an emulator needs longer than the usual read time-out.
        auto c = std::make_unique<HttpConn>(server.port(), 60);
        ASSERT_TRUE(c->send("PUT /saves/STALL" + std::to_string(i) +
                            ".x HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body.substr(0, body.size() - 10)));
        stalled.push_back(std::move(c));
    }
    HttpConn get_conn(server.port());
    ASSERT_TRUE(get_conn.send("GET /ten.bin HTTP/1.1\r\nHo"));
    ASSERT_FALSE(get_conn.readable(50));
    ASSERT_TRUE(get_conn.send("st: localhost\r\n\r\n"));
    auto r = get_conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789");

    auto t = Clock::now();
    auto small = fetch(server.port(), "PUT", "/saves/SMALL.x", {"Content-Length: 200000"}, save_body(200 * 1000));
    std::printf("a small save beside 8 stalled uploads: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 204);
    // The stalled uploads finish and are stored whole.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(stalled[i]->send(body.substr(body.size() - 10)));
        auto done = stalled[i]->read();
        ASSERT_TRUE(done) << i;
        EXPECT_EQ(done->status, 204) << i;
    }
}

// Uploads held back by the input budget wait for their turn far longer than
// the body time-out: that time-out is their clients' only while the server
// is ready to read them, so every one is answered and stored whole, none cut
// off as if its client had stalled. A client that does stop in the middle of
// its body is answered 408 when the time-out passes, not just cut off.
TEST(Pressure, UploadsHeldBackByTheBudgetAreAllAnswered) {
    ServeTree tree;
    // A budget smaller than one upload, and a body time-out much shorter
    // than the uploads take together.
    Server server(tree.args(), tree.home, {{"ZQ_INPUT_BUDGET", "200000"}, {"ZQ_BODY_TIMEOUT_MS", "1000"}});
    ASSERT_TRUE(server.ok()) << server.log();
    constexpr int count = 24;
    constexpr std::size_t size = 1024 * 1024;
    auto name = [](int i) { return "HELD" + std::to_string(i) + ".x"; };
    auto head = [](const std::string& n, std::size_t length) {
        return "PUT /saves/" + n + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    std::vector<int> status(count, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i)
        clients.emplace_back([&, i] {
            // Each waits for all the others at worst: an emulator or a
            // loaded machine needs long.
            HttpConn c(server.port(), 300);
            if (!c.send(head(name(i), size) + save_body(size, static_cast<char>('a' + i)))) {
                status[i] = -1;  // cut off while sending
                return;
            }
            auto r = c.read();
            status[i] = r ? r->status : -2;  // -2: closed without an answer
        });
    for (auto& t : clients) t.join();
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(status[i], 204) << name(i);
        EXPECT_TRUE(read_file(tree.saves / name(i)) == save_body(size, static_cast<char>('a' + i))) << name(i);
    }

    HttpConn stalled(server.port(), 60);
    ASSERT_TRUE(stalled.send(head("STALL.x", size) + save_body(size).substr(0, 1000)));
    auto r = stalled.read();
    ASSERT_TRUE(r) << "no answer to an upload that stalled";
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(stalled.closed(30000));
    EXPECT_FALSE(std::filesystem::exists(tree.saves / "STALL.x"));
}

}  // namespace
