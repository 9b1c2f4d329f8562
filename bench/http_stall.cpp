// Holds thousands of connections open against a running zq-serve and times
// a new client meanwhile: half of them idle keep-alive connections (one
// answer each, then silence), a quarter stalled in the middle of a request
// head, a quarter in the middle of a save's body. Prints the new client's
// GET /langs latency and the server's resident memory and thread count.
// With "noread", every connection instead asks for a large file (TARGET,
// /big.bin of the web folder unless given), takes its first byte and then
// reads no more. Once done, it closes every connection at once and follows
// the server's thread count for a few seconds.
// With "uploads", the connections are save uploads of 8 MiB each, all at
// once, to 60 names in turn; every one must be answered 204 and every file
// in SAVES_DIR must then be whole. Prints the time, the server's peak
// resident memory and threads.
// With "stalled-uploads", each connection sends 7 of an 8 MiB upload and
// stops; then a new GET whose head comes in two writes, and a small save,
// are timed (target: 100 ms each).
//   http_stall PORT CONNECTIONS SERVER_PID [noread [TARGET] | uploads SAVES_DIR | stalled-uploads]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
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

// Closes every connection at once and follows the server's threads: the
// most seen within 3 s, and how many are left then.
void close_all(std::vector<int>& held, int pid) {
    for (int fd : held) ::close(fd);
    held.clear();
    long most = 0, now = 0;
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
        if (auto u = zq::test::process_use(static_cast<pid_t>(pid))) {
            now = u->threads;
            most = std::max(most, now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("after closing them all at once: at most %ld threads, %ld after 3 s\n", most, now);
}

// A save body of size bytes: the game database header, then fill.
std::string save_body(std::size_t size, char fill) {
    std::string b(size, fill);
    const char head[4] = {0, 0, 0, 5}, version[4] = {0, 0, 5, 1};
    b.replace(0, 4, head, 4);
    b.replace(20, 4, version, 4);
    return b;
}

constexpr std::size_t upload_size = 8 * 1024 * 1024;
constexpr int upload_names = 60;  // a saves folder holds at most 64

std::string upload_head(const std::string& name, std::size_t size) {
    return "PUT /saves/" + name + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size) +
           "\r\n\r\n";
}

// count uploads of 8 MiB at once, through one poll loop; each name gets
// bodies of one fill byte, so a file is whole when it is all that body.
int uploads(int count, int pid, const std::filesystem::path& saves) {
    struct Up {
        int fd = -1;
        std::string out;  // what is still to send (freed once sent)
        std::size_t sent = 0;
        std::string in;
        int status = 0;
    };
    auto name = [](int i) { return "U" + std::to_string(i % upload_names) + ".x"; };
    auto fill = [](int i) { return static_cast<char>('A' + i % upload_names % 26); };
    std::vector<Up> ups(static_cast<std::size_t>(count));
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        Up& u = ups[static_cast<std::size_t>(i)];
        u.fd = connect_one();
        if (u.fd < 0) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
        u.out = upload_head(name(i), upload_size) + save_body(upload_size, fill(i));
    }
    long peak_rss = 0, peak_threads = 0;
    auto sampled = Clock::now();
    std::size_t left = ups.size();
    const auto until = t0 + std::chrono::seconds(600);
    std::vector<pollfd> ps;
    std::vector<std::size_t> which;
    while (left > 0 && Clock::now() < until) {
        ps.clear();
        which.clear();
        for (std::size_t i = 0; i < ups.size(); ++i) {
            Up& u = ups[i];
            if (u.status != 0) continue;
            ps.push_back({u.fd, static_cast<short>(POLLIN | (u.out.empty() ? 0 : POLLOUT)), 0});
            which.push_back(i);
        }
        ::poll(ps.data(), ps.size(), 100);
        for (std::size_t k = 0; k < ps.size(); ++k) {
            Up& u = ups[which[k]];
            if (ps[k].revents & POLLOUT) {
                ssize_t n = zq::sys::send(u.fd, u.out.data() + u.sent, u.out.size() - u.sent, MSG_DONTWAIT);
                if (n > 0) u.sent += static_cast<std::size_t>(n);
                if (u.sent == u.out.size()) std::string().swap(u.out);
            }
            if (ps[k].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[4096];
                ssize_t n = ::recv(u.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) u.in.append(buf, static_cast<std::size_t>(n));
                if (u.in.find("\r\n\r\n") != std::string::npos || n == 0 || (n < 0 && errno != EAGAIN)) {
                    u.status = u.in.size() > 12 ? std::atoi(u.in.c_str() + 9) : -1;
                    ::close(u.fd);
                    --left;
                }
            }
        }
        if (Clock::now() - sampled > std::chrono::milliseconds(50)) {
            sampled = Clock::now();
            if (auto use = zq::test::process_use(static_cast<pid_t>(pid))) {
                peak_rss = std::max(peak_rss, use->resident_kb);
                peak_threads = std::max(peak_threads, use->threads);
            }
        }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    int ok = 0, other = 0;
    std::map<int, int> statuses;  // -1: closed without an answer; 0: no answer in time
    for (const Up& u : ups) {
        (u.status == 204 ? ok : other)++;
        ++statuses[u.status];
    }
    for (const auto& [status, n] : statuses) std::printf("status %d: %d uploads\n", status, n);
    int whole = 0, broken = 0;
    for (int n = 0; n < std::min(count, upload_names); ++n) {
        std::ifstream f(saves / name(n), std::ios::binary);
        std::string got{std::istreambuf_iterator<char>(f), {}};
        (got == save_body(upload_size, fill(n)) ? whole : broken)++;
    }
    auto use = zq::test::process_use(static_cast<pid_t>(pid));
    std::printf("%d uploads of 8 MiB at once: %d answered 204, %d otherwise or not at all, in %.1f s\n", count, ok,
                other, secs);
    std::printf("saves folder: %d files whole, %d missing or damaged\n", whole, broken);
    std::printf("server peak: resident %ld kB sampled, %ld kB by the system's count; threads %ld\n", peak_rss,
                use ? use->peak_resident_kb : -1, peak_threads);
    return ok == count && broken == 0 ? 0 : 1;
}

// count uploads that each send 7 MiB of 8 and stop; then times new requests.
int stalled_uploads(int count, int pid) {
    std::vector<int> held;
    const std::string body = save_body(upload_size, 's');
    std::vector<std::size_t> sent;
    std::vector<std::string> outs;
    for (int i = 0; i < count; ++i) {
        int fd = connect_one();
        if (fd < 0) return 1;
        held.push_back(fd);
        outs.push_back(upload_head("S" + std::to_string(i % upload_names) + ".x", upload_size) +
                       body.substr(0, 7 * 1024 * 1024));
        sent.push_back(0);
    }
    // Send until every upload has sent its 7 MiB or none has made progress
    // for 2 s (the server holds the rest back once its budget is full).
    auto progress = Clock::now();
    while (Clock::now() - progress < std::chrono::seconds(2)) {
        bool all = true;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (sent[i] == outs[i].size()) continue;
            all = false;
            ssize_t n = zq::sys::send(held[i], outs[i].data() + sent[i], outs[i].size() - sent[i], MSG_DONTWAIT);
            if (n > 0) sent[i] += static_cast<std::size_t>(n), progress = Clock::now();
        }
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::size_t total = 0;
    for (std::size_t n : sent) total += n;
    std::printf("%d stalled uploads sent %.1f MiB (7 MiB each would be %d MiB); server: %s\n", count,
                static_cast<double>(total) / (1024 * 1024), count * 7, server_use(pid).c_str());
    std::vector<double> get_ms, save_ms;
    const std::string small = save_body(200 * 1000, 'm');
    for (int i = 0; i < 20; ++i) {
        int fd = connect_one();
        if (fd < 0 || !send_all(fd, "GET /langs HTTP/1.1\r\nHo")) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto t = Clock::now();
        bool ok = send_all(fd, "st: localhost\r\n\r\n") && read_answer(fd);
        get_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        ::close(fd);
        if (!ok) std::fprintf(stderr, "the GET in two writes got no answer\n");
        t = Clock::now();
        fd = connect_one();
        ok = fd >= 0 && send_all(fd, upload_head("SMALL.x", small.size()) + small) && read_answer(fd);
        save_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (fd >= 0) ::close(fd);
        if (!ok) std::fprintf(stderr, "the small save got no answer\n");
    }
    for (auto* v : {&get_ms, &save_ms}) std::sort(v->begin(), v->end());
    std::printf("beside %d stalled uploads (20 tries, target 100 ms): GET with its head in two writes median %.1f ms, "
                "worst %.1f ms; 200 KB save median %.1f ms, worst %.1f ms\n",
                count, get_ms[get_ms.size() / 2], get_ms.back(), save_ms[save_ms.size() / 2], save_ms.back());
    close_all(held, pid);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 5 ? argv[4] : "";
    if (argc < 4 || argc > 6 || !(mode.empty() || mode == "noread" || (mode == "uploads" && argc == 6) ||
                                  (mode == "stalled-uploads" && argc == 5))) {
        std::fprintf(stderr, "usage: http_stall PORT CONNECTIONS SERVER_PID [noread [TARGET] | uploads SAVES_DIR | "
                             "stalled-uploads]\n");
        return 2;
    }
    const bool noread = mode == "noread";
    const std::string target = noread && argc == 6 ? argv[5] : "/big.bin";
    port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const int pid = std::atoi(argv[3]);
    zq::sys::raise_descriptor_limit();
    if (mode == "uploads") return uploads(count, pid, argv[5]);
    if (mode == "stalled-uploads") return stalled_uploads(count, pid);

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
    close_all(held, pid);
    return 0;
}
