#pragma once
// The player's settings file, settings.txt, shared with the engine's in-game
// settings screen: the ordered key/value settings with their defaults, the
// fixed table of what the settings screen offers, the lenient parser with its
// warnings, the writer, and where the file lives. The host tools write only
// the remembered game data (the "data" line) into it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq/error.hpp"

namespace zq::front::settings {

using Path = std::filesystem::path;

// One choice a setting offers: the value stored in the file and its label.
struct Choice {
    std::string_view value;
    std::string_view label;
};

// A value name the settings screen renamed: the current name and the one
// it had before.
struct Rename {
    std::string_view now;
    std::string_view before;
};

// One row of the settings screen.
struct Opt {
    std::string_view key;
    std::string_view label;
    std::string_view shortcut;  // the key combination that changes it in the game, or empty
    std::string_view hint;      // one line of help
    // In the order shown; empty for a number from 0 to 100.
    std::span<const Choice> choices;
    // Kept for the engine's settings screen, which lays out and migrates its
    // rows with them; nothing in these tools reads them.
    int screen_group = 0;
    int screen_migrate = 0;
    std::span<const Rename> screen_renames;
};

// The 13 rows in the order of the file and of the settings screen.
std::span<const Opt> table();
// The row of a key, or none.
const Opt* opt(std::string_view key);

// (variable, value) pairs of the engine's host preferences.
using HostPrefs = std::vector<std::pair<std::uint32_t, std::int32_t>>;
// Parses "var:value var:value …" (var in hex, value a signed decimal);
// the first word that breaks a rule fails the whole text.
Result<HostPrefs> parse_host_prefs(std::string_view value);

class Settings;

// A parsed file: the settings and one warning per line that could not be used.
struct Parsed;

class Settings {
public:
    // The settings in the order they are written.
    std::vector<std::pair<std::string, std::string>> entries;

    // The defaults: the 13 table keys in table order with their default
    // values. ("default" is a C++ keyword.)
    static Settings defaults();

    // The value of the first entry with key, or none.
    std::optional<std::string_view> get(std::string_view key) const;

    // Sets one value: "data" and "host_prefs" are added at the end or
    // replaced; a table key is validated (older value names accepted,
    // volume read as a number and clamped to 0..100) and replaced in place.
    Result<void> set(std::string_view key, std::string_view value);
    // Sets "data" to the paths joined with ":".
    Result<void> set_data_paths(std::span<const Path> paths);

    // Reads the file text over base; bad lines and values become warnings and
    // leave the earlier value in place.
    static Parsed parse_over(const Settings& base, std::string_view text);
    // The whole file: the header line, then "key = value" per entry.
    std::string to_text() const;

    // The file text with only the lines of keys changed: the first line of
    // each key takes this list's value, later lines of that key go, and a key
    // with no line is added at the end. Every other line stays byte for
    // byte, comments and keys this program does not know included.
    std::string rewrite(std::string_view text, std::span<const std::string_view> keys) const;

    // Reads the file at path over base; a file that cannot be read, is not
    // UTF-8 or is too large to be a settings file gives base and no warnings.
    static Parsed load(const Path& path, const Settings& base);
    // Writes to_text() to path (see write_file).
    Result<void> save(const Path& path) const;
};

struct Parsed {
    Settings settings;
    std::vector<std::string> warnings;
};

// The keys of the file text's "key = value" lines, in line order.
std::vector<std::string> line_keys(std::string_view text);

// The whole settings file as UTF-8 text. Errors: the host's; "not a regular
// file"; "larger than … bytes, not a settings file"; "not UTF-8 text".
Result<std::string> read_text(const Path& path);

// Replaces the settings file with text: at the target of a symbolic link,
// through a temporary file in the same folder that is flushed and renamed,
// with the old file's permission bits, so a crash or a full disk leaves
// either the old file or the new one. Missing folders are created.
Result<void> write_file(const Path& path, std::string_view text);

// ZQ_CONFIG when set and not empty; else settings.txt in the user's
// settings folder (layout::user_path: ~/.config/zq or $XDG_CONFIG_HOME/zq;
// ~/Library/Application Support/zq-port on macOS); else none.
std::optional<Path> config_path();

}  // namespace zq::front::settings
