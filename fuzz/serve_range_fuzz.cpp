// The Range header parser on any value and file size: a range it takes lies
// inside the file, and comes only from a value in the bytes unit.
// Input: 8 bytes of file size (little-endian, the top bits masked so that
// small sizes come up often), then the header value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "conditional.hpp"
#include "zq/text/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, 8);
    // Mostly small files; sometimes any size up to 2^64 - 1.
    if (!(file_size & 1)) file_size = (file_size >> 1) & 0xFFFF;
    std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
    const auto r = zq::serve::parse_range(value, file_size);
    using Kind = zq::serve::RangeAsk::Kind;
    if (r.kind != Kind::part) return 0;
    if (file_size == 0 || r.range.start > r.range.end || r.range.end >= file_size) std::abort();
    // A range is only ever taken from a value in the bytes unit (any letter
    // case), after leading blanks.
    std::size_t at = value.find_first_not_of(" \t\r\n\f\v");
    if (at == std::string_view::npos || !zq::iequals(value.substr(at, 5), "bytes")) std::abort();
    return 0;
}
