#pragma once
// Indexes of the game data, since the page cannot list folders over HTTP.
// An index is built once as entries and formatted as text only where it is
// sent ("{size}\t{path}\n" a file); the status facts and start-up read the
// entries themselves. All listings go through the installed file access, so
// they describe the data exactly as the routes serve it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zq/error.hpp"

namespace zq::serve {

struct Conf;

// Folders below a language data set's root that the deep index enters.
inline constexpr int deep_index_depth = 3;

// One file of an index: its path relative to the indexed folder ("/"
// between folders, never a tab or a line break) and its size.
struct IndexEntry {
    std::string path;
    std::uint64_t size = 0;
};
using Index = std::vector<IndexEntry>;

// The text an index is sent as: "{size}\t{path}\n" per entry, in order.
std::string format_index(const Index& index);

// A folder that cannot be listed fails an index ("{folder}: {reason}"):
// an index that leaves out what it could not read would pass for the whole
// game data. Files whose size cannot be read are left out.

// Every file down to three folders below root, sorted by their lines as byte
// strings.
Result<Index> deep_entries(const std::filesystem::path& root);
// Appends the files of folder (at relative prefix) to index, entering
// subfolders while depth is above 0.
Result<void> walk(const std::string& prefix, const std::filesystem::path& folder, int depth, Index& index);
// The game data root's files and the files of its direct folders, in
// listing order.
Result<Index> data_entries(const std::filesystem::path& data);

// The same, formatted.
Result<std::string> deep_index(const std::filesystem::path& root);
Result<std::string> data_index(const std::filesystem::path& data);

// "data\t{source}\n", then "{i}\t{name}\n" per language data set.
std::string lang_list(const Conf& conf);

}  // namespace zq::serve
