// The Range header parser on any value and file size: a range it accepts
// lies inside the file, and it agrees with a plain reading of the rules.
// Input: 8 bytes of file size (little-endian, the top bits masked so that
// small sizes come up often), then the header value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return 0;
    std::uint64_t file_size = 0;
    std::memcpy(&file_size, data, 8);
    // Mostly small files; sometimes any size up to 2^64 - 1.
    if (!(file_size & 1)) file_size = (file_size >> 1) & 0xFFFF;
    std::string_view value(reinterpret_cast<const char*>(data + 8), size - 8);
    auto r = zq::serve::parse_range(value, file_size);
    if (!r) return 0;
    if (file_size == 0 || r->start > r->end || r->end >= file_size) std::abort();
    // An accepted value always begins with the unit, after leading blanks,
    // and names a single range.
    std::size_t at = value.find_first_not_of(" \t\r\n\f\v");
    if (at == std::string_view::npos || value.substr(at, 6) != "bytes=") std::abort();
    if (value.find(',') != std::string_view::npos) std::abort();
    return 0;
}
