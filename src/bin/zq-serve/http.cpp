/*
 * Serves one connection per serve() call with blocking reads and writes bounded by socket
 * time-outs. serve() reads a request line and then header lines through Conn's buffer, and
 * exchange() applies the body and method rules: /saves/ writes go to saves_write, while GET and
 * HEAD go to route, which answers through respond() or file(). Conn keeps a single receive buffer
 * shared by read_line and read_exact, so body bytes that arrived together with the head are taken
 * from it first. file() streams host files with sendfile or a reused small buffer, and reads files
 * inside mounted data sets through the installed file access.
 */
#include "http.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sendfile.h>
#include <sys/syscall.h>
#ifdef __linux__
#include <linux/openat2.h>
#endif
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <variant>

#include <fmt/format.h>

#include "conf.hpp"
#include "routes.hpp"
#include "saves.hpp"
#include "zq/io/io.hpp"
#include "zq/vfs/vfs.hpp"
#include "zq/text/text.hpp"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // SIGPIPE is ignored process-wide at start-up instead
#endif

namespace zq::serve {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
    return s;
}

// The const_cast is there only because iovec's field is not const; sendmsg only reads these bytes.
iovec piece(const void* p, std::size_t n) { return iovec{const_cast<void*>(p), n}; }

// Closes a host file on every path out of file().
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lexical rules shared by both guards: a non-empty relative path of plain
// names, without backslashes or NUL. "." pieces after the first are empty
// steps and harmless; a leading one is refused like a root.
bool plain_relative(std::string_view rel) {
    // Splits on every '/', so "a//b" has an empty part and "a/" ends with one, and both pass.
    // "./x" fails on its leading '.', "x/./y" passes and "x/../y" fails.
    if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
        return false;
    if (rel.front() == '/') return false;
    std::size_t i = 0;
    bool first = true;
    while (i <= rel.size()) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        if (part == "..") return false;
        if (part == "." && first) return false;
        if (!part.empty()) first = false;
        i = j + 1;
    }
    return true;
}

// Matches a prefix only on whole path components: root "/a" holds "/a" and "/a/b" but not "/ab",
// and root "/" holds every absolute path.
bool within(const std::string& inner, const std::string& root) {
    if (root == "/") return !inner.empty() && inner.front() == '/';
    return inner.size() >= root.size() && inner.compare(0, root.size(), root) == 0 &&
           (inner.size() == root.size() || inner[root.size()] == '/');
}

}  // namespace

// ---- Connection ------------------------------------------------------------

Conn::Conn(int fd) : fd_(fd) {}
Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

// Allocated on the first small-file answer and kept for the connection's life, so a keep-alive
// visit reuses one buffer of small_file bytes.
std::uint8_t* Conn::small_buffer() {
    if (!small_) small_.reset(new std::uint8_t[small_file]);
    return small_.get();
}

