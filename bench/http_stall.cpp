// Holds thousands of connections open against a running zq-serve and times
// a new client meanwhile: half of them idle keep-alive connections (one
// answer each, then silence), a quarter stalled in the middle of a request
// head, a quarter in the middle of a save's body. Prints the new client's
// GET /langs latency and the server's resident memory and thread count.
// With "noread", every connection instead asks for a large file (TARGET,
// /big.bin of the web folder unless given), takes its first byte and then
// reads no more.
//   http_stall PORT CONNECTIONS SERVER_PID [noread [TARGET]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process_use.hpp"
#include "zq/sys/sys.hpp"

namespace {

using Clock = std::chrono::steady_clock;
int port = 0;

// small: a client that will not read, with little room for the kernel to
// take the answer in its stead (small segments and receive buffer: loopback's
// large segments would give every connection a send buffer of a megabyte
// or more, and thousands of them would exhaust the system's TCP memory).
int connect_one(bool small = false) {
    int fd = zq::sys::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (small) {
        int rcv = 4096, seg = 1400;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &seg, sizeof seg);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        ssize_t n = zq::sys::send(fd, s.data() + off, s.size() - off, 0);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the whole answer of a small response is in (head and
// Content-Length bytes), within 30 s.
bool read_answer(int fd) {
    std::string got;
    char buf[4096];
    auto until = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t cl = got.find("Content-Length: ");
            std::size_t len = cl == std::string::npos ? 0 : std::strtoull(got.c_str() + cl + 16, nullptr, 10);
            if (got.size() >= end + 4 + len) return true;
        }
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
        if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The server's resident memory and thread count, or why they are not known.
std::string server_use(int pid) {
    auto u = zq::test::process_use(static_cast<pid_t>(pid));
    if (!u) return "resident ? kB, threads ? (not known on this system)";
    return "resident " + std::to_string(u->resident_kb) + " kB, threads " + std::to_string(u->threads);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6 || (argc >= 5 && std::string(argv[4]) != "noread")) {
        std::fprintf(stderr, "usage: http_stall PORT CONNECTIONS SERVER_PID [noread [TARGET]]\n");
        return 2;
    }
    const bool noread = argc >= 5;
    const std::string target = argc == 6 ? argv[5] : "/big.bin";
    port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int pid = std::atoi(argv[3]);
    zq::sys::raise_descriptor_limit();

    std::printf("server before: %s\n", server_use(pid).c_str());
    const std::string get = "GET /langs HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string body_head = "PUT /saves/STALL.x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4096\r\n\r\n";
    std::vector<int> held;
    int idle = 0, head = 0, body = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        int fd = connect_one(noread);
        if (fd < 0) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
        held.push_back(fd);
        if (noread) {
            char first;
            pollfd p{fd, POLLIN, 0};
            if (!send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n") || ::poll(&p, 1, 30000) <= 0 ||
                ::recv(fd, &first, 1, 0) != 1) {
                std::fprintf(stderr, "non-reading connection %d got no answer\n", i);
                return 1;
            }
            continue;
        }
        switch (i % 4) {
            case 0:
            case 1:
                if (!send_all(fd, get) || !read_answer(fd)) {
                    std::fprintf(stderr, "idle connection %d got no answer\n", i);
                    return 1;
                }
                ++idle;
                break;
            case 2: send_all(fd, "GET /langs HTTP/1.1\r\nHost: loc"), ++head; break;
            case 3: send_all(fd, body_head + std::string(100, 'x')), ++body; break;
        }
    }
    if (noread)
        std::printf("opened %d connections in %.1f s, each reading no more than the first byte of %s\n", count,
                    std::chrono::duration<double>(Clock::now() - t0).count(), target.c_str());
    else
        std::printf("opened %d connections in %.1f s: %d idle keep-alive, %d stalled in a head, %d in a body\n",
                    count, std::chrono::duration<double>(Clock::now() - t0).count(), idle, head, body);

    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
        auto t = Clock::now();
        int fd = connect_one();
        bool ok = fd >= 0 && send_all(fd, get) && read_answer(fd);
        if (fd >= 0) ::close(fd);
        if (!ok) {
            std::fprintf(stderr, "new client got no answer\n");
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("new client GET /langs (50 tries): median %.2f ms, 95th %.2f ms, worst %.2f ms (target < 100 ms)\n",
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
    std::printf("server with %d connections: %s\n", count, server_use(pid).c_str());
    for (int fd : held) ::close(fd);
    return 0;
}
