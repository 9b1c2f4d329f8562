// The host folder layer: game files read straight from a folder on the host.

#include <sys/stat.h>

#include "zq/text/text.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/paths.hpp"

namespace zq::vfs {
namespace {

// Layers read host files straight from the host: going through the installed
// file access would lead back into VfsFs whenever a game folder lies under a
// mounted root (a folder data set's root is that very folder).
const io::StdFs host;

}  // namespace

std::optional<Hit> Layer::Dir::lookup(const Query& query) const {
    auto found = dir_lookup(path, query.path());
    if (!found) return std::nullopt;
    struct stat st{};
    if (::stat(found->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Hit{Hit::HostDir{std::move(*found)}};
    return Hit{Hit::HostFile{std::move(*found)}};
}

std::string Layer::Dir::describe() const { return display(path); }

LayerFacts Layer::Dir::facts() const { return {"folder", display(path), &path, nullptr, ""}; }

Result<std::uint64_t> Hit::HostFile::size() const { return host.size(path); }

Result<Bytes> Hit::HostFile::read() const { return host.read(path); }

Result<std::size_t> Hit::HostFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    return host.read_at(path, offset, buffer);
}

Result<void> Hit::HostDir::list(const Offer& offer) const {
    auto items = host.read_dir(path);
    if (!items) return fail(items.error());
    for (io::Entry& e : *items) offer(std::move(e.name), e.path.filename(), e.dir);
    return {};
}

}  // namespace zq::vfs
