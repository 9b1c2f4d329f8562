// One GET against a running zq-serve, timed to the first and to the last
// byte of the body (the response head does not count: a server may send it
// before it has any of the body). Writes the body to OUT and prints
// "FIRST_MS LAST_MS STATUS".
//   first_byte PORT TARGET OUT [RANGE]   RANGE as in "bytes=0-99"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fputs("usage: first_byte PORT TARGET OUT [RANGE]\n", stderr);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (argc == 5) request += std::string("Range: ") + argv[4] + "\r\n";
    request += "\r\n";

    const auto t0 = Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("first_byte: connect");
        return 1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::perror("first_byte: send");
        return 1;
    }
    std::string head, body;
    double first = -1, last = -1;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (first < 0) {
            head.append(buf, static_cast<std::size_t>(n));
            std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            body = head.substr(end + 4);
            head.resize(end + 4);
            if (body.empty()) continue;
            first = ms_since(t0);
        } else {
            body.append(buf, static_cast<std::size_t>(n));
        }
        last = ms_since(t0);
    }
    ::close(fd);
    std::ofstream(argv[3], std::ios::binary | std::ios::trunc).write(body.data(), static_cast<std::streamsize>(body.size()));
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::printf("%.1f %.1f %d\n", first, last, status);
    return status == 200 || status == 206 ? 0 : 1;
}
