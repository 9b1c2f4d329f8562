#include "conn.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "zq/sys/sys.hpp"

namespace zq::serve {
namespace {

// Bytes taken from the socket per receive; what a request really holds is
// then copied into the connection's own input, so a connection that waits
// keeps only what it was sent.
constexpr std::size_t receive_piece = 64 * 1024;

}  // namespace

Conn::Conn(int fd) : fd_(fd) {}
Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

void Conn::consume(std::size_t n) {
    pos_ += std::min(n, in_.size() - pos_);
    if (pos_ == in_.size()) {
        // An upload's memory is not kept for the rest of a keep-alive visit.
        if (in_.capacity() > receive_piece) std::string().swap(in_);
        in_.clear();
        pos_ = 0;
    }
}

void Conn::trim() {
    if (pos_ == in_.size()) {
        std::string().swap(in_);
        pos_ = 0;
    } else if (pos_ > 0) {
        in_.erase(0, pos_);
        pos_ = 0;
        in_.shrink_to_fit();
    }
}

std::uint8_t* Conn::small_buffer() {
    if (!small_) small_.reset(new std::uint8_t[small_file]);
    return small_.get();
}

Conn::Got Conn::receive(int wait_ms) {
    if (wait_ms >= 0) {
        pollfd p{fd_, POLLIN, 0};
        int r;
        do r = ::poll(&p, 1, wait_ms);
        while (r < 0 && errno == EINTR);
        if (r < 0) return Got::error;
        if (r == 0) return Got::nothing;
    }
    thread_local std::vector<char> scratch(receive_piece);
    for (;;) {
        ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Got::nothing : Got::error;
        if (n == 0) return Got::eof;
        if (pos_ > 0 && pos_ == in_.size()) {
            in_.clear();
            pos_ = 0;
        }
        in_.append(scratch.data(), static_cast<std::size_t>(n));
        return Got::bytes;
    }
}

Result<void> Conn::write(const iovec* pieces, int count, bool more) {
    iovec local[4];
    if (count > 4) return fail(ErrorKind::invalid_input, "too many pieces");
    std::copy(pieces, pieces + count, local);
    iovec* at = local;
    int flags = 0;
#ifdef MSG_MORE
    if (more) flags |= MSG_MORE;
#else
    (void)more;
#endif
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
        ssize_t n = sys::sendmsg(fd_, &msg, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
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
    return {};
}

Result<std::uint64_t> Conn::send_file(int fd, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t sent = 0;
    while (sent < length) {
        auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, SIZE_MAX));
        ssize_t n = sys::sendfile(fd_, fd, offset + sent, ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;  // the file ends before the range does
        sent += static_cast<std::uint64_t>(n);
    }
    return sent;
}

}  // namespace zq::serve
