#pragma once
// Path guards: turning a URL path into a file that is sure to lie inside a
// given folder, on the host or in the mounted game data.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zq/error.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {

using Path = std::filesystem::path;

// "%XX" escapes decoded; none for a malformed escape or a result that is not
// UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// The host-side path guard: the regular file that rel names below root,
// following links only while they stay inside root.
std::optional<Path> confined(const Path& root, std::string_view rel);
// A file the game data guard lets through: its path, and for a file inside a
// disc image or an installer archive what the data set's lookup found, so
// that the response reads every piece without looking it up again. A file
// that a host folder of the data set holds comes as its host path alone.
struct GameFile {
    Path path;
    std::optional<vfs::Hit> hit;
};
// The same guard for the game data, which also hides recycle-bin folders.
std::optional<GameFile> confined_game(const Path& root, std::string_view rel);

// Whether path lies inside a mounted game data set, which is read through
// the installed file access instead of the host file system.
bool mounted(const Path& path);

// Canonical (absolute, links resolved) form of path, with the system's
// error text.
Result<Path> canonical_path(const Path& path);

}  // namespace zq::serve
