#include "guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zq/io/io.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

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
    if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
        return false;
    if (rel.front() == '/') return false;
    // A file is no folder: "a.txt/" and "a.txt/." name nothing, whatever a
    // walk that skips empty and "." steps would make of them.
    if (rel.back() == '/' || rel == "." || rel.ends_with("/.")) return false;
    bool first = true;
    for (std::string_view part : io::path_parts(rel)) {
        if (part == "..") return false;
        if (part == "." && first) return false;
        if (!part.empty()) first = false;
    }
    return true;
}

}  // namespace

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

namespace {

// An absolute path with no empty, "." or ".." parts and no trailing "/".
bool lexically_normal_absolute(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    if (p.size() == 1) return true;
    if (p.back() == '/') return false;
    for (std::string_view part : io::path_parts(p.substr(1)))
        if (part.empty() || part == "." || part == "..") return false;
    return true;
}

// The file an open descriptor names, when it is a regular file: its size.
// none for anything else (a folder, a FIFO, a device).
std::optional<std::uint64_t> regular_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

Guarded<HostFile> shortage_or_none(int err) {
    if (is_shortage(err)) return fail(os_error(err));
    return std::optional<HostFile>();
}

// The canonical form of path; none with err set to why.
std::optional<Path> canonical_or(const Path& path, int& err) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        err = errno;
        return std::nullopt;
    }
    Path out(resolved);
    std::free(resolved);
    return out;
}

// Opens path for reading (following links, not waiting on a FIFO); -1
// with errno when it cannot.
int open_reading(const Path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// root/rel with its empty and "." steps left out.
std::string joined_path(const Path& root, std::string_view rel) {
    std::string joined = root.native();
    for (std::string_view part : io::path_parts(rel)) {
        if (part.empty() || part == ".") continue;
        if (joined.back() != '/') joined += '/';
        joined += part;
    }
    return joined;
}

}  // namespace

HostFile& HostFile::operator=(HostFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(o.path_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
    }
    return *this;
}

HostFile::~HostFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

Guarded<HostFile> open_confined(const Path& root, std::string_view rel) {
    if (!plain_relative(rel)) return std::optional<HostFile>();
    // The common case in one walk by the kernel: when root is in canonical
    // form and no part of root/rel is a symbolic link, the joined path is its
    // own canonical form and lies inside root by construction.
    if (lexically_normal_absolute(root.native())) {
        std::string joined = joined_path(root, rel);
        int fd = sys::open_without_links(joined);
        if (fd >= 0) {
            HostFile f(std::move(joined), fd, 0);
            auto size = regular_size(fd);
            if (!size) return std::optional<HostFile>();
            return std::optional<HostFile>(HostFile(f.path(), f.release(), *size));
        }
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR || err == EACCES || is_shortage(err)) return shortage_or_none(err);
        // A link on the way, or no such walk here: the long way.
    }
    // The long way: the file is opened following links, and then the
    // descriptor itself must be the file that the canonical path inside
    // root names (same device and inode), so whatever is swapped in between
    // is never served. A file replaced in between by a rename (a save
    // uploaded again while it is read) is opened again: the name still
    // stands, only its file changed.
    int err = 0;
    auto croot = canonical_or(root, err);
    if (!croot) return shortage_or_none(err);
    const Path given = root / Path(rel);
    constexpr int tries = 4;
    for (int attempt = 0; attempt < tries; ++attempt) {
        int fd = open_reading(given);
        if (fd < 0) return shortage_or_none(errno);
        HostFile f(given, fd, 0);
        auto full = canonical_or(given, err);
        if (!full) return shortage_or_none(err);
        if (!io::inside(*full, *croot)) return std::optional<HostFile>();
        struct stat named{}, opened{};
        if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return std::optional<HostFile>();
        if (::stat(full->c_str(), &named) != 0) return shortage_or_none(errno);
        if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            return std::optional<HostFile>(
                HostFile(std::move(*full), f.release(), static_cast<std::uint64_t>(opened.st_size)));
    }
    return std::optional<HostFile>();
}

std::optional<Path> confined(const Path& root, std::string_view rel) {
    auto found = open_confined(root, rel);
    if (!found || !*found) return std::nullopt;
    return (*found)->path();
}

Guarded<GameFile> confined_game(const Path& root, std::string_view rel) {
    for (std::string_view part : io::path_parts(rel))
        if (vfs::is_junk_dir(part)) return std::optional<GameFile>();
    if (!vfs::find(root)) {
        auto host = open_confined(root, rel);
        if (!host) return fail(host.error());
        if (!*host) return std::optional<GameFile>();
        Path path = (*host)->path();
        return std::optional<GameFile>(GameFile{std::move(path), std::nullopt, std::move(**host)});
    }
    // Inside a data set the lexical rules alone keep the path inside: its
    // layers resolve game paths themselves and have no links to follow.
    if (!plain_relative(rel)) return std::optional<GameFile>();
    Path joined = root / Path(rel);
    // The innermost data set holding the path answers, as for every read.
    auto inner = vfs::find(joined);
    if (!inner) return std::optional<GameFile>();
    auto hit = inner->first->file(inner->second);
    if (!hit) return std::optional<GameFile>();
    if (const vfs::Path* host = hit->host_path()) {
        // The data set found the file by its own lookup; the file is opened
        // once here and that descriptor is what is served.
        int fd = open_reading(*host);
        if (fd < 0) {
            const int err = errno;
            if (is_shortage(err)) return fail(os_error(err));
            return std::optional<GameFile>();
        }
        HostFile f(*host, fd, 0);
        auto size = regular_size(fd);
        if (!size) return std::optional<GameFile>();
        return std::optional<GameFile>(GameFile{*host, std::nullopt, HostFile(*host, f.release(), *size)});
    }
    return std::optional<GameFile>(GameFile{std::move(joined), std::move(*hit), HostFile()});
}

bool mounted(const Path& path) { return vfs::find(path).has_value(); }

}  // namespace zq::serve
