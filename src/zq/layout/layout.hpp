#pragma once
// Where the programs find what lies outside their executables: beside the
// source tree they were built from (development builds only), or in the
// installed tree around the executable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zq/sys/sys.hpp"

namespace zq::layout {

using Path = std::filesystem::path;

// The source tree the programs were built from, in a development build;
// none in a build made for installing, whose programs never look there.
std::optional<Path> source_root();

// The development copy of the game data beside the source tree
// (../data/InstalledGame); an empty path, which names no folder, in a build
// made for installing.
Path dev_game_data();

// The development trace file beside the source tree
// (../traces/fo-009.jsonl); none in a build made for installing.
std::optional<Path> dev_trace();

// The installed web front-end for an executable in exe_dir: the zq/www
// data folder of the same installation prefix, found relative to the
// executable, so that a prefix moved elsewhere as a whole still finds it.
Path installed_web(const Path& exe_dir);

// A file or folder of the programs' own, rel below the user folder of its
// kind (sys::user_dir): that place, unless nothing is there yet while the
// former place (sys::former_user_dir) has it. Then the former place is used,
// so that nothing the user had is lost, and remembered for former_places().
// rel empty names the folder itself. None without a user folder.
std::optional<Path> user_path(sys::UserDir kind, const Path& rel);

// A former place in use, and the place its files now belong.
struct FormerPlace {
    Path former, current;
};
// The former places user_path() has chosen so far, each once.
std::vector<FormerPlace> former_places();
// The line that says so: "{former} is where earlier versions kept this;
// it is still read, but its place is now {current} (move it there)".
std::string former_place_note(const FormerPlace& p);

}  // namespace zq::layout
