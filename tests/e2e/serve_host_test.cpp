// Foreign host names: the real zq-serve answers only requests for IP
// addresses, localhost and the names it is told to allow; any other name
// gets 403 before any route or method rule, for reads and writes alike.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"

using namespace zq::test;

namespace {

struct HostCase {
    const char* host;  // nullptr: no Host header
    bool answered;
};

const HostCase host_cases[] = {
    {"127.0.0.1:8640", true},
    {"127.0.0.1", true},
    {"192.168.1.20:8640", true},
    {"[::1]:8640", true},
    {"[::1]", true},
    {"localhost:8640", true},
    {"LocalHost", true},
    {"game.localhost:8640", true},
    {"game.example:8640", true},  // allowed by --allow-host
    {"GAME.EXAMPLE", true},
    {"other.example", true},      // allowed by ZQ_ALLOW_HOSTS
    {"evil.example:8640", false},
    {"evil.example", false},
    {"localhost.evil.example", false},
    {"127.0.0.1.evil.example", false},
    {"::1", false},               // IPv6 only in brackets
    {"[evil.example]", false},
    {"localhost:x", false},
    {"", false},
};

class Hosts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new ServeTree;
        auto args = tree->args();
        args.insert(args.end(), {"--allow-host", "game.example", "--allow-host", "second.example"});
        server = new Server(args, tree->home, {{"ZQ_ALLOW_HOSTS", "other.example,more.example"}});
        ASSERT_TRUE(server->ok()) << server->log();
    }
    static void TearDownTestSuite() {
        delete server;
        delete tree;
    }
    static inline ServeTree* tree = nullptr;
    static inline Server* server = nullptr;
};

TEST_F(Hosts, ReadsAreAnsweredOnlyForKnownNames) {
    for (const auto& k : host_cases) {
        std::vector<std::string> headers;
        if (k.host) headers.push_back(std::string("Host: ") + k.host);
        auto r = get(server->port(), "/ten.bin", headers);
        ASSERT_TRUE(r) << k.host;
        if (k.answered) {
            EXPECT_EQ(r->status, 200) << k.host;
            EXPECT_EQ(r->body, "0123456789") << k.host;
        } else {
            EXPECT_EQ(r->status, 403) << k.host;
            EXPECT_EQ(r->body, "another host\n") << k.host;
            EXPECT_EQ(r->header("Cache-Control"), "no-store") << k.host;
        }
    }
}

TEST_F(Hosts, ForeignNamesCannotWriteSavesNorLearnTheRules) {
    const std::string save = save_body(24);
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        // An upload for a rebound name, even with a matching Origin.
        {"PUT /saves/A.x HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\nContent-Length: 24\r\n\r\n" +
             save,
         403},
        {"DELETE /saves/B.x HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
        // Method and body rules come after the host check.
        {"POST / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
        {"GET / HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n", 403},
        {"PUT /saves/A.x HTTP/1.1\r\nHost: localhost:1\r\nOrigin: http://localhost:1\r\nContent-Length: 24\r\n\r\n" +
             save,
         204},
        {"PUT /saves/C.x HTTP/1.1\r\nHost: game.example\r\nContent-Length: 24\r\n\r\n" + save, 204},
    };
    std::filesystem::remove(tree->saves / "A.x");
    write_file(tree->saves / "B.x", save);
    for (const auto& k : cases) {
        HttpConn c(server->port());
        ASSERT_TRUE(c.send(k.request));
        auto r = c.read();
        ASSERT_TRUE(r) << k.request.substr(0, 40);
        EXPECT_EQ(r->status, k.status) << k.request.substr(0, 40);
        if (k.status == 403) {
            EXPECT_EQ(r->body, "another host\n");
        }
    }
    EXPECT_TRUE(std::filesystem::exists(tree->saves / "B.x"));
    EXPECT_TRUE(std::filesystem::exists(tree->saves / "A.x"));  // from localhost
    EXPECT_TRUE(std::filesystem::exists(tree->saves / "C.x"));  // from the allowed name
}

TEST(HostsDefault, OnlyAddressesAndLocalhostWithoutAllowedNames) {
    ServeTree tree;
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    for (const char* host : {"game.example", "other.example"}) {
        auto r = get(server.port(), "/langs", {std::string("Host: ") + host});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403) << host;
    }
    // An HTTP/1.0 request may come without a Host header and is answered;
    // HTTP/1.1 requires one.
    HttpConn c(server.port());
    ASSERT_TRUE(c.send("GET /ten.bin HTTP/1.0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    HttpConn no_host(server.port());
    ASSERT_TRUE(no_host.send("GET /ten.bin HTTP/1.1\r\n\r\n"));
    auto refused = no_host.read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(no_host.closed());
    // The refusal keeps the connection for the next request.
    HttpConn k(server.port());
    ASSERT_TRUE(k.send(request_text("GET", "/ten.bin", {"Host: evil.example"}) + request_text("GET", "/ten.bin")));
    auto a = k.read(), b = k.read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->status, 403);
    EXPECT_EQ(b->status, 200);
}

}  // namespace
