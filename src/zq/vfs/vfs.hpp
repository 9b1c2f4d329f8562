#pragma once
// The game data file system: one read-only, case-insensitive tree (a data
// set) built from host folders, folders inside disc images and the game's
// entries of an installer archive; the process-wide table of mounted data
// sets; and VfsFs, the file access that serves every mounted data set as a
// folder of the host file system.

#include <cstdint>
#include <filesystem>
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

namespace zq::gentee {
class Setup;
}

namespace zq::vfs {

using Bytes = io::Bytes;
using Path = std::filesystem::path;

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

// One gap that the completeness check found: fatal ones stop the game from
// running at all.
struct Finding {
    bool fatal = false;
    std::string message;
    bool operator==(const Finding&) const = default;
};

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

// Puts the data set into the process-wide table, replacing one with an equal
// root, and hands it back shared.
std::shared_ptr<const DataSet> mount(DataSet set);
// The mounted data set whose root holds path (the innermost one), with the
// rest of path below that root.
std::optional<std::pair<std::shared_ptr<const DataSet>, Path>> find(const Path& path);
// Makes VfsFs the process's file access. Fails ("disc images: another file
// backend is installed") when another one was fixed first.
Result<void> install();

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

// --- Where the game lies in folders and images -------------------------------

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
// An installer archive whose entries hold the game database: the archive,
// the indices of the entries that form the game data, and the archive's path
// relative to where the search started.
struct SetupFind {
    std::shared_ptr<gentee::Setup> setup;
    std::shared_ptr<const std::vector<std::size_t>> members;
    std::string path;
};

// Whether any (lower-cased name, is-folder) item marks a game root.
bool is_root_names(std::span<const std::pair<std::string, bool>> items);
namespace dir_roots {
// Appends the game roots at and below folder (depth 3 at the top), a folder
// before its sub-folders, folders listed by name.
void walk(const Path& folder, int depth, std::vector<Path>& out);
}  // namespace dir_roots
namespace iso_roots {
void walk(const iso::Image& image, std::size_t node, const std::string& path, int depth, std::vector<IsoRoot>& out);
}  // namespace iso_roots
// An installed game holds its files at its top and no installer folders.
bool is_installed(const Path& folder, const std::vector<Path>& roots);
// The disc image files and cue sheets directly in folder: those with an
// image's name (.iso .cdr .toast .dmg .img .bin .mdf .cue) and any other
// file whose content is one.
std::vector<Path> image_candidates(const Path& folder);
// The image candidates of folder's immediate sub-folders.
std::vector<Path> sub_images(const Path& folder);
// The language family of a root path: installer folders belong to their parent.
std::string family(std::string_view path);
// The folder names (lower case) that denote a language.
std::vector<std::string> family_names(std::string_view lang);
struct FamilyChoice {
    std::vector<std::size_t> kept;      // indices into the given paths, in order
    std::vector<std::string> left_out;  // families of other languages, sorted
    std::optional<std::string> chosen;  // the family kept when there was a choice
};
// The language choice among root paths.
FamilyChoice one_family(const std::vector<std::string>& paths, Lang lang);
// The installer archives in folder and in the roots (folder first). A
// setup program whose archive is there but cannot be read is passed over;
// when damaged is given, it gets one "{program}: {why}" line for each.
std::vector<SetupFind> dir_setups(const Path& folder, const std::vector<DirRoot>& roots,
                                  std::vector<std::string>* damaged = nullptr);
std::vector<SetupFind> iso_setups(const std::shared_ptr<iso::Image>& image, const std::vector<IsoRoot>& roots,
                                  std::vector<std::string>* damaged = nullptr);
// The entries that belong to the game: those sharing the database's extra value.
std::vector<std::size_t> game_entries(const gentee::Setup& archive, std::size_t database);

// The game's own files (the required ones and the movie archives) that a
// host folder holds as something other than a regular file, each as a line
// for the player; of a data set, or of an installed game folder read as is.
std::vector<std::string> irregular_files(const DataSet& set);
std::vector<std::string> irregular_files(const Path& folder);

// Whether the image holds an installer cabinet (a .cab over 4096 bytes at
// the top or up to two folders down).
bool has_cab(const iso::Image& image);

// --- Opening and mounting the game data --------------------------------------

// One progress line for the player.
using Log = std::function<void(std::string_view)>;

// False exactly when paths is one installed game folder, read straight from the host.
bool needs_vfs(const std::vector<Path>& paths);
// Logs what the data set is made of (its images, layers and left-out
// language folders), the damage opening read around, and the warnings among
// the findings; answers the fatal
// findings' messages joined by "; ", empty when there are none.
std::string announce(const DataSet& set, const std::vector<Finding>& findings, const Log& log);
// What the completeness check's findings do: fatal ones fail the call (game
// data to play), or every one is only a warning (a copy read for something
// else, such as an English copy read for its captions).
enum class Findings { may_fail, warn };
// Opens, mounts and announces the game data; answers the host path under
// which it is read. Fatal findings fail the call after mounting.
Result<Path> data_root_lang(const std::vector<Path>& paths, Lang lang, const Log& log,
                            Findings findings = Findings::may_fail);
Result<Path> data_root(const std::vector<Path>& paths, const Log& log);
// data_root with each line written to the standard error stream as
// "{label}: {}"; the failure is returned for the program to report.
Result<Path> data_root_logged(std::string_view label, const std::vector<Path>& paths,
                              Findings findings = Findings::may_fail);

// The file access over the mounted data sets: a path under a mounted root is
// answered from that data set, every other path from the host.
class VfsFs final : public io::Fs {
public:
    Result<Bytes> read(const Path& path) const override;
    Result<std::vector<io::Entry>> read_dir(const Path& path) const override;
    Result<std::uint64_t> size(const Path& path) const override;
    Result<std::size_t> read_at(const Path& path, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) const override;
    bool is_file(const Path& path) const override;
    Result<void> write(const Path& path, std::span<const std::uint8_t> bytes) const override;
};

}  // namespace zq::vfs
