#pragma once
// The installer archive's file list: one record per archived file, read
// from the decoded list stream.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zq/error.hpp"

namespace zq::gentee {

// One archived file.
struct Entry {
    std::string name;          // path inside the archive, "/" between folders (ISO 8859-1 read as UTF-8)
    std::uint64_t size = 0;    // unpacked size
    std::uint64_t packed = 0;  // bytes in the data area, a stored entry's 5-byte head included
    std::uint64_t offset = 0;  // logical position in the data area
    std::uint32_t extra = 0;   // the list record's field at byte 6, not interpreted here
    bool stored = false;       // data stored as is rather than compressed
};

// The entries of a decoded file list.
Result<std::vector<Entry>> parse_list(std::span<const std::uint8_t> list);

}  // namespace zq::gentee
