#pragma once
// The saves folder as a store: listing its slot files, storing a checked
// save or slot list atomically, deleting one, and the limit on how many
// saves it holds.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/error.hpp"

namespace zq::save {

// A saves folder holds at most this many saves, so a misbehaving page cannot
// fill the disk through the server.
inline constexpr std::size_t max_saves = 64;
// Save files are game database files, which never reach this size.
inline constexpr std::uint64_t max_save_size = 8 * 1024 * 1024;
// slots.txt names a save per line, in no more lines and bytes than these.
inline constexpr std::size_t max_slots_bytes = 256;
inline constexpr std::size_t max_slots_lines = 3;

struct Slot {
    std::string name;
    std::uint64_t size = 0;
};

// The slot files of folder (regular files whose names are UTF-8 slot file
// names; links are not followed), sorted by name. A folder that cannot be
// read, also part-way, is an error.
Result<std::vector<Slot>> list(const std::filesystem::path& folder);

// The game database header a save must carry: 00 00 00 05 at 0, 00 00 05 01
// at 20 (big-endian 5 and 0x501), within 24 bytes to 8 MiB.
bool is_save_file(std::span<const std::uint8_t> body);
// At most three lines (a CR before LF dropped) of at most 256 bytes of UTF-8,
// each empty or a sanitised save name.
bool is_slots_text(std::string_view text);

// Stores body as the slot file name (is_slot_file holds) in folder, through
// a temporary file and a rename. Errors: invalid_data when the body is no
// save or slot list (the text says which), limit_reached for a new save
// beyond max_saves, else the failure of the write.
Result<void> store(const std::filesystem::path& folder, std::string_view name, std::span<const std::uint8_t> body);
// Deletes the slot file name from folder.
Result<void> remove(const std::filesystem::path& folder, std::string_view name);

}  // namespace zq::save
