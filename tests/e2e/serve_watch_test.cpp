// How the real zq-serve shares itself between connections: the input budget
// that holds back connections in the middle of a request, handed on when a
// connection leaves whatever descriptor number the next one gets.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"

using namespace zq::test;

namespace {

// A round trip on a fresh connection: by the time it is answered, the server
// has seen what the other connections sent before it.
void settle(int port) {
    auto r = get(port, "/ten.bin");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
}

TEST(Watch, TheTurnOfAClientThatLeftPassesToTheNextWaitingOne) {
    ServeTree tree;
    // A budget of one byte: every connection in the middle of a request is
    // over it, so only one at a time is read on until its request is whole.
    Server server(tree.args(), tree.home, {{"ZQ_INPUT_BUDGET", "1"}});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();

    // The first client is read on alone, finishes its request and leaves.
    {
        HttpConn first(port);
        ASSERT_TRUE(first.send("GET /ten.bin HTTP/1.1\r\n"));
        settle(port);
        ASSERT_TRUE(first.send("Host: localhost\r\n"));
        settle(port);
        ASSERT_TRUE(first.send("Connection: close\r\n\r\n"));
        auto r = first.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "0123456789");
        ASSERT_TRUE(first.closed(5000));
    }
    // Newcomers begin a request and stall in it; one of them is given the
    // descriptor number the first client had.
    settle(port);
    std::vector<std::unique_ptr<HttpConn>> stalled;
    for (int i = 0; i < 8; ++i) {
        stalled.push_back(std::make_unique<HttpConn>(port));
        ASSERT_TRUE(stalled.back()->send("GET /ten.bin HTTP/1.1\r\n"));
    }
    settle(port);
    // The next client sends its request in two pieces; the second finds the
    // budget full and waits for its turn, which no stalled newcomer may have
    // inherited from the client that left.
    HttpConn next(port);
    ASSERT_TRUE(next.send("GET /ten.bin HTTP/1.1\r\n"));
    settle(port);
    ASSERT_TRUE(next.send("Host: localhost\r\n\r\n"));
    ASSERT_TRUE(next.readable(5000)) << "the waiting client was not read on";
    auto r = next.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "0123456789");
}

}  // namespace
