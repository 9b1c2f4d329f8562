#pragma once
// Language data sets: the other language folders of the player's discs (and
// a separately given English copy), each mounted as a data set of its own
// under "<root>/<code>.lang", with a short name to show in the settings.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/error.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/startup.hpp"

namespace zq::vfs {

// "en", "fr" or "de" for a folder path or description whose last part names
// a language folder.
std::optional<std::string> family_lang(std::string_view text);

// Opens the sources again with the language lang and mounts the result at
// "<root>/<lang>.lang"; answers that root.
Result<Path> mount_lang(const std::vector<Path>& paths, std::string_view lang);

struct MountedLang {
    std::string folder;  // the skipped folder's name on the disc
    std::string code;
    Path root;
};
// Mounts every skipped language of the data set mounted exactly at root.
std::vector<MountedLang> mount_skipped_all(const Path& root, const Log& log);

struct LangSet {
    Path root;
    std::string name;
};
// The English data set (when given) and its other languages, then the other
// languages of the main data set, each root once.
std::vector<LangSet> lang_sets(const Path& main_root, const std::optional<Path>& en_root, const Log& log);

// The sources of the data set mounted exactly at root, else root alone.
std::vector<Path> sources_of(const Path& root);
// The paths listed in an environment variable (":"-separated).
std::vector<Path> env_sources(const char* variable);
// A short name for people: "CD1.iso +6", "DVD.iso, FRENCH", "Karnex".
std::string source_name(const std::vector<Path>& sources, std::optional<std::string_view> folder);

}  // namespace zq::vfs
