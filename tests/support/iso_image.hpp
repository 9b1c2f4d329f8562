#pragma once
// Disc images for tests: raw sector dumps made from plain images, and small
// hand-built images whose directory records say exactly what a test needs
// (multi-extent files, loops, damaged records).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zq::test {

// The four raw sector layouts a dump of a plain image may come in.
struct RawLayout {
    const char* name;
    std::size_t sector_size;  // 2352 or 2448 (with 96 subchannel bytes)
    std::size_t data_offset;  // 16 for Mode 1, 24 for Mode 2 Form 1
};
inline constexpr RawLayout raw_layouts[] = {
    {"mode1_2352", 2352, 16},
    {"mode2_2352", 2352, 24},
    {"mode1_2448", 2448, 16},
    {"mode2_2448", 2448, 24},
};

// Each 2048-byte block of plain becomes one raw sector: sync pattern, an MSF
// header with the mode byte, for Mode 2 a Form 1 subheader, the data, then
// zeroed error-correction bytes (and subchannel bytes). A trailing partial
// block is padded.
std::string to_raw(std::string_view plain, const RawLayout& layout);
void write_raw(const std::filesystem::path& plain, const std::filesystem::path& out, const RawLayout& layout);

// One directory record; flags 0x02 marks a directory, 0x80 more extents.
// name_bytes are written as given (ISO 8859-1 or UTF-16BE).
std::string dir_record(std::string_view name_bytes, std::uint8_t flags, std::uint32_t lba, std::uint32_t size);
// The "." and ".." records that open every directory.
std::string dot_records(std::uint32_t self_lba, std::uint32_t self_size, std::uint32_t parent_lba,
                        std::uint32_t parent_size);
// A 2048-byte volume descriptor. For type 2 with joliet set, the escape
// sequence "%/E" marks it as Joliet.
std::string volume_descriptor(std::uint8_t type, std::string_view root_record, std::string_view label = "TEST",
                              std::uint16_t logical_block_size = 2048, bool joliet = false);
// The program that makes images as genisoimage does: genisoimage where it is
// installed (Debian), else mkisofs, the name cdrtools gives it (Homebrew).
const std::string& genisoimage_program();

// Big-endian UTF-16 of an ASCII/UTF-8 string (code points below U+10000).
std::string utf16be(std::string_view utf8);

// An image put together block by block; unset blocks are zero.
class ImageBuilder {
public:
    // Places bytes at the start of block (they may run into later blocks).
    void put(std::uint32_t block, std::string_view bytes);
    // The standard frame: primary descriptor at 16 whose root directory is
    // at block root_lba with root_size bytes, terminator at 17.
    void frame(std::uint32_t root_lba, std::uint32_t root_size, std::string_view label = "TEST");
    std::string bytes(std::uint32_t min_blocks = 0) const;
    void write(const std::filesystem::path& path, std::uint32_t min_blocks = 0) const;

private:
    std::map<std::uint32_t, std::string> blocks_;
};

}  // namespace zq::test
