#pragma once
// The game data file system: one read-only, case-insensitive tree (a data
// set) built from host folders, folders inside disc images and the game's
// entries of an installer archive; the process-wide table of mounted data
// sets; and VfsFs, the file access that serves every mounted data set as a
// folder of the host file system.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zq/error.hpp"
#include "zq/io/io.hpp"
#include "zq/iso/iso.hpp"

namespace zq::gentee {
class Setup;
}

namespace zq::vfs {

using Bytes = io::Bytes;
using Path = std::filesystem::path;

// One source of game files.
struct Layer {
    // A game folder on the host; path is canonical (links resolved).
    struct Dir {
        Path path;
    };
    // A folder inside a disc image: node is the folder's index in the image's
    // nodes; sub its path inside the image ("/" between parts, empty for the
    // image's root).
    struct Iso {
        std::size_t node = 0;
        std::shared_ptr<iso::Image> image;
        std::string sub;
    };
    // The game's part of an installer archive: members are indices, in
    // archive order, of the archive's entries that belong to the game; desc
    // says where the archive lies.
    struct Setup {
        std::shared_ptr<gentee::Setup> setup;
        std::shared_ptr<const std::vector<std::size_t>> members;
        std::string desc;
    };

    std::variant<Dir, Iso, Setup> kind;

    // One line naming the layer, for messages.
    std::string describe() const;
};

// One layer's answer to a lookup.
struct Hit {
    struct HostFile {
        Path path;  // canonical
    };
    struct HostDir {
        Path path;  // canonical
    };
    struct IsoFile {
        std::shared_ptr<iso::Image> image;
        std::size_t node = 0;
    };
    struct IsoDir {
        std::shared_ptr<iso::Image> image;
        std::size_t node = 0;
    };
    struct SetupFile {
        std::shared_ptr<gentee::Setup> setup;
        std::size_t index = 0;  // into the archive's entries
    };
    struct SetupDir {
        std::string key;  // lower-cased folder path inside the archive, empty for its top
        std::shared_ptr<gentee::Setup> setup;
        std::shared_ptr<const std::vector<std::size_t>> members;
    };

    std::variant<HostFile, HostDir, IsoFile, IsoDir, SetupFile, SetupDir> kind;

    bool is_dir() const;
};

// The size and bytes of a file hit, read from what the lookup found: a
// caller that reads one file in many pieces looks it up once.
Result<std::uint64_t> size(const Hit& hit);
Result<std::size_t> read_at(const Hit& hit, std::uint64_t offset, std::span<std::uint8_t> buffer);

// One game data tree. Immutable once built; shared by every thread.
// Game paths are relative, "/" between folders, matched without regard to
// letter case; a root, ".." or drive prefix never matches.
struct DataSet {
    Path root;                  // where VfsFs serves this data set
    std::vector<Layer> layers;  // lookups ask them first to last
    std::vector<std::shared_ptr<iso::Image>> images;
    std::vector<std::string> skipped;  // folders of other languages left out
    std::vector<Path> sources;         // as given, not made absolute

    // At most one hit per layer, in layer order.
    std::vector<Hit> hits(const Path& path) const;
    // The first hit when it is a file; else "{}: not in the game data".
    Result<Hit> file(const Path& path) const;
    Result<Bytes> read(const Path& path) const;
    Result<std::uint64_t> size(const Path& path) const;
    Result<std::size_t> read_at(const Path& path, std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    // The folder's items merged over all layers: first layer first, each
    // name (in any letter case) once; the installer's own copies of the game
    // folders are hidden at the top.
    Result<std::vector<io::Entry>> read_dir(const Path& path) const;
};

// Puts the data set into the process-wide table, replacing one with an equal
// root, and hands it back shared.
std::shared_ptr<const DataSet> mount(DataSet set);
// The mounted data set whose root holds path (the innermost one), with the
// rest of path below that root.
std::optional<std::pair<std::shared_ptr<const DataSet>, Path>> find(const Path& path);
// Makes VfsFs the process's file access; false when another one was fixed first.
bool install();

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

// The file access over the mounted data sets: a path under a mounted root is
// answered from that data set, every other path from the host.
class VfsFs final : public io::Fs {
public:
    Result<Bytes> read(const Path& path) const override;
    Result<std::vector<io::Entry>> read_dir(const Path& path) const override;
    Result<std::uint64_t> size(const Path& path) const override;
    Result<std::size_t> read_at(const Path& path, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) const override;
    bool ranged() const override { return false; }
    bool is_file(const Path& path) const override;
    Result<void> write(const Path& path, std::span<const std::uint8_t> bytes) const override;
};

}  // namespace zq::vfs
