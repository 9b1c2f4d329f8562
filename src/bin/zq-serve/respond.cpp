#include "respond.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "conn.hpp"
#include "request.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

// Closes a host file on every path out of file().
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The body ended before the length the head announced; the client would
// wait for the missing bytes or read them from the next response, so the
// connection is closed instead of reused.
Result<void> short_body() { return fail(ErrorKind::unexpected_eof, "the file ended before its announced length"); }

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

Result<void> file(Conn& conn, const Path& path, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control) {
    return file(conn, GameFile{path, std::nullopt}, range, head, cache_control);
}

Result<void> file(Conn& conn, const GameFile& found, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control) {
    // A host file (also a game file that a host folder of the data set
    // holds) is streamed straight from the page cache. A file inside an
    // image or an archive is read piece by piece from what the guard's
    // lookup found, without a second lookup.
    const Path& path = found.path;
    const Path& host_path = found.path;
    const std::optional<vfs::Hit>& hit = found.hit;
    const bool in_data = hit.has_value();
    std::uint64_t size = 0;
    Fd host{-1};
    if (in_data) {
        auto s = vfs::size(*hit);
        if (!s) return not_found(conn, head);
        size = *s;
    } else {
        do host.fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
        while (host.fd < 0 && errno == EINTR);
        if (host.fd < 0) return not_found(conn, head);
        struct stat st{};
        if (::fstat(host.fd, &st) != 0) return fail(last_os_error());
        size = static_cast<std::uint64_t>(st.st_size);
    }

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

    if (head || length == 0) return conn.write(&head_piece, 1);

    if (!in_data) {
        if (length <= small_file) {
            std::uint8_t* buf = conn.small_buffer();
            std::size_t got = 0;
            while (got < length) {
                ssize_t n = ::pread(host.fd, buf + got, static_cast<std::size_t>(length) - got,
                                    static_cast<off_t>(r.start + got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(last_os_error());
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            iovec pieces[2] = {head_piece, piece(buf, got)};
            if (auto w = conn.write(pieces, 2); !w) return w;
            return got == length ? Result<void>{} : short_body();
        }
        if (auto w = conn.write(&head_piece, 1, true); !w) return w;
        auto sent = conn.send_file(host.fd, r.start, length);
        if (!sent) return fail(sent.error());
        return *sent == length ? Result<void>{} : short_body();
    }

    if (auto w = conn.write(&head_piece, 1, true); !w) return w;
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(length, data_piece)));
    std::uint64_t pos = r.start, left = length;
    while (left > 0) {
        std::size_t ask = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        auto n = vfs::read_at(*hit, pos, std::span(buf.data(), ask));
        if (!n) return fail(n.error());
        if (*n == 0) return short_body();
        iovec p = piece(buf.data(), *n);
        if (auto w = conn.write(&p, 1); !w) return w;
        pos += *n;
        left -= *n;
    }
    return {};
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
