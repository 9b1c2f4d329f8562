#pragma once
// The saves protocol: listing, storing and deleting the player's saves in the
// server's saves folder.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zq::serve {

struct Conf;

// A saves folder holds at most this many saves, so a misbehaving page cannot
// fill the disk through the server.
inline constexpr std::size_t max_saves = 64;
// slots.txt names at most three slots and is never longer than this.
inline constexpr std::size_t max_slots_bytes = 256;
inline constexpr std::size_t max_slots_lines = 3;

// "{size}\t{name}\n" per slot file, sorted by name. Reads the host folder
// directly; an unreadable folder gives the empty text.
std::string saves_index(const std::filesystem::path& folder);

// Stores or deletes the slot file a PUT or DELETE names; answers the status
// text and the response body.
std::pair<std::string_view, std::string> saves_write(const Conf& conf, std::string_view target,
                                                     std::string_view method,
                                                     std::span<const std::uint8_t> body);

// The game database header a save must carry: 00 00 00 05 at 0, 00 00 05 01
// at 20 (big-endian 5 and 0x501), within 24 bytes to 8 MiB.
bool is_save_file(std::span<const std::uint8_t> body);
// At most three lines (a CR before LF dropped) of at most 256 bytes of UTF-8,
// each empty or a sanitised save name.
bool is_slots_text(std::string_view text);

}  // namespace zq::serve
