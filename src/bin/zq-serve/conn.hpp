#pragma once
// One accepted connection's socket: what has been received and not yet
// consumed, and what an answer still has to send.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zq/error.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {

// Host files up to this size are read into memory and sent together with the
// head in one write; larger ones go to the socket straight from the kernel's
// page cache, without passing through this process (their first bytes are
// read too, but only to learn that the file can be read before the head
// promises its bytes).
inline constexpr std::size_t small_file = 16 * 1024;
// Bytes taken from the socket per receive; what a request really holds is
// then copied into the connection's own input, so a connection that waits
// keeps only what it was sent.
inline constexpr std::size_t receive_piece = 64 * 1024;

// The rest of a body that a connection sends once its socket takes more
// bytes: an open host file (owned) or a file of the game data, from offset.
// name is the file's path, for the line that reports a failed read.
struct BodyRest {
    int file = -1;
    std::optional<vfs::Hit> hit;
    std::uint64_t offset = 0, left = 0;
    std::string name;
};

// A connection's name for as long as the process runs; unlike its
// descriptor number, never given to another connection.
using ConnId = std::uint64_t;

class Conn {
public:
    explicit Conn(int fd);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    int fd() const { return fd_; }
    ConnId id() const { return id_; }

    // Received bytes not yet consumed.
    std::string_view input() const { return std::string_view(in_).substr(pos_); }
    // Drops the first n bytes of input().
    void consume(std::size_t n);
    // Makes room for input() to grow to n bytes without moving, so that a
    // body whose length is known arrives in memory of its size, not in one
    // that doubles as it fills.
    void expect_input(std::size_t n) { in_.reserve(pos_ + n); }
    // Gives back the memory of an empty input and of spent output, for a
    // connection that waits.
    void trim();

    enum class Got { bytes, nothing, eof, error };
    // Appends what the socket holds to the input. wait_ms < 0: take only
    // what has arrived; otherwise wait up to that long for the first byte.
    // nothing: no byte arrived (in time).
    Got receive(int wait_ms);

    // Writes the pieces after whatever is still waiting to go out. The
    // socket does not block: what it does not take now is kept and sent by
    // flush(). body_follows: send_rest() comes next at once, so a
    // short head may wait to leave in one packet with the body's first bytes
    // (the client then wakes once for both).
    Result<void> write(const iovec* pieces, int count, bool body_follows = false);
    // Sends the rest of a body after everything written so far, as far as
    // the socket takes it now; flush() sends the remainder.
    Result<void> send_rest(BodyRest rest);
    // Writes the pieces, whose last piece_bytes are the body's bytes of the
    // game data file of rest read just before rest.offset, then the rest of
    // the body. Bytes of a game data file are never kept in the output: what
    // of them the socket does not take is read again when it takes more, so
    // a client that stops reading holds no piece of a file in this
    // process's memory.
    Result<void> write_with_body(const iovec* pieces, int count, std::size_t piece_bytes, BodyRest rest);
    // Sends what is waiting, as far as the socket takes it. An error means
    // the connection must close; a failed read of the body's file has then
    // been reported on standard error.
    Result<void> flush();
    // Waits up to wait_ms for the socket to take more bytes; false when it
    // does not in time.
    bool writable(int wait_ms) const;
    // Whether the peer has gone: the connection was reset or hung up, so
    // nothing more can be sent on it.
    bool gone() const;
    // Whether an answer still has bytes to send.
    bool sending() const { return out_pos_ < out_.size() || rest_.left > 0; }
    // When the peer last took a byte of an answer (or the answer began).
    std::chrono::steady_clock::time_point last_sent() const { return last_sent_; }

    // The Connection header of the answer being written, empty for none:
    // "keep-alive" to an HTTP/1.0 client that keeps the connection, "close"
    // when it closes after the answer. Set for each request.
    void set_connection_header(std::string_view value) { connection_header_ = value; }
    std::string_view connection_header() const { return connection_header_; }

    // Scratch space for small file bodies, allocated on first use.
    std::uint8_t* small_buffer();


private:
    enum class Step { sent, blocked };
    // Sends the pieces as far as the socket takes them; what it does not
    // take is kept in the output, except for the last *droppable bytes
    // (bytes of a file that can be read again): of those, *droppable is
    // then how many were not sent.
    Result<Step> send_pieces(iovec* at, int count, int flags, std::size_t* droppable = nullptr);
    Result<Step> send_out();
    Result<Step> send_body();
    Result<Step> send_piece_of_data();
    Result<Step> send_piece_of_file();
    void keep(const iovec* at, int count);

    int fd_;
    ConnId id_;
    std::string_view connection_header_;  // always a string literal
    std::string in_;
    std::size_t pos_ = 0;
    std::string out_;  // bytes written but not yet taken by the socket
    std::size_t out_pos_ = 0;
    BodyRest rest_;
    std::chrono::steady_clock::time_point last_sent_;
    std::unique_ptr<std::uint8_t[]> small_;
};

// Memory for one piece of a game data file (data_piece bytes), held only
// while the piece is read and sent. A few are kept for the next pieces; the
// others go back to the system at once, so that memory follows the pieces
// being sent now, not the threads that ever sent one.
class PieceBuffer {
public:
    PieceBuffer();
    ~PieceBuffer();
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    // Empty when no memory could be had.
    std::span<std::uint8_t> bytes() const { return bytes_; }

private:
    std::span<std::uint8_t> bytes_;
};

inline iovec piece(const void* p, std::size_t n) { return iovec{const_cast<void*>(p), n}; }

// The line on standard error for a file whose read failed while it was being
// answered: "zq-serve: {name}: {reason}".
void report_read_failure(std::string_view name, std::string_view reason);

// The process ran short of descriptors or memory (reason: the system's
// words): one line on standard error, "zq-serve: out of descriptors or
// memory ({reason}): answering 503 and closing idle connections", at most
// once every few seconds however often it happens; and the relief in force
// runs (the watcher closes its longest-idle keep-alive connections).
void report_shortage(std::string_view reason);
// Sets what report_shortage runs for relief (once, at start).
void on_shortage(std::function<void()> relief);

}  // namespace zq::serve
