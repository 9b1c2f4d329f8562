#include "zq/vfs/setup_layer.hpp"

#include <string_view>
#include <vector>

#include "zq/gentee/gentee.hpp"
#include "zq/text/text.hpp"

// An installer layer is the list of the archive's entries that belong to the
// game; folders exist only as the "/"-separated parts of entry names.

namespace zq::vfs::setup_layer {
namespace {

std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        auto slash = s.find('/');
        out.push_back(s.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        s.remove_prefix(slash + 1);
    }
}

// The layer's members with the archive they index; empty when the layer has none.
struct Members {
    const gentee::Setup* setup = nullptr;
    const std::vector<std::size_t>* list = nullptr;
    template <class F>
    void each(F&& f) const {
        if (!setup || !list) return;
        for (std::size_t i : *list)
            if (i < setup->entries().size() && !f(i, setup->entries()[i].name)) return;
    }
};

}  // namespace

std::optional<Hit> hit(const Layer::Setup& layer, const std::string& key) {
    if (key.empty()) return Hit{Hit::SetupDir{"", layer.setup, layer.members}};
    const Members members{layer.setup.get(), layer.members.get()};
    std::optional<std::size_t> file;
    members.each([&](std::size_t i, const std::string& name) {
        if (unicode_lower(name) != key) return true;
        file = i;
        return false;
    });
    if (file) return Hit{Hit::SetupFile{layer.setup, *file}};
    const std::string prefix = key + "/";
    bool folder = false;
    members.each([&](std::size_t, const std::string& name) {
        folder = unicode_lower(name).starts_with(prefix);
        return !folder;
    });
    if (folder) return Hit{Hit::SetupDir{key, layer.setup, layer.members}};
    return std::nullopt;
}

// Matches names below the folder part by part, each part lower-cased as the
// key was, so that a folder found by hit lists what lies below it whatever
// the letter case (also of letters beyond A-Z) and the byte lengths of
// its parts.
void list(const Hit::SetupDir& dir, const std::function<void(std::string name, bool is_dir)>& offer) {
    const std::vector<std::string_view> key = dir.key.empty() ? std::vector<std::string_view>{} : split(dir.key);
    const Members members{dir.setup.get(), dir.members.get()};
    members.each([&](std::size_t, const std::string& name) {
        const auto parts = split(name);
        if (parts.size() <= key.size()) return true;
        for (std::size_t k = 0; k < key.size(); ++k)
            if (unicode_lower(parts[k]) != key[k]) return true;
        const std::string_view item = parts[key.size()];
        // Empty parts (a name ending in "/" or holding "//") name nothing.
        if (!item.empty()) offer(std::string(item), parts.size() > key.size() + 1);
        return true;
    });
}

Result<Bytes> read(const Hit::SetupFile& file) { return file.setup->read(file.index); }

Result<std::uint64_t> size(const Hit::SetupFile& file) { return file.setup->entries()[file.index].size; }

Result<std::size_t> read_at(const Hit::SetupFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return file.setup->read_at(file.index, offset, buffer);
}

}  // namespace zq::vfs::setup_layer
