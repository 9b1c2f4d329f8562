#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zq/gentee/gentee.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/entry_reader.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/paths.hpp"

// An installer layer is the list of the archive's entries that belong to the
// game; folders exist only as the "/"-separated parts of entry names.

namespace zq::vfs {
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

// The reader that start-up installed, if any; none: the archive's own reads.
std::atomic<const EntryReader*> installed_reader{nullptr};

// Without an installed reader, a compressed entry read in pieces is decoded
// once: each thread keeps the last one it decoded whole. A program reading
// one file after the other in pieces (zq-prep hashing a movie, then taking
// its sound) would otherwise decode from the entry's start for every piece.
struct LastEntry {
    std::shared_ptr<const gentee::Setup> setup;
    std::size_t index = 0;
    Bytes bytes;
};
thread_local LastEntry last_entry;

Result<std::size_t> read_kept(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index,
                              std::uint64_t offset, std::span<std::uint8_t> buffer) {
    LastEntry& last = last_entry;
    if (last.setup != setup || last.index != index) {
        last = {};
        auto whole = setup->read(index);
        if (!whole) return fail(whole.error());
        last = {setup, index, std::move(*whole)};
    }
    if (offset >= last.bytes.size()) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), last.bytes.size() - offset));
    std::memcpy(buffer.data(), last.bytes.data() + offset, n);
    return n;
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

// The empty key is the archive's top folder; otherwise the first member
// named key is a file, and a member below key + "/" makes key a folder.
std::optional<Hit> Layer::Setup::lookup(const Query& query) const {
    const std::string& key = query.key();
    if (key.empty()) return Hit{Hit::SetupDir{"", setup, members}};
    const Members entries{setup.get(), members.get()};
    std::optional<std::size_t> file;
    entries.each([&](std::size_t i, const std::string& name) {
        if (unicode_lower(name) != key) return true;
        file = i;
        return false;
    });
    if (file) return Hit{Hit::SetupFile{setup, *file}};
    const std::string prefix = key + "/";
    bool folder = false;
    entries.each([&](std::size_t, const std::string& name) {
        folder = unicode_lower(name).starts_with(prefix);
        return !folder;
    });
    if (folder) return Hit{Hit::SetupDir{key, setup, members}};
    return std::nullopt;
}

// Offers the items in member order, a folder once per member below it (the
// listing keeps the first). Matches names below the folder part by part,
// each part lower-cased as the key was, so that a folder found by lookup
// lists what lies below it whatever the letter case (also of letters beyond
// A-Z) and the byte lengths of its parts.
Result<void> Hit::SetupDir::list(const Offer& offer) const {
    const std::vector<std::string_view> parts_of_key = key.empty() ? std::vector<std::string_view>{} : split(key);
    const Members entries{setup.get(), members.get()};
    entries.each([&](std::size_t, const std::string& name) {
        const auto parts = split(name);
        if (parts.size() <= parts_of_key.size()) return true;
        for (std::size_t k = 0; k < parts_of_key.size(); ++k)
            if (unicode_lower(parts[k]) != parts_of_key[k]) return true;
        const std::string_view item = parts[parts_of_key.size()];
        // Empty parts (a name ending in "/" or holding "//") name nothing.
        if (!item.empty()) offer(std::string(item), Path(item), parts.size() > parts_of_key.size() + 1);
        return true;
    });
    return {};
}

std::string Layer::Setup::describe() const { return fmt::format("{} (inside the installer)", desc); }

LayerFacts Layer::Setup::facts() const { return {"archive", desc, nullptr, nullptr, ""}; }

void install_entry_reader(const EntryReader& reader) { installed_reader.store(&reader, std::memory_order_release); }

Result<Bytes> Hit::SetupFile::read() const {
    if (const EntryReader* reader = installed_reader.load(std::memory_order_acquire)) return reader->read(setup, index);
    return setup->read(index);
}

Result<std::uint64_t> Hit::SetupFile::size() const { return setup->entries()[index].size; }

Result<std::size_t> Hit::SetupFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (const EntryReader* reader = installed_reader.load(std::memory_order_acquire))
        return reader->read_at(setup, index, offset, buffer);
    if (setup->entries()[index].stored) return setup->read_at(index, offset, buffer);
    return read_kept(setup, index, offset, buffer);
}

}  // namespace zq::vfs
