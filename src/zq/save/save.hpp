#pragma once
// Saved games kept on the host: the names a saves folder may hold and where
// the folder lies by default.

#include <filesystem>
#include <string>
#include <string_view>

namespace zq::save {

// The saves folder: ZQ_SAVES, else "saves" in the user's data folder
// (layout::user_path: ~/.local/share/zq/saves or $XDG_DATA_HOME/zq/saves;
// ~/Library/Application Support/zq-port/saves on macOS), else the relative
// folder "saves".
std::filesystem::path default_dir();

// The file that names the saves shown in the game's slots.
inline constexpr std::string_view slots_file = "slots.txt";

// "slots.txt", or a save name: a non-empty stem that sanitize leaves as it is,
// followed by ".x". Nothing else may be read or written through the saves
// protocol.
bool is_slot_file(std::string_view name);

// The form the game gives save names: ASCII letters, digits, space and
// "(),-" only, upper case, at most max_name characters, trimmed.
std::string sanitize(std::string_view text);

// The game's save name field holds this many characters.
inline constexpr std::size_t max_name = 21;

}  // namespace zq::save