// eof only for a clean end before any byte of a line. An end in the middle of a line, a receive
// error or time-out, or a line longer than max_line (its '\n' counted) gives closed. The line
// keeps its line ending.
Conn::Line Conn::read_line(std::string& line) {
    line.clear();
    for (;;) {
        if (pos_ == end_) {
            ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return n == 0 && line.empty() ? Line::eof : Line::closed;
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const char* start = buf_ + pos_;
        const void* lf = std::memchr(start, '\n', end_ - pos_);
        // Takes bytes up to and including the first '\n' in the buffer, or all of them and
        // receives more; bytes after the '\n' stay in buf_ for the next line or for read_exact.
        std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : end_ - pos_;
        if (line.size() + take > max_line) return Line::closed;
        line.append(start, take);
        pos_ += take;
        if (lf) return Line::ok;
    }
}

// Takes what read_line left buffered first and then receives straight into out: n = 100 with 30
// bytes buffered copies 30 and receives the other 70. A peer that closes early gives
// unexpected_eof.
Result<void> Conn::read_exact(std::size_t n, std::vector<std::uint8_t>& out) {
    out.resize(n);
    std::size_t have = std::min(n, end_ - pos_);
    if (have) std::memcpy(out.data(), buf_ + pos_, have);  // an empty body has no storage
    pos_ += have;
    while (have < n) {
        ssize_t r = ::recv(fd_, out.data() + have, n - have, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(last_os_error());
        if (r == 0) return fail(ErrorKind::unexpected_eof, "the body ended early");
        have += static_cast<std::size_t>(r);
    }
    return {};
}

// Works on a local copy of at most four pieces and drops the bytes already sent from it, so the
// caller's array is left as it was. more sets MSG_MORE where it is defined, so a head can wait for
// the body that follows it.
Result<void> Conn::write(const iovec* pieces, int count, bool more) {
    iovec local[4];
    if (count > 4) return fail(ErrorKind::invalid_input, "too many pieces");
    std::copy(pieces, pieces + count, local);
    iovec* at = local;
    int flags = MSG_NOSIGNAL;
#ifdef MSG_MORE
    if (more) flags |= MSG_MORE;
#else
    (void)more;
#endif
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = at;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
        ssize_t n = ::sendmsg(fd_, &msg, flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        auto left = static_cast<std::size_t>(n);
        // Pieces of 10 and 50 bytes with n = 25: the first is passed over (left = 15), and the
        // second resumes 15 bytes in with 35 still to send.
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

// Returns the bytes actually sent, fewer than length when the file ends early; callers compare the
// two and treat a shortfall as a short body.
Result<std::uint64_t> Conn::send_file(int fd, std::uint64_t offset, std::uint64_t length) {
    std::uint64_t sent = 0;
#if defined(__linux__)
    off_t off = static_cast<off_t>(offset);
    while (sent < length) {
        // One call moves at most about 2 GiB; larger ranges take several.
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, 1u << 30));
        // sendfile moves off forward itself, so the next call continues where this one stopped.
        ssize_t n = ::sendfile(fd_, fd, &off, ask);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;  // the file ends before the range does
        sent += static_cast<std::uint64_t>(n);
    }
#else
    // Without sendfile, pread pieces of data_piece bytes are written one after another.
    std::vector<std::uint8_t> buf(data_piece);
    while (sent < length) {
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, buf.size()));
        ssize_t n = ::pread(fd, buf.data(), ask, static_cast<off_t>(offset + sent));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        iovec p = piece(buf.data(), static_cast<std::size_t>(n));
        if (auto w = write(&p, 1); !w) return fail(w.error());
        sent += static_cast<std::uint64_t>(n);
    }
#endif
    return sent;
}

// ---- Responses -------------------------------------------------------------

Result<void> respond(Conn& conn, std::string_view status, std::string_view type, std::string_view body,
                     bool head, const Header* extra) {
    // The head and the body go out in one gather write; for HEAD or an empty body only the head is
    // sent, with Content-Length still giving the body's size.
    fmt::memory_buffer h;
    fmt::format_to(std::back_inserter(h),
                   "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n",
                   status, type, body.size());
    if (extra) fmt::format_to(std::back_inserter(h), "{}: {}\r\n", extra->name, extra->value);
    h.append(std::string_view("\r\n"));
    iovec pieces[2] = {piece(h.data(), h.size()), piece(body.data(), body.size())};
    return conn.write(pieces, head || body.empty() ? 1 : 2);
}

namespace {

Result<void> not_found(Conn& conn, bool head) {
    return respond(conn, "404 Not Found", "text/plain", "not found\n", head);
}

// The body ended before the length the head announced; the client would
// wait for the missing bytes or read them from the next response, so the
// connection is closed instead of reused.
Result<void> short_body() { return fail(ErrorKind::unexpected_eof, "the file ended before its announced length"); }

}  // namespace

