// How the real zq-serve shares itself between connections: clients that
// stop reading an answer hold no worker and get the rest when they read
// again, and the input budget holds back connections in the middle of a
// request, its turn handed on when a connection leaves whatever descriptor
// number the next one gets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/game_discs.hpp"
#include "support/descriptor_limit.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "zq/sys/sys.hpp"

using namespace zq::test;
using Clock = std::chrono::steady_clock;

namespace {

// How long zq-serve waits for a client that takes no byte of its answer (and
// lets a connection idle) before it closes the connection.
constexpr std::chrono::seconds give_up{60};

// A client that asks for a file, reads the first bytes of the answer and
// then reads no more. A small receive buffer and small segments keep the
// kernel from holding much of the answer for it: loopback's large segments
// would give each connection a send buffer of a megabyte or more, and
// thousands of them would exhaust the system's memory for TCP.
class Reluctant {
public:
    Reluctant(int port, const std::string& target) {
        fd_ = zq::sys::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) return;
        int small = 4096, segment = 1400;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        asked_ = Clock::now();
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            zq::sys::send(fd_, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size()) ||
            take(1, 10000) != Took::bytes) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Reluctant() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // When the request was sent: the server gives the client up no earlier
    // than give_up after it.
    Clock::time_point asked() const { return asked_; }

    // How the rest of an answer came: its body, whether it came whole, and
    // else how it ended.
    struct Rest {
        std::string body;
        bool whole = false;
        std::string how;
    };
    // Reads the rest of the answer, waiting up to timeout_ms for each piece.
    Rest rest(int timeout_ms) {
        // A reader again, with the room an ordinary client has.
        int room = 4 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        for (;;) {
            std::size_t end = got_.find("\r\n\r\n");
            std::size_t len = 0, have = 0;
            if (end != std::string::npos) {
                std::size_t cl = got_.find("Content-Length: ");
                if (cl > end) return {"", false, "an answer without Content-Length: " + got_.substr(0, end)};
                len = std::strtoull(got_.c_str() + cl + 16, nullptr, 10);
                have = got_.size() - end - 4;
                if (have >= len) return {got_.substr(end + 4, len), true, "whole"};
            }
            const std::string at = std::to_string(have) + " of " + std::to_string(len) + " body bytes";
            switch (take(1 << 20, timeout_ms)) {
                case Took::bytes: break;
                case Took::closed: return {"", false, "closed after " + at};
                case Took::failed: return {"", false, "failed (" + std::string(std::strerror(errno)) + ") after " + at};
                case Took::nothing:
                    return {"", false, "no byte for " + std::to_string(timeout_ms) + " ms after " + at};
            }
        }
    }

private:
    enum class Took { bytes, nothing, closed, failed };
    // Waits up to timeout_ms for bytes and takes up to most of them.
    Took take(std::size_t most, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return Took::nothing;
        std::string buf(std::min<std::size_t>(most, 65536), '\0');
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return Took::failed;
        if (n == 0) return Took::closed;
        got_.append(buf.data(), static_cast<std::size_t>(n));
        return Took::bytes;
    }
    Clock::time_point asked_;
    int fd_ = -1;
    std::string got_;
};

