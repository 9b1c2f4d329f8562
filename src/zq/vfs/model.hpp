#pragma once
// The game data's model: layers (host folders, folders inside disc images,
// the game's entries of an installer archive), one layer's answer to a
// lookup, and the data set that asks its layers in order.

#include <concepts>
#include <cstdint>
#include <functional>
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
// The game's initial state (what New Game loads) and its program, whose
// tables the engine reads and whose build tells the release apart; in the
// letter case the game ships them.
inline constexpr char state_file[] = "Karnex.gam";
inline constexpr char program_file[] = "Karnex.exe";

// An installer archive entry that a file of the game data is decoded from.
struct ArchiveEntry {
    std::shared_ptr<gentee::Setup> setup;
    std::size_t index = 0;  // into the archive's entries
};

// One item of a folder listing offered by a folder hit: its name, the name to
// join onto the listing's path (the exact host bytes for host items) and
// whether it is a folder.
using Offer = std::function<void(std::string name, const Path& file_name, bool dir)>;

// One layer's answer to a lookup. Every kind of layer has its own kinds of
// hit, one for files and one for folders. A file hit answers size, read,
// read_at, and host_path when the file is a host file that may be opened by
// that path; a folder hit answers list. The FileHit and DirHit concepts below
// spell that out, and Hit forwards to whichever kind it holds, so a new
// layer kind adds its hits to the variant and to its own source file only.
struct Hit {
    // A file or folder in a host folder layer (host_layer.cpp).
    struct HostFile {
        Path path;  // canonical
        Result<std::uint64_t> size() const;
        Result<Bytes> read() const;
        Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
        const Path* host_path() const { return &path; }
        std::optional<ArchiveEntry> archive_entry() const { return std::nullopt; }
    };
    struct HostDir {
        Path path;  // canonical
        Result<void> list(const Offer& offer) const;
    };
    // A file or folder of a disc image layer (image_layer.cpp).
    struct IsoFile {
        std::shared_ptr<iso::Image> image;
        std::size_t node = 0;
        Result<std::uint64_t> size() const;
        Result<Bytes> read() const;
        Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
        const Path* host_path() const { return nullptr; }
        std::optional<ArchiveEntry> archive_entry() const { return std::nullopt; }
    };
    struct IsoDir {
        std::shared_ptr<iso::Image> image;
        std::size_t node = 0;
        Result<void> list(const Offer& offer) const;
    };
    // A file or folder of an installer archive layer (setup_layer.cpp).
    struct SetupFile {
        std::shared_ptr<gentee::Setup> setup;
        std::size_t index = 0;  // into the archive's entries
        Result<std::uint64_t> size() const;
        Result<Bytes> read() const;
        Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
        const Path* host_path() const { return nullptr; }
        std::optional<ArchiveEntry> archive_entry() const { return ArchiveEntry{setup, index}; }
    };
    struct SetupDir {
        std::string key;  // lower-cased folder path inside the archive, empty for its top
        std::shared_ptr<gentee::Setup> setup;
        std::shared_ptr<const std::vector<std::size_t>> members;
        Result<void> list(const Offer& offer) const;
    };

    std::variant<HostFile, HostDir, IsoFile, IsoDir, SetupFile, SetupDir> kind;

    bool is_dir() const;
    // A file hit's size and bytes; a folder hit has none (size 0, no bytes).
    Result<std::uint64_t> size() const;
    Result<Bytes> read() const;
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    // The canonical host path of a file that a host file holds; none for a
    // file inside an image or an archive, and for folders.
    const Path* host_path() const;
    // The archive entry a file is decoded from; none for other files.
    std::optional<ArchiveEntry> archive_entry() const;
    // Offers a folder hit's items in the layer's order; nothing for a file.
    Result<void> list(const Offer& offer) const;
};

template <class K>
concept FileHit = requires(const K& k, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    { k.size() } -> std::same_as<Result<std::uint64_t>>;
    { k.read() } -> std::same_as<Result<Bytes>>;
    { k.read_at(offset, buffer) } -> std::same_as<Result<std::size_t>>;
    { k.host_path() } -> std::same_as<const Path*>;
    { k.archive_entry() } -> std::same_as<std::optional<ArchiveEntry>>;
};
template <class K>
concept DirHit = requires(const K& k, const Offer& offer) {
    { k.list(offer) } -> std::same_as<Result<void>>;
};

// A game path being looked up over the layers, with its lower-cased key
// (slash_lower) made once, the first time a layer asks for it.
class Query {
public:
    explicit Query(const Path& path) : path_(path) {}
    const Path& path() const { return path_; }
    const std::string& key() const;

private:
    const Path& path_;
    mutable std::optional<std::string> key_;
};

// What a layer is, for status pages and for callers that care where the
// files come from: its kind's name ("folder", "image" or "archive"), the path
// it shows, and per kind the host folder, or the image and the folder's path
// inside it.
struct LayerFacts {
    std::string_view kind;
    std::string path;
    const Path* host_folder = nullptr;
    std::shared_ptr<iso::Image> image;
    std::string sub;
};

// One source of game files. Every kind of layer answers the same three
// questions (the LayerKind concept below): its hit for a game path, one line
// naming it, and its facts. Layer forwards to the kind it holds.
struct Layer {
    // A game folder on the host; path is canonical (links resolved).
    // (host_layer.cpp)
    struct Dir {
        Path path;
        std::optional<Hit> lookup(const Query& query) const;
        std::string describe() const;
        LayerFacts facts() const;
    };
    // A folder inside a disc image: node is the folder's index in the image's
    // nodes; sub its path inside the image ("/" between parts, empty for the
    // image's root). (image_layer.cpp)
    struct Iso {
        std::size_t node = 0;
        std::shared_ptr<iso::Image> image;
        std::string sub;
        std::optional<Hit> lookup(const Query& query) const;
        std::string describe() const;
        LayerFacts facts() const;
    };
    // The game's part of an installer archive: members are indices, in
    // archive order, of the archive's entries that belong to the game; desc
    // says where the archive lies. (setup_layer.cpp)
    struct Setup {
        std::shared_ptr<gentee::Setup> setup;
        std::shared_ptr<const std::vector<std::size_t>> members;
        std::string desc;
        std::optional<Hit> lookup(const Query& query) const;
        std::string describe() const;
        LayerFacts facts() const;
    };

    std::variant<Dir, Iso, Setup> kind;

    // The layer's hit for the game path, if it has the path.
    std::optional<Hit> lookup(const Query& query) const;
    // One line naming the layer, for messages.
    std::string describe() const;
    LayerFacts facts() const;
};

template <class K>
concept LayerKind = requires(const K& k, const Query& query) {
    { k.lookup(query) } -> std::same_as<std::optional<Hit>>;
    { k.describe() } -> std::same_as<std::string>;
    { k.facts() } -> std::same_as<LayerFacts>;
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
