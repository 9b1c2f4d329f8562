#pragma once
// Big-endian fields: those of QuickTime movies, the save files, Joliet names,
// zlib's checksum and the PPMd range coder's first code word. Callers check
// that the bytes are there; these read exactly where told.

#include <bit>
#include <cstdint>
#include <cstring>

namespace zq::be {

inline std::uint16_t u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
}
inline std::uint32_t u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
    return v;
}

}  // namespace zq::be