Result<void> file(Conn& conn, const Path& path, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control) {
    // A game file that a host folder of the data set holds is a host file:
    // it is streamed like one, straight from the page cache. Files inside
    // images and archives are read through the installed file access.
    Path host_path = path;
    bool in_data = false;
    if (auto found = vfs::find(path)) {
        auto hit = found->first->file(found->second);
        if (hit && std::holds_alternative<vfs::Hit::HostFile>(hit->kind))
            host_path = std::get<vfs::Hit::HostFile>(hit->kind).path;
        else
            in_data = true;
    }
    std::uint64_t size = 0;
    Fd host{-1};
    if (in_data) {
        auto s = io::fs().size(path);
        if (!s) return not_found(conn, head);
        size = *s;
    } else {
        // Retried while interrupted by a signal.
        do host.fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
        while (host.fd < 0 && errno == EINTR);
        if (host.fd < 0) return not_found(conn, head);
        struct stat st{};
        if (::fstat(host.fd, &st) != 0) return fail(last_os_error());
        size = static_cast<std::uint64_t>(st.st_size);
    }

    // With no range the whole file is sent: size 10 gives bytes 0-9. An empty file gets {0, 0} but
    // length 0, so only its head goes out.
    ByteRange r{0, size ? size - 1 : 0};
    std::uint64_t length = size;
    if (range) {
        auto parsed = parse_range(*range, size);
        if (!parsed) {
            fmt::memory_buffer v;
            fmt::format_to(std::back_inserter(v), "bytes */{}", size);
            Header cr{"Content-Range", std::string_view(v.data(), v.size())};
            return respond(conn, "416 Range Not Satisfiable", "text/plain", "", head, &cr);
        }
        r = *parsed;
        // The end is inclusive: a range of 0-499 is 500 bytes.
        length = r.end - r.start + 1;
    }

    fmt::memory_buffer h;
    fmt::format_to(std::back_inserter(h),
                   "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
                   "X-Content-Type-Options: nosniff\r\n",
                   range ? "206 Partial Content" : "200 OK", content_type(path), length);
    if (range) fmt::format_to(std::back_inserter(h), "Content-Range: bytes {}-{}/{}\r\n", r.start, r.end, size);
    fmt::format_to(std::back_inserter(h), "Cache-Control: {}\r\n\r\n", cache_control);
    iovec head_piece = piece(h.data(), h.size());

    // An empty file cannot come with a range, because parse_range refuses size 0.
    if (head || length == 0) return conn.write(&head_piece, 1);

    if (!in_data) {
        // A small host file takes one pread into the connection's buffer and a single write of
        // head and body together.
        if (length <= small_file) {
            std::uint8_t* buf = conn.small_buffer();
            std::size_t got = 0;
            while (got < length) {
                ssize_t n = ::pread(host.fd, buf + got, static_cast<std::size_t>(length) - got,
                                    static_cast<off_t>(r.start + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(last_os_error());
                // The file shrank after fstat: what was read still goes out, and the connection is
                // then dropped as a short body.
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            iovec pieces[2] = {head_piece, piece(buf, got)};
            if (auto w = conn.write(pieces, 2); !w) return w;
            return got == length ? Result<void>{} : short_body();
        }
        // more lets the head share a packet with the start of the file.
        if (auto w = conn.write(&head_piece, 1, true); !w) return w;
        auto sent = conn.send_file(host.fd, r.start, length);
        if (!sent) return fail(sent.error());
        return *sent == length ? Result<void>{} : short_body();
    }

    if (auto w = conn.write(&head_piece, 1, true); !w) return w;
    // The buffer is no larger than the range, capped at data_piece, and is reused for every read.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, data_piece)));
    std::uint64_t pos = r.start, left = length;
    while (left > 0) {
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        auto n = io::fs().read_at(path, pos, std::span(buf.data(), ask));
        if (!n) return fail(n.error());
        if (*n == 0) return short_body();
        iovec p = piece(buf.data(), *n);
        if (auto w = conn.write(&p, 1); !w) return w;
        pos += *n;
        left -= *n;
    }
    return {};
}

// ---- Request loop ----------------------------------------------------------

void Request::reset() {
    method.clear();
    target.clear();
    version.clear();
    close_after = false;
    host.reset();
    range.reset();
    origin.reset();
    content_length.reset();
    chunked = false;
}

// Splits the line into at most three words separated by white space; missing words stay empty and
// anything after the third is ignored. Only an exact "HTTP/1.0" makes the connection close after
// the answer.
void parse_request_line(std::string_view line, Request& req) {
    std::string* words[3] = {&req.method, &req.target, &req.version};
    std::size_t i = 0;
    for (std::string* w : words) {
        while (i < line.size() && is_ws(line[i])) ++i;
        std::size_t j = i;
        while (j < line.size() && !is_ws(line[j])) ++j;
        w->assign(line.substr(i, j - i));
        i = j;
    }
    if (req.version == "HTTP/1.0") req.close_after = true;
}

// Returns false at the blank line that ends the head; a line without a colon or with an empty name
// is skipped. For a repeated header the last value wins, and Connection counts only when its whole
// value is "close".
bool parse_header_line(std::string_view line, Request& req) {
    line = trim_end(line);
    if (line.empty()) return false;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name.empty()) return true;
    if (iequals(name, "connection")) {
        if (iequals(value, "close")) req.close_after = true;
    } else if (iequals(name, "host")) {
        req.host.emplace(value);
    } else if (iequals(name, "range")) {
        req.range.emplace(value);
    } else if (iequals(name, "origin")) {
        req.origin.emplace(value);
    } else if (iequals(name, "content-length")) {
        // A malformed or overflowing value is kept as UINT64_MAX rather than dropped, so a PUT
        // that sends one is weighed against max_upload instead of being answered 411.
        req.content_length = parse_decimal(value).value_or(UINT64_MAX);
    } else if (iequals(name, "transfer-encoding")) {
        // Any Transfer-Encoding value marks the request chunked, and exchange() refuses it with
        // 411.
        req.chunked = true;
    }
    return true;
}

namespace {

// What the request loop does after a response.
enum class Next { keep, close };

// Answers of the body and method rules, which go out with their body even to
// HEAD and without any extra header.
Result<Next> reject(Conn& conn, std::string_view status, std::string_view body, Next next) {
    if (auto w = respond(conn, status, "text/plain", body, false); !w) return fail(w.error());
    return next;
}

bool same_origin(const Request& req) {
    if (!req.origin) return true;
    if (!req.host) return false;
    std::string_view o = *req.origin;
    for (std::string_view scheme : {"http://", "https://"})
        if (o.size() == scheme.size() + req.host->size() && o.starts_with(scheme) &&
            o.substr(scheme.size()) == *req.host)
            return true;
    return false;
}

Result<Next> exchange(Conn& conn, const Conf& conf, const Request& req, std::vector<std::uint8_t>& body) {
    // A chunked body is never read, so the connection closes; bytes left in the stream would
    // otherwise be read as the next request.
    if (req.chunked) return reject(conn, "411 Length Required", "Content-Length required\n", Next::close);

    const bool get = req.method == "GET" || req.method == "HEAD";
    const char* allowed = "GET, HEAD";
    if (std::string_view(req.target).starts_with("/saves/")) {
        allowed = "GET, HEAD, PUT, DELETE";
        bool write = false;
        if (req.method == "DELETE") {
            // A DELETE is answered without reading a body, so one that announces a body closes the
            // connection instead.
            if (req.has_body()) return reject(conn, "413 Content Too Large", "too large\n", Next::close);
            body.clear();
            write = true;
        } else if (req.method == "PUT") {
            if (!req.content_length)
                return reject(conn, "411 Length Required", "Content-Length required\n", Next::close);
            // Refused before any byte of the body is read, which is why the connection closes.
            if (*req.content_length > max_upload)
                return reject(conn, "413 Content Too Large", "too large\n", Next::close);
            if (auto r = conn.read_exact(static_cast<std::size_t>(*req.content_length), body); !r)
                return fail(r.error());
            write = true;
        } else if (req.has_body()) {
            return reject(conn, "405 Method Not Allowed", "no request bodies here\n", Next::close);
        }
        if (write) {
            // Answers to save writes are never cached.
            static constexpr Header no_store{"Cache-Control", "no-store"};
            Result<void> w;
            // A write from a page of another origin is refused, but its body has already been
            // read, so the connection can stay open.
            if (!same_origin(req)) {
                w = respond(conn, "403 Forbidden", "text/plain", "another origin\n", false, &no_store);
            } else {
                auto [status, text] = saves_write(conf, req.target, req.method, body);
                w = respond(conn, status, "text/plain", text, false, &no_store);
            }
            if (!w) return fail(w.error());
            return Next::keep;
        }
    } else if (req.has_body()) {
        return reject(conn, "405 Method Not Allowed", "no request bodies here\n", Next::close);
    }

    if (get) {
        std::string_view target = req.target;
        // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of
        // the path.
        target = target.substr(0, target.find_first_of("?#"));
        auto decoded = percent_decode(target);
        // A malformed escape or a path that is not UTF-8 is answered 404, as a missing file would
        // be.
        Result<void> w = decoded ? route(conn, conf, *decoded, req.range, req.head())
                                 : not_found(conn, req.head());
        if (!w) return fail(w.error());
        return Next::keep;
    }
    // Any other method gets 405 with Allow naming what this target accepts; no body was announced,
    // so the connection stays open.
    Header allow{"Allow", allowed};
    if (auto w = respond(conn, "405 Method Not Allowed", "text/plain", "method not allowed\n", false, &allow); !w)
        return fail(w.error());
    return Next::keep;
}

}  // namespace

Result<void> serve(int fd, const Conf& conf) {
    Conn conn(fd);
    // TCP_NODELAY sends heads and small answers at once. The receive and send time-outs turn a
    // stalled peer into a failed recv or sendmsg, which ends the connection.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{io_timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    Request req;
    std::string line;
    std::vector<std::uint8_t> body;
    for (;;) {
        req.reset();
        // A request line that is cut off, too long or not valid UTF-8 ends the connection without
        // an answer.
        if (conn.read_line(line) != Conn::Line::ok || !valid_utf8(line)) return {};
        parse_request_line(line, req);
        for (std::size_t count = 0;; ++count) {
            // The lines after the request line, the blank one included, may number at most
            // max_header_lines; a longer head closes the connection unanswered.
            if (count == max_header_lines) return {};
            if (conn.read_line(line) != Conn::Line::ok || !valid_utf8(line)) return {};
            if (!parse_header_line(line, req)) break;
        }
        auto next = exchange(conn, conf, req, body);
        if (!next) return fail(next.error());
        if (*next == Next::close || req.close_after) return {};
        // An upload's memory is not kept for the rest of a keep-alive visit.
        if (body.capacity() > small_file) std::vector<std::uint8_t>().swap(body);
    }
}

// ---- Pure pieces -----------------------------------------------------------

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // Digits only, with no sign or spaces. "18446744073709551615" gives UINT64_MAX, and any larger
    // value gives none.
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Takes a single range. On a 1000-byte file "bytes=0-99" gives 0-99, "bytes=500-" gives 500-999,
// "bytes=-100" gives 900-999, "bytes=-5000" gives the whole file, and an end past the file is cut
// to 999. A list, an empty file, a start at or past the end, an end before the start, or
// "bytes=-0" gives none.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
    value = trim(value);
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = value.substr(0, dash), last = value.substr(dash + 1);
    if (last.find(',') != std::string_view::npos || size == 0) return std::nullopt;
    first = trim(first);
    last = trim(last);
    ByteRange r;
    if (!first.empty()) {
        auto s = parse_decimal(first);
        if (!s) return std::nullopt;
        r.start = *s;
        if (last.empty()) {
            r.end = size - 1;
        } else {
            auto e = parse_decimal(last);
            if (!e) return std::nullopt;
            r.end = std::min(*e, size - 1);
        }
    } else {
        auto n = parse_decimal(last);
        if (!n) return std::nullopt;
        r.start = *n >= size ? 0 : size - *n;
        r.end = size - 1;
    }
    if (r.start >= size || r.end < r.start) return std::nullopt;
    return r;
}

// Lead bytes C0, C1 and F5 to FF are refused at once; every other multi-byte sequence is decoded
// and then checked.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Decoded bytes are checked as UTF-8 as a whole: "%C3%A9" passes, "%C3" on its own fails, and a
// '%' followed by fewer than two characters fails.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (!valid_utf8(out)) return std::nullopt;
    return out;
}

