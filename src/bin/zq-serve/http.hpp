#pragma once
// The server's own small HTTP/1.1: one connection's request loop, the two
// ways of answering (a text in memory, a file with byte ranges) and the path
// guards that keep every answered file inside its folder.

#include <sys/uio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/error.hpp"

namespace zq::serve {

struct Conf;
using Path = std::filesystem::path;

// Limits the exchange leaves open. Each keeps one client from holding a
// thread or memory without bound; a browser never comes near them.

// A request or header line longer than this is not a browser's (their
// longest are cookie headers of a few KiB, and this server sets no cookies).
inline constexpr std::size_t max_line = 16 * 1024;
// Browsers send about a dozen header lines.
inline constexpr std::size_t max_header_lines = 100;
// A keep-alive connection that sends nothing for this long is closed, and so
// is one whose peer accepts no bytes for this long; either frees its thread.
inline constexpr int io_timeout_seconds = 60;
// Save uploads are game database files, which never reach this size.
inline constexpr std::uint64_t max_upload = 8 * 1024 * 1024;
// Files of the mounted game data are copied through memory in pieces of this
// size, so even movies inside disc images stream with bounded memory.
inline constexpr std::size_t data_piece = 256 * 1024;
// Host files up to this size are read into memory and sent together with the
// head in one write; larger ones go to the socket straight from the kernel's
// page cache, without passing through this process.
inline constexpr std::size_t small_file = 16 * 1024;
// The buffer requests are read through.
inline constexpr std::size_t read_buffer = 8192;

// One accepted connection: buffered reads, unbuffered writes.
class Conn {
public:
    explicit Conn(int fd);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    enum class Line { ok, eof, closed };
    // Reads up to and including the next line feed into line (which keeps it).
    // eof: the stream ended before any byte; closed: a read error, the stream
    // ending inside the line, or a line longer than max_line.
    Line read_line(std::string& line);
    // Exactly n bytes into out.
    Result<void> read_exact(std::size_t n, std::vector<std::uint8_t>& out);

    // Writes every byte of the pieces. more: further bytes follow at once, so
    // the kernel may hold a short piece back to fill a packet.
    Result<void> write(const iovec* pieces, int count, bool more = false);
    // length bytes of the open file fd from offset; answers how many were
    // sent, fewer only when the file ends first.
    Result<std::uint64_t> send_file(int fd, std::uint64_t offset, std::uint64_t length);

    int fd() const { return fd_; }
    // Scratch space for small file bodies, allocated on first use.
    std::uint8_t* small_buffer();

private:
    int fd_;
    char buf_[read_buffer];
    std::size_t pos_ = 0, end_ = 0;
    std::unique_ptr<std::uint8_t[]> small_;
};

// An optional header line sent after the fixed ones.
struct Header {
    std::string_view name, value;
};

// A text response: "HTTP/1.1 status", Content-Type, Content-Length,
// X-Content-Type-Options, the extra header if any; the body unless head.
Result<void> respond(Conn& conn, std::string_view status, std::string_view type, std::string_view body,
                     bool head, const Header* extra = nullptr);

// A file response with byte ranges; path is a host path or one inside a
// mounted data set. An error means the connection must close.
Result<void> file(Conn& conn, const Path& path, std::optional<std::string_view> range, bool head,
                  std::string_view cache_control);

// Runs the request loop of one connection until it closes.
Result<void> serve(int fd, const Conf& conf);

// ---- Pure pieces --------------------------------------------------------

// One request's head, reset for every request.
struct Request {
    std::string method, target, version;
    bool close_after = false;
    std::optional<std::string> host, range, origin;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;

    void reset();
    bool head() const { return method == "HEAD"; }
    bool has_body() const { return content_length && *content_length != 0; }
};

// Splits the request line at runs of whitespace into method, target, version.
void parse_request_line(std::string_view line, Request& req);
// Records one header line; answers false for the blank line that ends them.
bool parse_header_line(std::string_view line, Request& req);

// A satisfiable byte range of a file of the given size, inclusive ends.
struct ByteRange {
    std::uint64_t start = 0, end = 0;
};
// The one range of a "bytes=" Range value, or none when it is unusable.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// An unsigned decimal of at least one digit, no sign, fitting 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);

bool valid_utf8(std::string_view text);
// "%XX" escapes decoded; none for a malformed escape or a result that is not
// UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// The content type a file is served with, from its extension.
std::string_view content_type(const Path& path);

// The host-side path guard: the regular file that rel names below root,
// following links only while they stay inside root.
std::optional<Path> confined(const Path& root, std::string_view rel);
// The same guard for the game data, which also hides recycle-bin folders.
std::optional<Path> confined_game(const Path& root, std::string_view rel);

// Whether path lies inside a mounted game data set, which is read through
// the installed file access instead of the host file system.
bool mounted(const Path& path);

// Canonical (absolute, links resolved) form of path, with the system's
// error text.
Result<Path> canonical_path(const Path& path);

}  // namespace zq::serve
