#pragma once
// Where the game lies in host folders and disc images: game roots, image
// candidates and installer cabinets.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zq/io/io.hpp"
#include "zq/iso/iso.hpp"
#include "zq/vfs/paths.hpp"

namespace zq::vfs {

// A game root found in an image: the folder's node and its path inside the
// image ("/" between names as recorded, empty for the image's top).
struct IsoRoot {
    std::size_t node = 0;
    std::string path;
    bool operator==(const IsoRoot&) const = default;
};
// A game root found on the host, with its path relative to where the walk
// started ("/" between parts).
struct DirRoot {
    Path path;
    std::string rel;
};
// Whether any (lower-cased name, is-folder) item marks a game root.
bool is_root_names(std::span<const std::pair<std::string, bool>> items);
// Host folders listed during one opening, each once however many scans look
// at it, its items sorted by name (bytes) so that results never depend on
// the order in which the host happens to list them. One thread's.
class Listings {
public:
    // The folder's items; none when it cannot be listed.
    const std::vector<io::Entry>* of(const Path& folder);
    // The same, listed afresh and not kept.
    static std::optional<std::vector<io::Entry>> list(const Path& folder);

private:
    std::map<Path, std::optional<std::vector<io::Entry>>> known_;
};
namespace dir_roots {
// Appends the game roots at and below folder (depth 3 at the top), a folder
// before its sub-folders, folders listed by name.
void walk(const Path& folder, int depth, std::vector<Path>& out);
void walk(const Path& folder, int depth, std::vector<Path>& out, Listings& lists);
}  // namespace dir_roots
namespace iso_roots {
void walk(const iso::Image& image, std::size_t node, const std::string& path, int depth, std::vector<IsoRoot>& out);
}  // namespace iso_roots
// An installed game holds its files at its top and no installer folders.
bool is_installed(const Path& folder, const std::vector<Path>& roots);
// The disc image files and cue sheets directly in folder: those with an
// image's name (.iso .cdr .toast .dmg .img .bin .mdf .cue) and any other
// file whose content is one.
// Files that need their content looked at are sniffed side by side.
std::vector<Path> image_candidates(const Path& folder);
std::vector<Path> image_candidates(const Path& folder, Listings& lists);
// The image candidates of folder's immediate sub-folders.
std::vector<Path> sub_images(const Path& folder);
std::vector<Path> sub_images(const Path& folder, Listings& lists);
// Whether the image holds an installer cabinet (a .cab over 4096 bytes at
// the top or up to two folders down).
bool has_cab(const iso::Image& image);

}  // namespace zq::vfs
