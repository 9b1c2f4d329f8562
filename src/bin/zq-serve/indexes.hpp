#pragma once
// Plain-text indexes of the game data, since the page cannot list folders
// over HTTP. All listings go through the installed file access, so they
// describe the data exactly as the routes serve it.

#include <filesystem>
#include <string>
#include <vector>

#include "zq/error.hpp"

namespace zq::serve {

struct Conf;

// Folders below a language data set's root that the deep index enters.
inline constexpr int deep_index_depth = 3;

// A folder that cannot be listed fails an index ("{folder}: {reason}"):
// an index that leaves out what it could not read would pass for the whole
// game data. Files whose size cannot be read are left out.

// "{size}\t{path}\n" for every file down to three folders below root,
// sorted as byte strings.
Result<std::string> deep_index(const std::filesystem::path& root);
// Appends the lines of folder (at relative prefix) to lines, entering
// subfolders while depth is above 0.
Result<void> walk(const std::string& prefix, const std::filesystem::path& folder, int depth,
                  std::vector<std::string>& lines);
// The game data root's files and the files of its direct folders, in
// listing order.
Result<std::string> data_index(const std::filesystem::path& data);
// "data\t{source}\n", then "{i}\t{name}\n" per language data set.
std::string lang_list(const Conf& conf);

}  // namespace zq::serve