TEST(Watch, ClientsThatStopReadingHoldNoWorker) {
    DescriptorLimit limit;
    const std::size_t count = limit.room(2000);
    ASSERT_GE(count, 200u) << "too few descriptors for this test";
    ServeTree tree;
    // Larger than what the kernel buffers for a connection, as a host file
    // and as a file inside a disc image.
    const std::string big = random_bytes(4 * 1024 * 1024, 7);
    write_file(tree.web / "big.bin", big);
    write_dvd(tree.dir / "disc");
    write_file(tree.dir / "disc/ENGLISH/BIG.BIN", big);
    make_image(tree.dir / "disc", tree.dir / "DISC.iso", "DISC");
    auto args = tree.args();
    ASSERT_EQ(args[0], "--data");
    args[1] = (tree.dir / "DISC.iso").string();
    Server server(args, tree.home);
    ASSERT_TRUE(server.ok()) << server.log();

    std::vector<std::unique_ptr<Reluctant>> held;
    for (std::size_t i = 0; i < count; ++i) {
        held.push_back(std::make_unique<Reluctant>(server.port(), i % 2 ? "/data/big.bin" : "/big.bin"));
        ASSERT_TRUE(held.back()->ok()) << "client " << i << " got no answer";
    }
    double worst = 0;
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        auto r = get(server.port(), "/langs");
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    std::printf("GET /langs beside %zu clients that stopped reading: slowest of 5 took %.1f ms\n", count, worst);
    EXPECT_LT(worst, 2000.0);
    // Clients that read again get the rest of their answer, whole, the last
    // ones to ask among them. The server gives up a client that has taken
    // nothing for a minute (its send time-out; an answer wholly in the
    // kernel's hands goes with the idle time-out, as long): on a machine so
    // busy that setting up took longer, an early client may find its answer
    // cut short, and then the connection must end, never stall or look
    // whole.
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, count / 2, count / 2 + 1, count - 2, count - 1}) {
        const auto waited = Clock::now() - held[i]->asked();
        const Reluctant::Rest r = held[i]->rest(30000);
        if (!r.whole && waited >= give_up) {
            // Closed by the server, or reset by the kernel that still held
            // the answer after the server had closed.
            EXPECT_TRUE(r.how.starts_with("closed after ") || r.how.starts_with("failed ("))
                << "client " << i << ": " << r.how;
            std::printf("client %zu, given up after %.0f s without reading: %s\n", i,
                        std::chrono::duration<double>(waited).count(), r.how.c_str());
            continue;
        }
        EXPECT_TRUE(r.whole) << "client " << i << ": " << r.how;
        EXPECT_EQ(r.body.size(), big.size()) << "client " << i;
        EXPECT_TRUE(r.body == big) << "client " << i;
    }
}

// A round trip on a fresh connection: by the time it is answered, the server
// has seen what the other connections sent before it.
void settle(int port) {
    auto r = get(port, "/ten.bin");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
}

// Where the first bytes of needle lie in the file at path.
std::size_t offset_in(const std::filesystem::path& path, const std::string& needle) {
    const std::string all = read_file(path);
    return all.find(needle.substr(0, 4096));
}

TEST(Watch, AFileThatCannotBeReadIsAnsweredOrClosedAndNamed) {
    struct Case {
        std::size_t kept;  // bytes of the file left in the image
        bool head_sent;    // whether the failure comes after the head
    };
    // Cut before the file's first byte, and after its first piece.
    for (const Case& k : {Case{0, false}, Case{300 * 1024, true}}) {
        ServeTree tree;
        const std::string bytes = random_bytes(1024 * 1024, 11);
        write_dvd(tree.dir / "disc");
        write_file(tree.dir / "disc/ENGLISH/ZZ.BIN", bytes);
        const auto image = tree.dir / "DISC.iso";
        make_image(tree.dir / "disc", image, "DISC");
        const std::size_t at = offset_in(image, bytes);
        ASSERT_NE(at, std::string::npos);
        auto args = tree.args();
        args[1] = image.string();
        Server server(args, tree.home);
        ASSERT_TRUE(server.ok()) << server.log();
        // The image loses its end while it is served (a file cut before
        // start-up is left out of the tree then, and is not found).
        std::filesystem::resize_file(image, at + k.kept);

        HttpConn c(server.port());
        ASSERT_TRUE(c.send(request_text("GET", "/data/ZZ.BIN")));
        if (!k.head_sent) {
            auto r = c.read();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 500);
            EXPECT_EQ(r->header("Cache-Control"), "no-store");
            EXPECT_EQ(r->header("Content-Type"), "text/plain");
            // One line: the file's path, then why it could not be read.
            const std::string& line = r->body;
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            EXPECT_NE(line.find("/ZZ.BIN: "), std::string::npos) << line;
            EXPECT_GT(line.size(), line.find("/ZZ.BIN: ") + 9) << line;
            EXPECT_NE(server.log().find("zq-serve: " + line), std::string::npos) << server.log();
            // The connection goes on.
            ASSERT_TRUE(c.send(request_text("GET", "/ten.bin")));
            auto next = c.read();
            ASSERT_TRUE(next);
            EXPECT_EQ(next->body, "0123456789");
        } else {
            // The head went out with the first piece; the connection then
            // closes short of the announced length, and the log says why.
            EXPECT_FALSE(c.read());
            const std::string log = server.log();
            const std::size_t named = log.find("/ZZ.BIN: ");
            ASSERT_NE(named, std::string::npos) << log;
            EXPECT_EQ(log.rfind("zq-serve: ", named), log.rfind('\n', named) + 1) << log;
        }
    }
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
