#pragma once
// Installer setup programs for tests: an MZ stub, the archive header, a file
// list stream and a rotated data area holding stored entries and ready-made
// installer streams.

#include <cstdint>
#include <string>
#include <vector>

namespace zq::test {

struct SetupItem {
    std::string name;        // written as given (backslashes and ISO 8859-1 bytes kept)
    std::string data;        // stored entries: the file's bytes
    std::string stream;      // compressed entries: the installer stream (non-empty)
    std::uint64_t size = 0;  // compressed entries: the size the list claims
    std::uint32_t extra = 0;
    unsigned items = 0;      // 9-byte items before the name
    // Overrides of what the list record claims; 0 keeps the real value.
    std::uint32_t list_packed = 0;
    std::uint32_t list_size = 0;
};

struct SetupOptions {
    std::uint32_t rotation = 0;
    std::string stub = "MZ program code";  // bytes before the archive
    std::string trailer;                    // bytes after the archive (then A misses the end)
    std::uint16_t header_size = 31;
};

// A stored item and a compressed item.
SetupItem stored_item(std::string name, std::string data);
SetupItem packed_item(std::string name, std::string stream, std::uint64_t size);

// One list record as the archive writes it.
std::string list_record(const SetupItem& item, std::uint32_t packed, std::uint32_t size);
// An installer stream holding bytes in one stored block.
std::string stored_stream(const std::string& bytes);
// An installer stream holding one PPMd block (model memory and order as the
// block was made with) that decodes to `decoded` bytes.
std::string ppmd_block_stream(const std::string& block, std::uint8_t mem_mb, std::uint8_t order,
                              std::size_t decoded);
// The data area in logical order (no rotation).
std::string data_area(const std::vector<SetupItem>& items);
// The whole setup program.
std::string setup_program(const std::vector<SetupItem>& items, const SetupOptions& options = {});

}  // namespace zq::test
