#pragma once
// Finding the player's game data: from the paths given (--data, ZQ_DATA,
// plain arguments), the development copy, the place remembered after an
// earlier run, or what lies next to the program; judging each candidate
// without mounting it, mounting only the one taken, saying what was taken
// and why, and remembering it in the settings file for the next start.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/error.hpp"

namespace zq::vfs {
struct DataSet;
}

namespace zq::locate {

using Path = std::filesystem::path;
// Receives advisory lines; the programs print each as "{program}: {line}".
using Note = std::function<void(std::string_view)>;

// Where a candidate came from, in the order candidates are tried.
enum class Kind : std::uint8_t {
    data = 0,        // the --data options (plain path arguments after them)
    env = 1,         // ZQ_DATA
    given = 2,       // the plain path arguments
    dev = 3,         // the development copy in the source tree
    remembered = 4,  // the settings file's data key
    beside = 5,      // found next to the program
    dialog = 6,      // chosen in a file dialog (not made by these programs)
};
std::string_view label(Kind kind);

// One candidate.
struct Found {
    std::vector<Path> paths;  // one folder, or several disc images
    std::string text;         // show(paths); for kind beside, scan's description
    Kind kind = Kind::data;
};

// A search's answer: the data root and the candidate it came from.
struct Taken {
    Path root;
    Found found;
};
// Taken; none when nothing was found; or the fatal message of a candidate
// the user gave.
using Outcome = Result<std::optional<Taken>>;

// The inputs of one search.
struct Search {
    std::vector<Path> data;        // --data, in order
    std::vector<Path> env;         // ZQ_DATA split at ":"
    std::vector<Path> given;       // plain path arguments
    std::vector<Path> remembered;  // the settings file's data value split at ":"
    std::vector<Path> beside;      // folders to scan next to the program
    Path dev;                      // the development copy; empty for none

    // The user's, the environment's, the development copy's and the
    // remembered candidates.
    std::vector<Found> candidates(const Note& note) const;
    // The candidates in order, then, only when none of them was taken and
    // none failed fatally, the folders next to the program.
    Outcome resolve(const Note& note) const;
};

// The candidates next to the program, best first: fewest completeness
// findings, then the English DVD Edition, then more disc images, then the
// first path in host path order.
std::vector<Found> scan(std::span<const Path> dirs, const Note& note);
// Tries the candidates in order; the first that opens is mounted and taken.
Outcome resolve(std::span<const Found> candidates, const Note& note);
// Judges the paths as game data and, when they pass, mounts them as the
// process's game data; the data root. Strict: the game database and the
// initial game state must be there.
Result<Path> open(std::span<const Path> paths, bool strict, const Note& note);

// The program's folder and the current folder, as dirs_to_scan chooses.
std::vector<Path> beside_dirs();
std::vector<Path> dirs_to_scan(const std::optional<Path>& exe_dir, const std::optional<Path>& cwd,
                               const std::optional<Path>& home);
// A folder that holds the game database (any letter case).
bool is_install_dir(const Path& dir);
// A name ending in .iso, .mdf, .bin or .img (any letter case).
bool is_image_name(const Path& path);
// Whether dir holds a regular file (following links) whose name, lower-cased,
// is name.
bool has_file(const Path& dir, std::string_view name);
// The English DVD Edition: its English folder, or its executable.
bool is_english(const vfs::DataSet& set);
// The paths displayed, joined with ", ".
std::string show(std::span<const Path> paths);

// Component by component, bytes within a component.
bool host_path_less(const Path& a, const Path& b);
// A path list split at ":", empty pieces dropped.
std::vector<Path> split_list(std::string_view text);

// The text a program prints when it finds no game data.
extern const std::string_view not_found_text;

// The entry point of both programs: finds, mounts and announces the game
// data (each line "{program}: {}" on the standard error stream), remembers
// it when may_remember allows and the choice is worth it; the data root.
// When there is none the error's text is not_found_text or the fatal
// message, for the program to report before it ends with status 2.
Result<Path> find_data(std::string_view program, std::span<const Path> data, std::span<const Path> given,
                       const Path& dev, bool may_remember);
// Writes the paths (made absolute) as the settings file's data key, changing
// no other line; nothing is written when they are already remembered.
Result<void> remember(const Path& settings_path, std::span<const Path> paths);
// Each path canonical, else absolute against the current folder, else as is.
std::vector<Path> absolute(std::span<const Path> paths);

}  // namespace zq::locate
