/*
 * Owns one client socket, buffering what is read from it and sending answers made of a head and an
 * optional body. A body is either a host file sent with sendfile or game data read piece by piece
 * into pooled mapped buffers. receive appends to in_, which consume advances and trim shrinks.
 * write and write_with_body send at once what the socket takes, keep the unsent head in out_ and
 * the rest of the body in rest_; flush later drains out_ before any body. Ids come from a
 * process-wide counter, and shortage lines are rate-limited under a shared mutex.
 */
#include "conn.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "respond.hpp"
#include "zq/limits.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

using Clock = std::chrono::steady_clock;

// Each id is the incremented value, so ids start at 1 and 0 stays free to mean none.
std::atomic<ConnId> next_id{0};

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace

void report_read_failure(std::string_view name, std::string_view reason) {
    fmt::print(stderr, "zq-serve: {}: {}\n", utf8_lossy(name), reason);
    std::fflush(stderr);
}

namespace {

// Lines about a shortage are kept this far apart; what happens between them
// is counted and told with the next line.
constexpr std::chrono::seconds shortage_quiet{5};
std::mutex shortage_mu;
// A zero time point means no line has been written yet, so the first shortage is always told.
Clock::time_point shortage_said{};
std::uint64_t shortage_unsaid = 0;
std::function<void()> shortage_relief;

}  // namespace

void on_shortage(std::function<void()> relief) {
    std::lock_guard lock(shortage_mu);
    shortage_relief = std::move(relief);
}

void report_shortage(std::string_view reason) {
    std::function<void()> relief;
    {
        std::lock_guard lock(shortage_mu);
        relief = shortage_relief;
        const auto now = Clock::now();
        // Within five seconds of the last line, a shortage is only counted; the count goes out
        // with the next line.
        if (shortage_said != Clock::time_point{} && now - shortage_said < shortage_quiet) {
            ++shortage_unsaid;
        } else {
            if (shortage_unsaid > 0)
                fmt::print(stderr, "zq-serve: out of descriptors or memory ({}): answering 503 and closing idle "
                                   "connections ({} more times since the last line)\n",
                           reason, shortage_unsaid);
            else
                fmt::print(stderr, "zq-serve: out of descriptors or memory ({}): answering 503 and closing idle "
                                   "connections\n",
                           reason);
            std::fflush(stderr);
            shortage_said = now;
            shortage_unsaid = 0;
        }
    }
    // Relief is copied under the lock and run after it is released, so it may call on_shortage or
    // report_shortage without blocking on shortage_mu, which is not recursive.
    if (relief) relief();
}

Conn::Conn(int fd) : fd_(fd), id_(next_id.fetch_add(1) + 1), last_sent_(Clock::now()) {}
Conn::~Conn() {
    // Any file of a body still being sent is closed first, then the socket; a negative descriptor
    // means none.
    if (rest_.file >= 0) ::close(rest_.file);
    if (fd_ >= 0) ::close(fd_);
}

void Conn::consume(std::size_t n) {
    // n is clamped to the unread bytes, so consuming too much only empties the buffer.
    pos_ += std::min(n, in_.size() - pos_);
    if (pos_ == in_.size()) {
        // An upload's memory is not kept for the rest of a keep-alive visit.
        if (in_.capacity() > receive_piece) std::string().swap(in_);
        in_.clear();
        pos_ = 0;
    }
}

void Conn::trim() {
    // Only idle memory is freed. Read bytes are erased and the rest shrunk. A sent head is freed,
    // and a partly sent one is copied down when its capacity exceeds twice the unsent part plus
    // 64.
    if (pos_ == in_.size()) {
        std::string().swap(in_);
        pos_ = 0;
    } else if (pos_ > 0) {
        in_.erase(0, pos_);
        pos_ = 0;
        in_.shrink_to_fit();
    }
    if (out_pos_ == out_.size()) {
        std::string().swap(out_);
        out_pos_ = 0;
    } else if (out_.capacity() > 2 * (out_.size() - out_pos_) + 64) {
        // Only the unsent part of a head is kept, in memory of its size.
        std::string(out_, out_pos_).swap(out_);
        out_pos_ = 0;
    }
    // small_ is made again by small_buffer when it is needed.
    small_.reset();
}

namespace {

// Piece buffers kept for reuse, and how many at most.
constexpr std::size_t pieces_kept = 4;
std::mutex pieces_mu;
std::vector<void*> pieces_free;

}  // namespace