// Only the extension of the final name counts, with letter case ignored and at most four
// characters: "App.JS" is JavaScript, while ".js" on its own is a hidden file's name with no
// extension and gets application/octet-stream.
std::string_view content_type(const Path& path) {
    std::string_view name = path.native();
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden file's name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 4) return "application/octet-stream";
    // Five bytes hold up to four lowered characters.
    char e[5] = {};
    for (std::size_t i = 0; i < ext.size(); ++i)
        e[i] = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    std::string_view lower(e, ext.size());
    auto is = [&](std::string_view x) { return lower == x; };
    if (is("js")) return "text/javascript; charset=utf-8";
    if (is("css")) return "text/css; charset=utf-8";
    if (is("html")) return "text/html; charset=utf-8";
    if (is("json")) return "application/json";
    if (is("wasm")) return "application/wasm";
    if (is("ttf")) return "font/ttf";
    if (is("otf")) return "font/otf";
    return "application/octet-stream";
}

Result<Path> canonical_path(const Path& path) {
    // realpath allocates the result; it is copied into a Path and then freed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(last_os_error());
    Path out(resolved);
    std::free(resolved);
    return out;
}

namespace {

// An absolute path with no empty, "." or ".." parts and no trailing "/".
bool lexically_normal_absolute(std::string_view p) {
    // "/" and "/a/b" pass; "/a//b", "/a/./b" and "/a/" fail.
    if (p.empty() || p.front() != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    for (std::size_t i = 1; i <= p.size();) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view part = p.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

enum class Quick { file, none, unknown };

// The common case answered with one path walk in the kernel instead of a
// readlink per component: when root is already in canonical form and no
// part of root/rel is a symbolic link, the joined path is its own canonical
// form and lies inside root by construction. Anything else (a link on the
// way, a kernel without openat2) is left to the full canonical comparison.
Quick confined_quick(const Path& root, std::string_view rel, Path& out) {
#if defined(__linux__) && defined(SYS_openat2)
    // A root that is not already in canonical form cannot be vouched for by this walk, so the full
    // comparison decides.
    if (!lexically_normal_absolute(root.native())) return Quick::unknown;
    std::string joined = root.native();
    for (std::size_t i = 0; i <= rel.size();) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        // Empty and "." parts are dropped: root "/g" with "a//./b" joins to "/g/a/b".
        if (!part.empty() && part != ".") {
            if (joined.back() != '/') joined += '/';
            joined += part;
        }
        i = j + 1;
    }
    open_how how{};
    // O_PATH opens without reading, so a FIFO or an unreadable file cannot
    // block or fail here; the status check below decides.
    how.flags = O_PATH | O_CLOEXEC;
    // No link anywhere on the path, root included, may be followed; a link makes the open fail,
    // and that leads to the full comparison.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, joined.c_str(), &how, sizeof how));
    // Only ENOENT and ENOTDIR settle that nothing is there; any other error, such as a link or a
    // kernel without openat2, goes the long way.
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Quick::none : Quick::unknown;
    struct stat st{};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    // A folder, FIFO or device is nothing to serve and gets none without taking the long way.
    if (!regular) return Quick::none;
    out = std::move(joined);
    return Quick::file;
#else
    (void)root, (void)rel, (void)out;
    return Quick::unknown;
#endif
}

}  // namespace

// Checks the lexical rules first and then tries the quick walk. Only when that walk cannot decide
// are root and root/rel both resolved with realpath and compared by component, so a link is
// followed only when its target stays inside root; the final stat refuses anything but a regular
// file.
std::optional<Path> confined(const Path& root, std::string_view rel) {
    if (!plain_relative(rel)) return std::nullopt;
    Path quick;
    switch (confined_quick(root, rel, quick)) {
        case Quick::file: return quick;
        case Quick::none: return std::nullopt;
        case Quick::unknown: break;
    }
    auto croot = canonical_path(root);
    if (!croot) return std::nullopt;
    auto full = canonical_path(root / Path(rel));
    if (!full) return std::nullopt;
    if (!within(full->native(), croot->native())) return std::nullopt;
    struct stat st{};
    if (::stat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return *full;
}

std::optional<Path> confined_game(const Path& root, std::string_view rel) {
    // A path component that is_junk_dir names hides the whole path, whether it lies on the host or
    // in a data set.
    for (std::size_t i = 0; i <= rel.size();) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        if (vfs::is_junk_dir(rel.substr(i, j - i))) return std::nullopt;
        i = j + 1;
    }
    // A root outside every mounted data set goes through the host guard.
    if (!mounted(root)) return confined(root, rel);
    // Inside a data set the lexical rules alone keep the path inside: its
    // layers resolve game paths themselves and have no links to follow.
    if (!plain_relative(rel)) return std::nullopt;
    Path joined = root / Path(rel);
    // The data set's own lookup decides whether the joined path is a file.
    if (!io::is_file(joined)) return std::nullopt;
    return joined;
}

bool mounted(const Path& path) { return vfs::find(path).has_value(); }

}  // namespace zq::serve
