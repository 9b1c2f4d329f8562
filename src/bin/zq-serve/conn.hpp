#pragma once
// One accepted connection's socket: what has been received and not yet
// consumed, and writes that go out whole.

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zq/error.hpp"

namespace zq::serve {

// Host files up to this size are read into memory and sent together with the
// head in one write; larger ones go to the socket straight from the kernel's
// page cache, without passing through this process.
inline constexpr std::size_t small_file = 16 * 1024;
// A peer that accepts no bytes for this long is given up, which frees the
// thread writing to it.
inline constexpr int send_timeout_seconds = 60;

class Conn {
public:
    explicit Conn(int fd);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd() const { return fd_; }

    // Received bytes not yet consumed.
    std::string_view input() const { return std::string_view(in_).substr(pos_); }
    // Drops the first n bytes of input().
    void consume(std::size_t n);
    // Gives back the memory of an empty input, for a connection that waits.
    void trim();

    enum class Got { bytes, nothing, eof, error };
    // Appends what the socket holds to the input. wait_ms < 0: take only
    // what has arrived; otherwise wait up to that long for the first byte.
    // nothing: no byte arrived (in time).
    Got receive(int wait_ms);

    // Writes every byte of the pieces. more: further bytes follow at once, so
    // the kernel may hold a short piece back to fill a packet.
    Result<void> write(const iovec* pieces, int count, bool more = false);
    // length bytes of the open file fd from offset; answers how many were
    // sent, fewer only when the file ends first.
    Result<std::uint64_t> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    // Scratch space for small file bodies, allocated on first use.
    std::uint8_t* small_buffer();

private:
    int fd_;
    std::string in_;
    std::size_t pos_ = 0;
    std::unique_ptr<std::uint8_t[]> small_;
};

inline iovec piece(const void* p, std::size_t n) { return iovec{const_cast<void*>(p), n}; }

}  // namespace zq::serve