PieceBuffer::PieceBuffer() {
    void* p = nullptr;
    {
        std::lock_guard lock(pieces_mu);
        // A pooled buffer is taken when one is free, otherwise one is mapped. If mapping fails,
        // bytes_ stays empty, and callers must check for that, as send_piece_of_data does.
        if (!pieces_free.empty()) {
            p = pieces_free.back();
            pieces_free.pop_back();
        }
    }
    if (!p) {
        // Mapped on its own, so that giving it back returns the memory to
        // the system instead of leaving it in the allocator's pools.
        p = ::mmap(nullptr, data_piece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
    }
    bytes_ = std::span(static_cast<std::uint8_t*>(p), data_piece);
}

PieceBuffer::~PieceBuffer() {
    if (bytes_.empty()) return;
    {
        std::lock_guard lock(pieces_mu);
        // At most pieces_kept buffers are pooled; any beyond that are unmapped.
        if (pieces_free.size() < pieces_kept) {
            pieces_free.push_back(bytes_.data());
            return;
        }
    }
    ::munmap(bytes_.data(), data_piece);
}

std::uint8_t* Conn::small_buffer() {
    // It is allocated on first use with small_file bytes and kept until trim frees it.
    if (!small_) small_.reset(new std::uint8_t[small_file]);
    return small_.get();
}

Conn::Got Conn::receive(int wait_ms) {
    // A negative wait_ms skips poll and takes only what is already there.
    if (wait_ms >= 0) {
        pollfd p{fd_, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, wait_ms);
        while (r < 0 && errno == EINTR);
        if (r < 0) return Got::error;
        if (r == 0) return Got::nothing;
    }
    // There is one scratch per thread and one recv per call, so a call brings at most
    // receive_piece bytes, which turn_bytes counts on.
    thread_local std::vector<char> scratch(receive_piece);
    for (;;) {
        ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return would_block() ? Got::nothing : Got::error;
        if (n == 0) return Got::eof;
        // When everything read was consumed, the buffer is emptied before the append, so it does
        // not grow across requests.
        if (pos_ > 0 && pos_ == in_.size()) {
            in_.clear();
            pos_ = 0;
        }
        in_.append(scratch.data(), static_cast<std::size_t>(n));
        return Got::bytes;
    }
}

bool Conn::writable(int wait_ms) const {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, wait_ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

bool Conn::gone() const {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    // The poll uses a zero wait and only probes; an error or hang-up on the socket means the peer
    // is gone.
    return r > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void Conn::keep(const iovec* at, int count) {
    // An out_ that is fully sent is cleared before new bytes are appended, so kept bytes always
    // follow what is still unsent.
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
    for (int i = 0; i < count; ++i) out_.append(static_cast<const char*>(at[i].iov_base), at[i].iov_len);
}

// Sends until all pieces are out or the socket would block, advancing the iovecs past what sendmsg
// took. droppable, when given, holds how many bytes at the end of the pieces can be read again
// rather than kept; on return it holds how many unsent bytes were dropped. Example: a 100-byte
// head and a 4096-byte piece with droppable 4096; if 1000 bytes go, 3196 are dropped and nothing
// is kept.
Result<Conn::Step> Conn::send_pieces(iovec* at, int count, int flags, std::size_t* droppable) {
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
        ssize_t n = sys::sendmsg(fd_, &msg, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (would_block()) break;
            return fail(last_os_error());
        }
        if (n > 0) last_sent_ = Clock::now();
        auto left = static_cast<std::size_t>(n);
        while (count > 0 && left >= at->iov_len) {
            left -= at->iov_len;
            ++at;
            --count;
        }
        if (count > 0) {
            at->iov_base = static_cast<char*>(at->iov_base) + left;
            at->iov_len -= left;
        }
    }
    if (count == 0) {
        if (droppable) *droppable = 0;
        return Step::sent;
    }
    if (droppable) {
        // The unsent droppable bytes are the end of the last pieces.
        std::size_t drop = *droppable, dropped = 0;
        while (count > 0 && drop > 0) {
            iovec& last = at[count - 1];
            const std::size_t cut = std::min(drop, last.iov_len);
            last.iov_len -= cut;
            drop -= cut;
            dropped += cut;
            // When a piece is cut only partly, the loop stops, because what remains of it must be
            // kept.
            if (last.iov_len == 0) --count;
            else break;
        }
        *droppable = dropped;
    }
    keep(at, count);
    return Step::blocked;
}

Result<Conn::Step> Conn::send_out() {
    while (out_pos_ < out_.size()) {
        ssize_t n = sys::send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (would_block()) return Step::blocked;
            return fail(last_os_error());
        }
        out_pos_ += static_cast<std::size_t>(n);
        last_sent_ = Clock::now();
    }
    out_.clear();
    out_pos_ = 0;
    return Step::sent;
}

Result<Conn::Step> Conn::send_piece_of_data() {
    PieceBuffer held;
    std::span<std::uint8_t> buffer = held.bytes();
    if (buffer.empty()) return fail(os_error(ENOMEM));
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(rest_.left, buffer.size()));
    // At most one buffer's worth is read from the game data at the current offset.
    auto n = vfs::read_at(*rest_.hit, rest_.offset, buffer.first(ask));
    if (!n || *n == 0) {
        Error e = n ? Error{ErrorKind::unexpected_eof, "the file ended before its announced length"} : n.error();
        report_read_failure(rest_.name, e.text());
        return fail(std::move(e));
    }
    iovec p = piece(buffer.data(), *n);
    std::size_t unsent = *n;
    // The whole data piece is droppable: what does not go out is read again later, not kept in
    // out_.
    auto step = send_pieces(&p, 1, 0, &unsent);
    if (!step) return step;
    // Only sent bytes advance the body; for example, 4096 read with 3196 unsent moves it by 900.
    rest_.offset += *n - unsent;
    rest_.left -= *n - unsent;
    return step;
}

