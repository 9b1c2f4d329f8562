// The floor a repeated conversion run is measured against: every file read
// whole (as the run reads each movie) and hashed with FNV-1a 64, nothing
// else. Prints the seconds spent reading and hashing, and the bytes.
//   fnv_floor FILE...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "zq/hash/fnv.hpp"

int main(int argc, char** argv) {
    using Clock = std::chrono::steady_clock;
    double read_s = 0, hash_s = 0;
    std::uint64_t total = 0, mix = 0;
    std::vector<std::uint8_t> buf(1 << 20);
    for (int i = 1; i < argc; ++i) {
        int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror(argv[i]);
            return 2;
        }
        zq::hash::Fnv64 h;
        for (;;) {
            auto t0 = Clock::now();
            ssize_t n = ::read(fd, buf.data(), buf.size());
            auto t1 = Clock::now();
            read_s += std::chrono::duration<double>(t1 - t0).count();
            if (n <= 0) break;
            h.update(std::span(buf.data(), static_cast<std::size_t>(n)));
            hash_s += std::chrono::duration<double>(Clock::now() - t1).count();
            total += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
        mix ^= h.value();
    }
    std::printf("read %.3f s  hash %.3f s  bytes %llu  (%016llx)\n", read_s, hash_s,
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(mix));
    return 0;
}
