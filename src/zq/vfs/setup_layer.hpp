#pragma once
// The installer layer's side of lookups, listings and reads, kept apart so
// that everything that needs the archive reader lives in one place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zq/vfs/vfs.hpp"

namespace zq::vfs::setup_layer {

// The layer's hit for a key made by slash_lower: the empty key is the
// archive's top folder; otherwise the first member named key is a file, and a
// member below key + "/" makes key a folder.
std::optional<Hit> hit(const Layer::Setup& layer, const std::string& key);
// Offers the items of a folder hit in member order (a folder once per member
// below it; the caller keeps the first).
void list(const Hit::SetupDir& dir, const std::function<void(std::string name, bool is_dir)>& offer);
Result<Bytes> read(const Hit::SetupFile& file);
Result<std::uint64_t> size(const Hit::SetupFile& file);
Result<std::size_t> read_at(const Hit::SetupFile& file, std::uint64_t offset, std::span<std::uint8_t> buffer);

}  // namespace zq::vfs::setup_layer