Result<Conn::Step> Conn::send_piece_of_file() {
    const std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(rest_.left, limits::kernel_call));
    ssize_t n = sys::sendfile(fd_, rest_.file, rest_.offset, ask);
    if (n < 0) {
        // An interruption counts as sent, so the loop in send_body simply tries again while bytes
        // are left.
        if (errno == EINTR) return Step::sent;
        if (would_block()) return Step::blocked;
        return fail(last_os_error());
    }
    if (n == 0) {
        // The file is shorter than the length the head announced.
        Error e{ErrorKind::unexpected_eof, "the file ended before its announced length"};
        report_read_failure(rest_.name, e.text());
        return fail(std::move(e));
    }
    rest_.offset += static_cast<std::uint64_t>(n);
    rest_.left -= static_cast<std::uint64_t>(n);
    last_sent_ = Clock::now();
    return Step::sent;
}

Result<Conn::Step> Conn::send_body() {
    while (rest_.left > 0) {
        auto step = rest_.hit ? send_piece_of_data() : send_piece_of_file();
        if (!step) {
            // After a failure nothing more of the body is sent; its file stays open until the next
            // send_rest or write_with_body, or the destructor.
            rest_.left = 0;
            return step;
        }
        if (*step == Step::blocked) return step;
    }
    // The file is closed and rest_ reset, so a new body can follow.
    if (rest_.file >= 0) ::close(rest_.file);
    rest_ = BodyRest{};
    return Step::sent;
}

Result<void> Conn::write(const iovec* pieces, int count, bool body_follows) {
    iovec local[4];
    if (count > 4) return fail(ErrorKind::invalid_input, "too many pieces");
    if (sending()) {
        // Bytes go out in order: behind what waits already.
        if (rest_.left > 0) return fail(ErrorKind::invalid_input, "a body is still being sent");
        keep(pieces, count);
        return {};
    }
    // The pieces are copied, so send_pieces may advance them without touching the caller's array.
    std::copy(pieces, pieces + count, local);
    auto step = send_pieces(local, count, body_follows ? sys::more_follows : 0);
    if (!step) return fail(step.error());
    return {};
}

Result<void> Conn::send_rest(BodyRest rest) {
    if (rest_.file >= 0) ::close(rest_.file);
    rest_ = std::move(rest);
    // While head bytes wait in out_, the body is left for flush, which sends it after them.
    if (out_pos_ < out_.size()) return {};  // follows once the output is sent
    auto step = send_body();
    if (!step) return fail(step.error());
    return {};
}

// The last piece holds piece_bytes bytes already read from rest; unread takes rest as advanced
// past them and moves back over what did not go.
Result<void> Conn::write_with_body(const iovec* pieces, int count, std::size_t piece_bytes, BodyRest rest) {
    iovec local[4];
    if (count > 4) return fail(ErrorKind::invalid_input, "too many pieces");
    if (rest_.left > 0) return fail(ErrorKind::invalid_input, "a body is still being sent");
    if (rest_.file >= 0) ::close(rest_.file);
    rest_ = std::move(rest);
    // The piece read goes back into what is left to send.
    auto unread = [&](std::size_t n) {
        rest_.offset -= n;
        rest_.left += n;
    };
    if (out_pos_ < out_.size()) {
        // Bytes go out in order: behind what waits already.
        keep(pieces, count - 1);
        unread(piece_bytes);
        return {};
    }
    std::copy(pieces, pieces + count, local);
    std::size_t unsent = piece_bytes;
    auto step = send_pieces(local, count, 0, &unsent);
    if (!step) {
        // A failed send ends the body, as in send_body.
        rest_.left = 0;
        return fail(step.error());
    }
    unread(unsent);
    if (*step == Step::blocked) return {};
    auto body = send_body();
    if (!body) return fail(body.error());
    return {};
}

Result<void> Conn::flush() {
    auto step = send_out();
    // The body goes only after out_ is fully sent, so bytes go out in order.
    if (step && *step == Step::sent && rest_.left > 0) step = send_body();
    if (!step) return fail(step.error());
    return {};
}

}  // namespace zq::serve
