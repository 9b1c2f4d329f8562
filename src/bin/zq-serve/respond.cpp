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

#include "conditional.hpp"
#include "conn.hpp"
#include "request.hpp"
#include "zq/io/io.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

// Where a file's bytes come from: an open host file or what the game data's
// lookup found.
struct Source {
    io::Fd host;  // closed on every path out of file() that does not hand it on
    const vfs::Hit* hit = nullptr;
    std::uint64_t size = 0;
    Validators valid;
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
        src.valid = data_validators(found.path.native(), src.size);
        return src;
    }
    src.size = found.host.size();
    src.valid = host_validators(found.host.fd());
    src.host.reset(found.host.release());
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
            ssize_t r = ::pread(src.host.get(), buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return fail(last_os_error());
            n = static_cast<std::size_t>(r);
        }
        if (n == 0) return fail(ended_early());
        got += n;
    }
    return {};
}

// The answer when a file cannot be read before its head has gone out.
Result<void> read_failed(Conn& conn, const Path& path, const Error& e, bool head) {
    return server_failure(conn, display(path), e.text(), head);
}

// The headers every answer carries after its status line: Date, and the
// Connection header the request calls for.
void common_head(fmt::memory_buffer& h, const Conn& conn, std::string_view status) {
    fmt::format_to(std::back_inserter(h), "HTTP/1.1 {}\r\nDate: {}\r\n", status, date_now());
    if (!conn.connection_header().empty())
        fmt::format_to(std::back_inserter(h), "Connection: {}\r\n", conn.connection_header());
}

void validator_head(fmt::memory_buffer& h, const Validators& v, std::string_view cache_control) {
    if (!v.etag.empty())
        fmt::format_to(std::back_inserter(h), "ETag: {}\r\nLast-Modified: {}\r\n", v.etag, http_date(v.modified));
    fmt::format_to(std::back_inserter(h), "Cache-Control: {}\r\n", cache_control);
}

void format_head(fmt::memory_buffer& h, const Conn& conn, const Path& path, const ByteRange* range,
                 std::uint64_t length, std::uint64_t size, const Validators& v, std::string_view cache_control) {
    common_head(h, conn, range ? "206 Partial Content" : "200 OK");
    fmt::format_to(std::back_inserter(h),
                   "Content-Type: {}\r\nContent-Length: {}\r\nAccept-Ranges: bytes\r\n"
                   "X-Content-Type-Options: nosniff\r\n",
                   content_type(path), length);
    if (range)
        fmt::format_to(std::back_inserter(h), "Content-Range: bytes {}-{}/{}\r\n", range->start, range->end, size);
    validator_head(h, v, cache_control);
    h.append(std::string_view("\r\n"));
}

// "304 Not Modified": the validators and caching advice a 200 would carry,
// and no content.
Result<void> unchanged(Conn& conn, const Validators& v, std::string_view cache_control) {
    fmt::memory_buffer h;
    common_head(h, conn, "304 Not Modified");
    validator_head(h, v, cache_control);
    h.append(std::string_view("\r\n"));
    iovec p = piece(h.data(), h.size());
    return conn.write(&p, 1);
}

}  // namespace

Result<void> respond(Conn& conn, std::string_view status, std::string_view type, std::string_view body,
                     bool head, const Header* extra) {
    fmt::memory_buffer h;
    common_head(h, conn, status);
    // 204 and 304 answers have no content to describe.
    if (status.starts_with("204 ") || status.starts_with("304 ")) body = {};
    else fmt::format_to(std::back_inserter(h), "Content-Type: {}\r\nContent-Length: {}\r\n", type, body.size());
    h.append(std::string_view("X-Content-Type-Options: nosniff\r\n"));
    if (extra) fmt::format_to(std::back_inserter(h), "{}: {}\r\n", extra->name, extra->value);
    h.append(std::string_view("\r\n"));
    iovec pieces[2] = {piece(h.data(), h.size()), piece(body.data(), body.size())};
    return conn.write(pieces, head || body.empty() ? 1 : 2);
}

Result<void> server_failure(Conn& conn, const Error& e, bool head) {
    const std::string line = utf8_lossy(e.text()) + "\n";
    fmt::print(stderr, "zq-serve: {}", line);
    std::fflush(stderr);
    return respond(conn, "500 Internal Server Error", "text/plain", line, head, &no_store);
}

Result<void> server_failure(Conn& conn, std::string_view what, std::string_view reason, bool head) {
    return server_failure(conn, Error{ErrorKind::other, fmt::format("{}: {}", what, reason)}, head);
}

Result<void> not_found(Conn& conn, bool head) {
    return respond(conn, "404 Not Found", "text/plain", "not found\n", head);
}

Result<Next> reject(Conn& conn, std::string_view status, std::string_view body) {
    conn.set_connection_header("close");
    if (auto w = respond(conn, status, "text/plain", body, false); !w) return fail(w.error());
    return Next::linger;
}

Result<void> unavailable(Conn& conn, bool head, const Error& why) {
    report_shortage(why.text());
    static constexpr Header retry{"Retry-After", "1"};
    return respond(conn, "503 Service Unavailable", "text/plain", "busy, try again\n", head, &retry);
}

Ask ask_of(const Request& req) {
    Ask a;
    a.head = req.head();
    a.range = req.range;
    a.cond.if_none_match = req.if_none_match;
    a.cond.if_modified_since = req.if_modified_since;
    a.cond.if_range = req.if_range;
    return a;
}

Result<void> file(Conn& conn, HostFile& found, const Ask& ask, std::string_view cache_control) {
    GameFile game{found.path(), std::nullopt, std::move(found)};
    return file(conn, game, ask, cache_control);
}

Result<void> file(Conn& conn, GameFile& found, const Ask& ask, std::string_view cache_control) {
    const bool head = ask.head;
    // A host file (also a game file that a host folder of the data set
    // holds) is streamed straight from the page cache. A file inside an
    // image or an archive is read piece by piece from what the guard's
    // lookup found, without a second lookup.
    auto opened = open_source(found);
    if (!opened) return not_found(conn, head);
    Source& src = *opened;
    // The client's copy is current: nothing to send but the validators. This
    // comes before the range, which only a changed file would be read for.
    if (not_modified(ask.cond, src.valid)) return unchanged(conn, src.valid, cache_control);

    ByteRange r{0, src.size ? src.size - 1 : 0};
    std::uint64_t length = src.size;
    bool partial = false;
    if (ask.range && range_applies(ask.cond, src.valid)) {
        const RangeAsk parsed = parse_range(*ask.range, src.size);
        if (parsed.kind == RangeAsk::Kind::unsatisfiable) {
            fmt::memory_buffer v;
            fmt::format_to(std::back_inserter(v), "bytes */{}", src.size);
            Header cr{"Content-Range", std::string_view(v.data(), v.size())};
            return respond(conn, "416 Range Not Satisfiable", "text/plain", "", head, &cr);
        }
        if (parsed.kind == RangeAsk::Kind::part) {
            partial = true;
            r = parsed.range;
            length = r.end - r.start + 1;
        }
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
    format_head(h, conn, found.path, partial ? &r : nullptr, length, src.size, src.valid, cache_control);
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
    if (is("ico")) return "image/x-icon";
    return "application/octet-stream";
}

}  // namespace zq::serve
