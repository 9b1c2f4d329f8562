#pragma once
// Where the programs find what lies outside their executables: beside the
// source tree they were built from (development builds only), or in the
// installed tree around the executable.

#include <filesystem>
#include <optional>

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

}  // namespace zq::layout
