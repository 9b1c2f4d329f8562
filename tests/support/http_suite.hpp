#pragma once
// A test suite whose cases share one running zq-serve over one ServeTree,
// started before the first case and stopped after the last.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/http_server.hpp"
#include "support/http_tree.hpp"

namespace zq::test {

// Suite may define a public static extra(ServeTree&, std::vector<std::string>&)
// to prepare the tree and add arguments before the server starts.
template <class Suite>
class SharedServer : public ::testing::Test {
public:
    static void extra(ServeTree&, std::vector<std::string>&) {}

protected:
    static void SetUpTestSuite() {
        tree = std::make_unique<ServeTree>();
        auto args = tree->args();
        Suite::extra(*tree, args);
        server = std::make_unique<Server>(args, tree->home);
        ASSERT_TRUE(server->ok()) << server->log();
    }
    static void TearDownTestSuite() {
        server.reset();
        tree.reset();
    }
    static int port() { return server->port(); }
    static inline std::unique_ptr<ServeTree> tree;
    static inline std::unique_ptr<Server> server;
};

}  // namespace zq::test
