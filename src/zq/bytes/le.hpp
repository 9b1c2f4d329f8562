#pragma once
// Little-endian fields: those of the disc images, the installer archive, the
// game executable and WAVE files, and the PPMd model's own records. Each load
// or store is one unaligned memory access on a little-endian host. Callers
// check that the bytes are there; these read and write exactly where told.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zq::le {

inline std::uint16_t u16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}
inline std::uint32_t u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}
inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return u16(b.data() + at); }
inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) { return u32(b.data() + at); }

inline void store16(std::uint8_t* p, std::uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(p, &v, 2);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(p, &v, 4);
}

// Appends v to out.
inline void append16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    store16(out.data() + out.size() - 2, v);
}
inline void append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    store32(out.data() + out.size() - 4, v);
}

}  // namespace zq::le
