// Feeds the input as the bytes a client sends on one connection to the
// server's own request loop (the watcher, the workers and the input budget,
// as zq-serve runs them), against a small web folder, a cache folder, a
// saves folder and a list of allowed host names. The socket buffers are
// small, so that answers stop part-way: connections are parked, trimmed and
// resumed while the client reads. Whatever arrives, the connection must
// close once the client has finished sending and has read every answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "conf.hpp"
#include "server.hpp"
#include "support/tmpdir.hpp"
#include "zq/sys/sys.hpp"

namespace {

struct Served {
    zq::test::TempDir dir;  // removed when the process ends
    zq::serve::Conf conf;
    std::optional<zq::serve::Serving> serving;

    Served() {
        namespace fs = std::filesystem;
        const fs::path root = dir.path();
        fs::create_directories(root / "web/dir");
        fs::create_directories(root / "cache/qdmc-v1");
        fs::create_directories(root / "saves");
        std::ofstream(root / "web/index.html") << "<html>page</html>\n";
        std::ofstream(root / "web/ten.bin") << "0123456789";
        std::ofstream(root / "web/dir/a.js") << "js";
        // Larger than the socket buffers: its answer goes out in several turns.
        std::ofstream(root / "web/big.bin") << std::string(300 * 1024, 'b');
        std::ofstream(root / "cache/qdmc-v1/intro.wav") << std::string(40 * 1024, 'w');
        conf.data = root / "web";
        conf.web = fs::canonical(root / "web");
        conf.cache = fs::canonical(root / "cache");
        conf.saves = fs::canonical(root / "saves");
        conf.source = "web";
        conf.allow_hosts = {"game.local"};
        auto started = zq::serve::Serving::start(conf);
        if (!started) std::abort();
        serving.emplace(std::move(*started));
    }
};

zq::serve::Serving& serving() {
    static Served served;
    return *served.serving;
}

void shrink_buffers(int fd) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& server = serving();
    int sv[2];
    if (zq::sys::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    shrink_buffers(sv[0]);
    shrink_buffers(sv[1]);
    server.serve(sv[1]);
    std::thread client([&] {
        std::size_t off = 0;
        while (off < size) {
            ssize_t n = zq::sys::send(sv[0], data + off, size - off, 0);
            if (n <= 0) break;  // the server closed early
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(sv[0], SHUT_WR);
    });
    // Read in small bites, so that the server finds the socket full now and then.
    char buf[4096];
    while (::read(sv[0], buf, sizeof buf) > 0) {
    }
    client.join();
    ::close(sv[0]);
    return 0;
}
