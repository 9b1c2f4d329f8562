#pragma once
// The completeness check's findings and the game files a host folder holds
// as something other than a regular file.

#include <string>
#include <vector>

#include "zq/vfs/paths.hpp"

namespace zq::vfs {

struct DataSet;

// One gap that the completeness check found: fatal ones stop the game from
// running at all.
struct Finding {
    bool fatal = false;
    std::string message;
    bool operator==(const Finding&) const = default;
};

// The game's own files (the required ones and the movie archives) that a
// host folder holds as something other than a regular file, each as a line
// for the player; of a data set, or of an installed game folder read as is.
std::vector<std::string> irregular_files(const DataSet& set);
std::vector<std::string> irregular_files(const Path& folder);

}  // namespace zq::vfs
