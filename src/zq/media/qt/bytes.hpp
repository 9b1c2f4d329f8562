#pragma once
// Fixed-width big-endian fields of the movie formats. A field that lies even
// partly past the end of its buffer reads as 0, so a truncated atom gives
// zeros rather than an error; only structure is checked strictly.

#include <array>
#include <cstdint>
#include <span>

#include "zq/bytes/be.hpp"

namespace zq::media::qt {

inline bool fits(std::span<const std::uint8_t> b, std::size_t off, std::size_t width) {
    return off <= b.size() && width <= b.size() - off;
}
inline std::uint8_t u8(std::span<const std::uint8_t> b, std::size_t off) {
    return fits(b, off, 1) ? b[off] : 0;
}
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t off) {
    if (!fits(b, off, 2)) return 0;
    return be::u16(b.data() + off);
}
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t off) {
    if (!fits(b, off, 4)) return 0;
    return be::u32(b.data() + off);
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t off) {
    if (!fits(b, off, 8)) return 0;
    return std::uint64_t(be32(b, off)) << 32 | be32(b, off + 4);
}
// Four raw bytes (an atom type or data format); all zero past the end.
inline std::array<char, 4> four(std::span<const std::uint8_t> b, std::size_t off) {
    std::array<char, 4> f{};
    if (fits(b, off, 4))
        for (int i = 0; i < 4; ++i) f[i] = char(b[off + i]);
    return f;
}

}  // namespace zq::media::qt
