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

Result<Path> canonical_path(const Path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(last_os_error());
    Path out(resolved);
    std::free(resolved);
    return out;
}

namespace {

// An absolute path with no empty, "." or ".." parts and no trailing "/".
bool lexically_normal_absolute(std::string_view p) {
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

// What the quick walk learned: the file (with its path), that there is no
// such file, or nothing, which leaves the decision to the full comparison.
struct Quick {
    enum class Found { file, none, unknown } found;
    Path file;
};

// The common case answered with one path walk in the kernel instead of a
// readlink per component: when root is already in canonical form and no
// part of root/rel is a symbolic link, the joined path is its own canonical
// form and lies inside root by construction. Anything else (a link on the
// way, a system without such a walk) is left to the full canonical comparison.
Quick confined_quick(const Path& root, std::string_view rel) {
    if (!lexically_normal_absolute(root.native())) return {Quick::Found::unknown, {}};
    std::string joined = root.native();
    for (std::size_t i = 0; i <= rel.size();) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        std::string_view part = rel.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (joined.back() != '/') joined += '/';
            joined += part;
        }
        i = j + 1;
    }
    switch (sys::regular_file_without_links(joined)) {
        case sys::Walk::file: return {Quick::Found::file, std::move(joined)};
        case sys::Walk::none: return {Quick::Found::none, {}};
        case sys::Walk::unknown: break;
    }
    return {Quick::Found::unknown, {}};
}

}  // namespace

std::optional<Path> confined(const Path& root, std::string_view rel) {
    if (!plain_relative(rel)) return std::nullopt;
    Quick quick = confined_quick(root, rel);
    switch (quick.found) {
        case Quick::Found::file: return std::move(quick.file);
        case Quick::Found::none: return std::nullopt;
        case Quick::Found::unknown: break;
    }
    auto croot = canonical_path(root);
    if (!croot) return std::nullopt;
    auto full = canonical_path(root / Path(rel));
    if (!full) return std::nullopt;
    if (!io::inside(*full, *croot)) return std::nullopt;
    struct stat st{};
    if (::stat(full->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return *full;
}

std::optional<GameFile> confined_game(const Path& root, std::string_view rel) {
    for (std::size_t i = 0; i <= rel.size();) {
        std::size_t j = rel.find('/', i);
        if (j == std::string_view::npos) j = rel.size();
        if (vfs::is_junk_dir(rel.substr(i, j - i))) return std::nullopt;
        i = j + 1;
    }
    if (!vfs::find(root)) {
        auto host = confined(root, rel);
        if (!host) return std::nullopt;
        return GameFile{std::move(*host), std::nullopt};
    }
    // Inside a data set the lexical rules alone keep the path inside: its
    // layers resolve game paths themselves and have no links to follow.
    if (!plain_relative(rel)) return std::nullopt;
    Path joined = root / Path(rel);
    // The innermost data set holding the path answers, as for every read.
    auto inner = vfs::find(joined);
    if (!inner) return std::nullopt;
    auto hit = inner->first->file(inner->second);
    if (!hit) return std::nullopt;
    if (auto* host = std::get_if<vfs::Hit::HostFile>(&hit->kind)) return GameFile{host->path, std::nullopt};
    return GameFile{std::move(joined), std::move(*hit)};
}

bool mounted(const Path& path) { return vfs::find(path).has_value(); }

}  // namespace zq::serve
