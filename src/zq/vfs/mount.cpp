/*
 * Keeps the process-wide table of mounted data sets and serves them as host folders through VfsFs.
 * mount takes the lock exclusively, replaces any set with an equal root and re-sorts longest root
 * first. find takes it shared and returns the first set whose root parts begin the absolute path,
 * together with the rest of the path. Each VfsFs call goes through find to that data set, or else
 * to a private host access. write refuses paths under any mount. install makes VfsFs the io
 * backend, counting one already in place as success.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "zq/text/text.hpp"
#include "zq/vfs/mount.hpp"
#include "zq/vfs/paths.hpp"

namespace zq::vfs {
namespace {

// The mounted data sets, longest root first so that a data set mounted inside
// another one's root is found first. Every lookup reads it; mounting is rare.
std::shared_mutex table_lock;
// Entries are shared pointers, so a set that a reader found stays alive even while a later mount
// replaces it.
std::vector<std::shared_ptr<const DataSet>> table;

std::atomic<bool> vfs_installed{false};

// The parts of a path without empty and "." parts; ".." is kept (no links
// are resolved, so it cannot be folded away lexically).
std::vector<std::string> parts(const Path& p) {
    std::vector<std::string> out;
    for (const Path& part : p)
        if (!part.empty() && part.native() != ".") out.push_back(part.native());
    return out;
}

// No links are resolved, so "/a/./b" equals "/a/b" but "/a/c/../b" does not.
bool same_path(const Path& a, const Path& b) { return parts(a) == parts(b); }

std::optional<Path> make_absolute(const Path& path) {
    if (path.empty()) return std::nullopt;
    if (path.is_absolute()) return path;
    std::error_code ec;
    Path cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    // If the working folder is unknown, find answers none, and the path goes to the host.
    return cwd / path;
}

}  // namespace

std::shared_ptr<const DataSet> mount(DataSet set) {
    auto shared = std::make_shared<const DataSet>(std::move(set));
    std::unique_lock lock(table_lock);
    std::erase_if(table, [&](const auto& d) { return same_path(d->root, shared->root); });
    table.push_back(shared);
    // This sorts by string length, not by part count, and the stable sort keeps mount order among
    // equal lengths. "/g/fr.lang" (10 characters) comes before "/g" (2), so paths under the
    // language root reach that set.
    std::stable_sort(table.begin(), table.end(),
                     [](const auto& a, const auto& b) { return a->root.native().size() > b->root.native().size(); });
    return shared;
}

std::optional<std::pair<std::shared_ptr<const DataSet>, Path>> find(const Path& path) {
    std::shared_lock lock(table_lock);
    if (table.empty()) return std::nullopt;
    auto abs = make_absolute(path);
    if (!abs) return std::nullopt;
    const auto want = parts(*abs);
    for (const auto& d : table) {
        const auto root = parts(d->root);
        // Whole parts are compared, so "/gx/file" is not under root "/g", and a root longer than
        // the path is skipped.
        if (root.size() > want.size() || !std::equal(root.begin(), root.end(), want.begin())) continue;
        Path rest;
        for (std::size_t i = root.size(); i < want.size(); ++i) rest /= want[i];
        return std::pair{d, std::move(rest)};
    }
    return std::nullopt;
}

Result<void> install() {
    if (vfs_installed.load()) return {};
    if (io::install(std::make_unique<VfsFs>())) {
        vfs_installed.store(true);
        return {};
    }
    // Another thread may have installed it a moment ago.
    if (dynamic_cast<const VfsFs*>(&io::fs())) {
        vfs_installed.store(true);
        return {};
    }
    return fail(ErrorKind::other, "disc images: another file backend is installed");
}

namespace {
// Paths outside every mount go here directly and not through io::fs(), which would be this VfsFs
// again.
const io::StdFs host;
}

Result<Bytes> VfsFs::read(const Path& path) const {
    if (auto f = find(path)) return f->first->read(f->second);
    return host.read(path);
}

Result<std::vector<io::Entry>> VfsFs::read_dir(const Path& path) const {
    if (auto f = find(path)) return f->first->read_dir(f->second);
    return host.read_dir(path);
}

Result<std::uint64_t> VfsFs::size(const Path& path) const {
    if (auto f = find(path)) return f->first->size(f->second);
    return host.size(path);
}

Result<std::size_t> VfsFs::read_at(const Path& path, std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (auto f = find(path)) return f->first->read_at(f->second, offset, buffer);
    return host.read_at(path, offset, buffer);
}

bool VfsFs::is_file(const Path& path) const {
    // file() fails for folders as well as for missing paths, so a mounted folder is not a file.
    if (auto f = find(path)) return f->first->file(f->second).has_value();
    return host.is_file(path);
}

Result<void> VfsFs::write(const Path& path, std::span<const std::uint8_t> bytes) const {
    // Any path under a mounted root is refused, even one the data set lacks. All other paths are
    // written atomically on the host.
    if (find(path))
        return fail(ErrorKind::permission_denied,
                    fmt::format("{}: the game data is read-only", display(path)));
    return io::write_atomic(path, bytes);
}

}  // namespace zq::vfs
