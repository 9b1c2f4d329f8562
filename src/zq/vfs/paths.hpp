#pragma once
// Small path rules of the game data: letter-case lookups in host folders,
// lower-cased keys, folder priorities and absolute forms.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zq/error.hpp"

namespace zq::vfs {

using Path = std::filesystem::path;

// 0 for the installer's minimum-install folder, 1 for its medium-install
// folder, 2 for anything else (by the last "/" part of name).
int prio(std::string_view name);
// Recycle-bin folders, hidden from listings.
bool is_junk_dir(std::string_view name);
// Case-insensitive lookup of a relative path in a canonical host folder; the
// canonical result, which never lies outside folder.
std::optional<Path> dir_lookup(const Path& folder, const Path& path);
// The ordinary parts of path, each lower-cased (full Unicode), joined by "/".
std::string slash_lower(const Path& path);

// The absolute form of a path without resolving links: "." parts and
// trailing separators dropped, ".." kept. Roots and display names use it.
Result<Path> absolute_path(const Path& path);

}  // namespace zq::vfs
