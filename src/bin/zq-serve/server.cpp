#include "server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <semaphore>
#include <system_error>
#include <thread>

#include "exchange.hpp"

namespace zq::serve {
namespace {

// Connection threads alive at once. Beyond this the accept loop waits for
// one to end instead of starting more; the kernel queues new connections
// meanwhile. A browser opens a few dozen at most.
constexpr std::ptrdiff_t max_connections = 512;

}  // namespace

void serve_forever(int listener, const Conf& conf) {
    static std::counting_semaphore<max_connections> free_slots(max_connections);
    for (;;) {
        free_slots.acquire();
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            free_slots.release();
            // Out of descriptors: give running connections a moment to end
            // rather than spinning on the same failure.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        try {
            std::thread([fd, &conf] {
                (void)serve(fd, conf);
                free_slots.release();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: this connection is dropped, the server goes on.
            ::close(fd);
            free_slots.release();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

}  // namespace zq::serve
