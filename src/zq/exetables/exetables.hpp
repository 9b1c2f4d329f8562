#pragma once
// The game's executable (Karnex.exe) in its known builds. Some built-in
// tables differ between builds; identify tells from the file's bytes which
// build it is, by its size, its PE time stamp and a hash of the whole file.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zq/error.hpp"

namespace zq::exetables {

enum class Build : std::uint8_t {
    ru_100 = 0,     // RU 1.00
    en_dvd = 1,     // the EN DVD Edition
    de_100_19 = 2,  // the German 1.00.19
};

std::string_view name(Build build);

// One section header of the PE file (40 bytes each, after the optional header):
//   +8 virtual size, +12 virtual address, +16 size of raw data, +20 pointer to raw data.
struct Section {
    std::uint32_t virtual_size = 0;
    std::uint32_t virtual_address = 0;
    std::uint32_t raw_size = 0;
    std::uint32_t raw_offset = 0;
};

// The fields of a PE32 header that the executable's tables are read with.
// The PE signature "PE\0\0" lies at e, the 32-bit value at file offset 60;
// from there: +6 number of sections (16-bit), +8 time stamp, +20 size of
// the optional header (16-bit), +52 image base; the section headers start at
// e + 24 + the optional header's size.
struct Pe {
    std::uint32_t timestamp = 0;
    std::uint32_t image_base = 0;
    std::vector<Section> sections;
};

// The header of a PE32 file; "not a PE32 image" when it is too short, the
// signature is missing, or a field or a section header lies past the end.
Result<Pe> parse_pe(std::span<const std::uint8_t> bytes);

// The build the file is; "not a PE32 image" or "unknown build (…)".
Result<Build> identify(std::span<const std::uint8_t> bytes);

}  // namespace zq::exetables
