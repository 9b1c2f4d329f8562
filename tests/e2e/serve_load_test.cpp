// Slow, idle and vanishing clients against the real zq-serve: thousands of
// connections that hold no request do not keep a new client waiting, a head
// that trickles in is cut off at its deadline, clients that go away in the
// middle of a body or a response disturb no one, and pipelined requests are
// answered in order.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor_limit.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"

using namespace zq::test;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

TEST(Load, StalledAndIdleClientsDoNotDelayANewOne) {
    DescriptorLimit limit;
    const std::size_t count = limit.room(2000);
    ASSERT_GE(count, 200u) << "too few descriptors for this test";
    ServeTree tree;
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();

    // A quarter idle after one answer, a quarter that never sent a byte, a
    // quarter stalled in the middle of a head, a quarter in a save's body.
    std::vector<std::unique_ptr<HttpConn>> held;
    for (std::size_t i = 0; i < count; ++i) {
        auto c = std::make_unique<HttpConn>(server.port());
        ASSERT_TRUE(c->ok()) << i;
        switch (i % 4) {
            case 0:
                ASSERT_TRUE(c->send(request_text("GET", "/ten.bin")));
                ASSERT_TRUE(c->read()) << i;
                break;
            case 1: break;
            case 2: ASSERT_TRUE(c->send("GET /ten.bin HTTP/1.1\r\nHost: local")); break;
            case 3:
                ASSERT_TRUE(c->send("PUT /saves/S.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n" +
                                    save_body(24).substr(0, 10)));
                break;
        }
        held.push_back(std::move(c));
    }
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        auto r = get(server.port(), "/langs");
        double took = ms_since(t);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        worst = std::max(worst, took);
    }
    std::printf("GET /langs beside %zu held connections: slowest of 5 took %.1f ms\n", count, worst);
    EXPECT_LT(worst, 2000.0);
    // The held clients are all still there and can go on.
    for (std::size_t i = 0; i < held.size(); i += 4) {
        ASSERT_TRUE(held[i]->send(request_text("GET", "/ten.bin")));
        auto r = held[i]->read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body, "0123456789");
    }
    ASSERT_TRUE(held[2]->send("host\r\n\r\n"));
    auto r = held[2]->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789");
    EXPECT_FALSE(std::filesystem::exists(tree.saves / "S.x"));
}

TEST(Load, ATricklingHeadIsClosedAtItsDeadline) {
    ServeTree tree;
    // A one-second head deadline instead of twenty, to keep the test short.
    Server server(tree.args(), tree.home, {{"ZQ_HEAD_DEADLINE_MS", "1000"}});
    ASSERT_TRUE(server.ok()) << server.log();
    HttpConn idle(server.port());  // sends nothing: only the idle time-out applies
    HttpConn trickle(server.port());
    const std::string head = request_text("GET", "/ten.bin", {"X-Slow: " + std::string(200, 'a')});
    auto start = Clock::now();
    bool closed = false;
    for (std::size_t i = 0; i + 1 < head.size() && ms_since(start) < 8000; ++i) {
        if (!trickle.send(head.substr(i, 1)) || trickle.closed(100)) {
            closed = true;
            break;
        }
    }
    double took = ms_since(start);
    std::printf("trickling client closed after %.0f ms\n", took);
    EXPECT_TRUE(closed);
    EXPECT_GE(took, 900.0);
    EXPECT_LT(took, 4000.0);
    // The connection that sent nothing is still open and is answered.
    ASSERT_TRUE(idle.send(request_text("GET", "/ten.bin")));
    auto r = idle.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789");
}

TEST(Load, ClientsLeavingMidBodyOrMidResponseDisturbNoOne) {
    ServeTree tree;
    const std::string big = random_bytes(8 * 1024 * 1024, 3);
    write_file(tree.web / "big.bin", big);
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    for (int i = 0; i < 20; ++i) {
        {
            // Leaves in the middle of a save's body.
            HttpConn c(server.port());
            ASSERT_TRUE(c.send("PUT /saves/GONE.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4096\r\n\r\n" +
                               save_body(100)));
        }
        {
            // Leaves after the first bytes of a large answer.
            HttpConn c(server.port());
            ASSERT_TRUE(c.send(request_text("GET", "/big.bin")));
            ASSERT_TRUE(c.readable(2000));
        }
        {
            // Leaves with its request sent and never reads the answer.
            HttpConn c(server.port());
            ASSERT_TRUE(c.send(request_text("GET", "/big.bin") + request_text("GET", "/big.bin")));
        }
    }
    EXPECT_FALSE(std::filesystem::exists(tree.saves / "GONE.x"));
    auto r = get(server.port(), "/big.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), big.size());
    EXPECT_TRUE(r->body == big);
    auto save = fetch(server.port(), "PUT", "/saves/HERE.x", {"Content-Length: 100"}, save_body(100));
    ASSERT_TRUE(save);
    EXPECT_EQ(save->status, 204);
}

TEST(Load, PipelinedRequestsOfEveryKindAreAnsweredInOrder) {
    ServeTree tree;
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string save = save_body(40);
    const std::string all = request_text("GET", "/ten.bin", {"Range: bytes=2-4"}) +
                            request_text("PUT", "/saves/P.x", {"Content-Length: 40"}, save) +
                            request_text("HEAD", "/app.js") + request_text("GET", "/saves/P.x") +
                            request_text("GET", "/missing") + request_text("DELETE", "/saves/P.x") +
                            request_text("GET", "/style.css");
    struct Want {
        int status;
        std::string body;
        bool head;
    };
    const Want want[] = {{206, "234", false}, {204, "", false},       {200, "", true},    {200, save, false},
                         {404, "not found\n", false}, {204, "", false}, {200, "css", false}};
    // Sent at once, and sent a few bytes at a time.
    for (std::size_t piece : {all.size(), std::size_t{7}}) {
        HttpConn c(server.port());
        for (std::size_t at = 0; at < all.size(); at += piece) {
            ASSERT_TRUE(c.send(all.substr(at, piece)));
            if (piece < all.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (const auto& w : want) {
            auto r = c.read(w.head);
            ASSERT_TRUE(r) << piece;
            EXPECT_EQ(r->status, w.status) << piece;
            EXPECT_EQ(r->body, w.body) << piece;
        }
        EXPECT_FALSE(c.closed(100));
    }
}

}  // namespace
