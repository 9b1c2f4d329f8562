#pragma once
// The game data's model: layers (host folders, folders inside disc images,
// the game's entries of an installer archive), one layer's answer to a
// lookup, and the data set that asks its layers in order.

#include <cstdint>
#include <map>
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
#include "zq/vfs/check.hpp"
#include "zq/vfs/paths.hpp"

namespace zq::gentee {
class Setup;
}

namespace zq::vfs {

using Bytes = io::Bytes;

// The game database, in the letter case the game ships it: the file that
// marks a game root and that every copy of the game must hold. Lookups of it
// ignore letter case.
inline constexpr char database_file[] = "Karnex.hdb";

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

// A language (a code such as "fr" or a word such as "French"); none means
// English where a disc carries several.
using Lang = std::optional<std::string_view>;
// Opened disc images by canonical path. Images never change once open, so
// several data sets may share one.
using ImageCache = std::map<Path, std::shared_ptr<iso::Image>>;

// One game data tree. Immutable once built; shared by every thread.
// Game paths are relative, "/" between folders, matched without regard to
// letter case; a root, ".." or drive prefix never matches.
struct DataSet {
    Path root;                  // where VfsFs serves this data set
    std::vector<Layer> layers;  // lookups ask them first to last
    std::vector<std::shared_ptr<iso::Image>> images;
    std::vector<std::string> skipped;  // folders of other languages left out
    std::vector<Path> sources;         // as given, not made absolute
    // The language folders that were kept where a folder or image carried
    // several (same forms as skipped), so that a language data set can tell
    // whether it really got the language it asked for.
    std::vector<std::string> chosen;
    // Damage that opening read around, for the player to hear at start-up:
    // the warnings of the images (cut short, records past their end).
    std::vector<std::string> notes;
    // Setup programs whose installer archive could not be read, each
    // "{program}: {why}"; the game files they hold are missing.
    std::vector<std::string> damaged_setups;

    // Builds a data set (not mounted) from disc images, folders of images,
    // copied discs and installed game folders; lang chooses among language
    // folders. Errors are one-line messages for the player.
    static Result<DataSet> open_lang(const std::vector<Path>& paths, Lang lang);
    // The same, taking disc images from images when they are there and
    // adding the ones it opens: a caller that builds several data sets from
    // the same discs (the game data search) reads each image's tree once.
    static Result<DataSet> open_lang(const std::vector<Path>& paths, Lang lang, ImageCache* images);
    // The language codes of the skipped folders, each once, in skipped order.
    std::vector<std::string> skipped_langs() const;
    // The required game files and movie archives that are missing, worded as
    // advice; empty when nothing is missing.
    std::vector<Finding> check() const;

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

}  // namespace zq::vfs
