// Where the search looks: the folders next to the program, the tests that
// pick game folders and disc images out of a listing, and how paths are
// shown, ordered, split and made absolute.
#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "zq/io/io.hpp"
#include "zq/iso/volume.hpp"
#include "zq/locate/locate.hpp"
#include "zq/sys/sys.hpp"
#include "zq/vfs/vfs.hpp"
#include "zq/text/text.hpp"

namespace zq::locate {
namespace {

// The canonical path, or none when io::canonical reports a failure, so callers can test for
// presence instead of handling an error.
std::optional<Path> canonical_or_none(const Path& p) {
    auto c = io::canonical(p);
    if (!c) return std::nullopt;
    return std::move(*c);
}

// An unset variable gives none, and so does a set one whose value cannot be made canonical.
std::optional<Path> canonical_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return canonical_or_none(v);
}

}  // namespace

std::string_view label(Kind kind) {
    switch (kind) {
    case Kind::data: return "--data";
    case Kind::env: return "ZQ_DATA";
    case Kind::given: return "the path given to the program";
    case Kind::dev: return "the source tree's data/InstalledGame";
    case Kind::remembered: return "remembered from the last run";
    case Kind::beside: return "found next to the program";
    case Kind::dialog: return "chosen in the dialog";
    }
    // Reached only by a value outside the named kinds, such as one cast from a number.
    return "";
}

std::vector<Path> beside_dirs() {
    std::optional<Path> exe = sys::executable_path();
    std::error_code ec;
    Path here = std::filesystem::current_path(ec);
    std::optional<Path> cwd = ec ? std::nullopt : canonical_or_none(here);
    std::optional<Path> home = canonical_env("HOME");
    // SystemRoot wins whenever it is set, even when it cannot be made canonical; windir is read
    // only when SystemRoot is unset.
    std::optional<Path> system = std::getenv("SystemRoot") ? canonical_env("SystemRoot") : canonical_env("windir");
    // A program started from a shortcut often has the system folder as its
    // current folder, which holds no game.
    if (cwd && system && io::inside(*cwd, *system)) cwd.reset();
    std::optional<Path> exe_dir;
    if (exe) exe_dir = exe->parent_path();
    return dirs_to_scan(exe_dir, cwd, home);
}

// The program's folder comes first, then the current folder unless it is a root, the home folder
// or already listed. Example: with exe_dir /opt/zq, a cwd of /opt/zq, of / or of the home folder
// each gives [/opt/zq].
std::vector<Path> dirs_to_scan(const std::optional<Path>& exe_dir, const std::optional<Path>& cwd,
                               const std::optional<Path>& home) {
    std::vector<Path> dirs;
    if (exe_dir) dirs.push_back(*exe_dir);
    if (!cwd) return dirs;
    bool is_root = cwd->relative_path().empty();
    bool is_home = home && *cwd == *home;
    bool listed = std::ranges::find(dirs, *cwd) != dirs.end();
    if (!is_root && !is_home && !listed) dirs.push_back(*cwd);
    return dirs;
}

// The name is compared as given, so callers pass it lower-cased, as is_install_dir does; a folder
// that cannot be listed counts as not holding it.
bool has_file(const Path& dir, std::string_view name) {
    io::StdFs host;
    auto items = host.read_dir(dir);
    if (!items) return false;
    for (const io::Entry& e : *items)
        if (unicode_lower(e.name) == name && host.is_file(e.path)) return true;
    return false;
}

bool is_install_dir(const Path& dir) { return has_file(dir, unicode_lower(vfs::database_file)); }

bool is_image_name(const Path& path) { return iso::has_image_extension(path); }

std::string show(std::span<const Path> paths) {
    std::string out;
    for (const Path& p : paths) {
        if (!out.empty()) out += ", ";
        out += display(p);
    }
    return out;
}

// Comparing whole components differs from comparing whole strings: "a/b" sorts before "a-b/c"
// because component "a" is a prefix of "a-b", while a plain byte compare would put "a-b/c" first
// since "-" is below "/".
bool host_path_less(const Path& a, const Path& b) {
    auto i = a.begin(), j = b.begin();
    for (; i != a.end() && j != b.end(); ++i, ++j) {
        // std::string compares its bytes as unsigned char.
        int c = i->native().compare(j->native());
        if (c != 0) return c < 0;
    }
    // With all shared components equal, the shorter path sorts first; equal paths are not less, so
    // the order stays strict.
    return i == a.end() && j != b.end();
}

std::vector<Path> split_list(std::string_view text) {
    auto pieces = zq::split_list(text, ':');
    return {pieces.begin(), pieces.end()};
}

// One output per input, in order: an empty path stays empty, and one that can be made neither
// canonical nor absolute is kept as given.
std::vector<Path> absolute(std::span<const Path> paths) {
    std::vector<Path> out;
    for (const Path& p : paths) {
        if (auto c = canonical_or_none(p)) {
            out.push_back(*c);
            continue;
        }
        std::error_code ec;
        Path a = p.empty() ? Path() : std::filesystem::absolute(p, ec);
        out.push_back(p.empty() || ec ? p : a);
    }
    return out;
}

}  // namespace zq::locate
