#pragma once
// The web server's configuration: everything start-up resolved, frozen before
// the first connection is accepted and shared read-only by every connection
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zq::serve {

using Path = std::filesystem::path;

// One further language version of the game data, served under /lang/n/.
struct Lang {
    Path root;
    std::string name;
};

struct Conf {
    Path data;                 // game data root
    Path web;                  // canonical web front-end folder
    std::vector<Path> fonts;   // searched in order for font files
    std::vector<Lang> langs;   // langs[0] is also /en/ and /en-index
    std::string source;        // display name of the game data's sources
    std::optional<Path> cache; // canonical cache folder, when it exists
    std::optional<Path> saves; // canonical saves folder when the server keeps saves
    std::optional<Path> trace; // JSON-lines trace file served at /trace.jsonl
    std::vector<std::string> allow_hosts;  // host names answered besides IP literals and localhost
};

}  // namespace zq::serve
