// Feeds the input as the bytes a client sends on one connection and runs the
// server's whole request loop on it, answers drained, against a small web
// folder. Whatever arrives, the loop must end cleanly once the client has
// finished sending.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "conf.hpp"
#include "support/tmpdir.hpp"
#include "exchange.hpp"
#include "guard.hpp"
#include "respond.hpp"
#include "zq/sys/sys.hpp"

namespace {

const zq::serve::Conf& conf() {
    // Removed when the process ends.
    static const zq::test::TempDir dir;
    static const zq::serve::Conf c = [] {
        std::string root = dir.path().string();
        std::filesystem::create_directories(root + "/web/dir");
        std::ofstream(root + "/web/index.html") << "<html>page</html>\n";
        std::ofstream(root + "/web/ten.bin") << "0123456789";
        std::ofstream(root + "/web/dir/a.js") << "js";
        zq::serve::Conf out;
        out.data = root + "/web";
        out.web = root + "/web";
        out.source = "web";
        // No saves folder: uploads are answered without touching the disk.
        return out;
    }();
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int sv[2];
    if (zq::sys::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
    const auto& c = conf();
    std::thread server([&] { (void)zq::serve::serve(sv[1], c); });  // closes sv[1]
    std::thread client([&] {
        std::size_t off = 0;
        while (off < size) {
            ssize_t n = zq::sys::send(sv[0], data + off, size - off, 0);
            if (n <= 0) break;  // the server closed early
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(sv[0], SHUT_WR);
    });
    char buf[65536];
    while (::read(sv[0], buf, sizeof buf) > 0) {
    }
    client.join();
    server.join();
    ::close(sv[0]);
    return 0;
}
