#include "respond.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "conn.hpp"
#include "request.hpp"
#include "zq/io/io.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

// Closes a host file on every path out of file() that does not hand it on.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.release()) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Where a file's bytes come from: an open host file or what the game data's
// lookup found.
struct Source {
    Fd host{-1};
    const vfs::Hit* hit = nullptr;
    std::uint64_t size = 0;
};

Error ended_early() { return Error{ErrorKind::unexpected_eof, "the file ended before its announced length"}; }

// The file's source and size; none when a file of the game data is not
// there to serve. A host file was opened (once) by the guard.
std::optional<Source> open_source(GameFile& found) {
    Source src;
    if (found.hit) {
        auto s = vfs::size(*found.hit);
        if (!s) return std::nullopt;
        src.hit = &*found.hit;
        src.size = *s;
        return src;
    }
    src.size = found.host.size();
    src.host.fd = found.host.release();
    return src;
}

// Fills buf from offset; a file that ends first is an error, never bytes of
// a body that are not there.
Result<void> read_first(const Source& src, std::uint64_t offset, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        std::size_t n = 0;
        if (src.hit) {
            auto r = vfs::read_at(*src.hit, offset + got, buf.subspan(got));
            if (!r) return fail(r.error());
            n = *r;
        } else {
            ssize_t r = ::pread(src.host.fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(last_os_error());
            n = static_cast<std::size_t>(r);
        }
        if (n == 0) return fail(ended_early());
        got += n;
    }
    return {};
}

// The answer when a file cannot be read before its head has gone out: the
// client learns which file failed and why, and so does the log.
Result<void> read_failed(Conn& conn, const Path& path, const Error& e, bool head) {
    const std::string name = path.string();
    report_read_failure(name, e.text());
    const std::string body = fmt::format("{}: {}\n", display(path), e.text());
    return respond(conn, "500 Internal Server Error", "text/plain", body, head, &no_store);
}

void format_head(fmt::memory_buffer& h, const Path& path, const ByteRange* range, std::uint64_t length,
                 std::uint64_t size, std::string_view cache_control) {
    fmt::format_to(std::back_inserter(h),
                   "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
                   "X-Content-Type-Options: nosniff\r\n",
                   range ? "206 Partial Content" : "200 OK", content_type(path), length);
    if (range)
        fmt::format_to(std::back_inserter(h), "Content-Range: bytes {}-{}/{}\r\n", range->start, range->end, size);
    fmt::format_to(std::back_inserter(h), "Cache-Control: {}\r\n\r\n", cache_control);
}

}  // namespace

Result<void> respond(Conn& conn, std::string_view status, std::string_view type, std::string_view body,
                     bool head, const Header* extra) {
    fmt::memory_buffer h;
    fmt::format_to(std::back_inserter(h),
                   "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nX-Content-Type-Options: nosniff\r\n",
                   status, type, body.size());
    if (extra) fmt::format_to(std::back_inserter(h), "{}: {}\r\n", extra->name, extra->value);
    h.append(std::string_view("\r\n"));
    iovec pieces[2] = {piece(h.data(), h.size()), piece(body.data(), body.size())};
    return conn.write(pieces, head || body.empty() ? 1 : 2);
}

Result<void> not_found(Conn& conn, bool head) {
    return respond(conn, "404 Not Found", "text/plain", "not found\n", head);
}

Result<Next> reject(Conn& conn, std::string_view status, std::string_view body) {
    if (auto w = respond(conn, status, "text/plain", body, false); !w) return fail(w.error());
    return Next::linger;
}

Result<void> unavailable(Conn& conn, bool head, const Error& why) {
    report_shortage(why.text());
    static constexpr Header retry{"Retry-After", "1"};
    return respond(conn, "503 Service Unavailable", "text/plain", "busy, try again\n", head, &retry);
}

Result<void> file(Conn& conn, HostFile& found, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control) {
    GameFile game{found.path(), std::nullopt, std::move(found)};
    return file(conn, game, range, head, cache_control);
}

Result<void> file(Conn& conn, GameFile& found, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control) {
    // A host file (also a game file that a host folder of the data set
    // holds) is streamed straight from the page cache. A file inside an
    // image or an archive is read piece by piece from what the guard's
    // lookup found, without a second lookup.
    auto opened = open_source(found);
    if (!opened) return not_found(conn, head);
    Source& src = *opened;

    ByteRange r{0, src.size ? src.size - 1 : 0};
    std::uint64_t length = src.size;
    if (range) {
        auto parsed = parse_range(*range, src.size);
        if (!parsed) {
            fmt::memory_buffer v;
            fmt::format_to(std::back_inserter(v), "bytes */{}", src.size);
            Header cr{"Content-Range", std::string_view(v.data(), v.size())};
            return respond(conn, "416 Range Not Satisfiable", "text/plain", "", head, &cr);
        }
        r = *parsed;
        length = r.end - r.start + 1;
    }

    // The first piece is read before the head is written, so that a file
    // that cannot be read is answered with an error instead of a head
    // promising bytes that never come.
    std::span<std::uint8_t> first;
    std::optional<PieceBuffer> held;
    if (src.hit) {
        held.emplace();
        if (held->bytes().empty()) return unavailable(conn, head, os_error(ENOMEM));
        first = held->bytes().first(static_cast<std::size_t>(std::min<std::uint64_t>(length, data_piece)));
    } else {
        first = std::span(conn.small_buffer(), static_cast<std::size_t>(std::min<std::uint64_t>(length, small_file)));
    }
    if (auto read = read_first(src, r.start, first); !read) return read_failed(conn, found.path, read.error(), head);

    fmt::memory_buffer h;
    format_head(h, found.path, range ? &r : nullptr, length, src.size, cache_control);
    iovec pieces[2] = {piece(h.data(), h.size()), piece(first.data(), first.size())};
    if (head || length == 0) return conn.write(pieces, 1);
    // A body read whole leaves with the head in one write.
    if (first.size() == length) return conn.write(pieces, 2);

    BodyRest rest;
    rest.name = found.path.string();
    if (src.hit) {
        // Game data inside an image or an archive comes through memory
        // anyway: the piece read leaves with the head.
        rest.hit = *src.hit;
        rest.offset = r.start + first.size();
        rest.left = length - first.size();
        return conn.write_with_body(pieces, 2, first.size(), std::move(rest));
    } else {
        // A larger host file goes to the socket straight from the page cache,
        // all of its body: the bytes read were only the check, and sending
        // them from memory would copy them once more.
        if (auto w = conn.write(pieces, 1, true); !w) return w;
        rest.file = src.host.release();
        rest.offset = r.start;
        rest.left = length;
    }
    return conn.send_rest(std::move(rest));
}

std::string_view content_type(const Path& path) {
    std::string_view name = path.native();
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden file's name, not an extension.
    if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
    std::string_view ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 4) return "application/octet-stream";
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

}  // namespace zq::serve
