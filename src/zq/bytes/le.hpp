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

#include "zq/bytes/order.hpp"

namespace zq::le {

inline std::uint16_t u16(const std::uint8_t* p) { return bytes::load<std::uint16_t, std::endian::little>(p); }
inline std::uint32_t u32(const std::uint8_t* p) { return bytes::load<std::uint32_t, std::endian::little>(p); }
inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return u16(b.data() + at); }
inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) { return u32(b.data() + at); }

inline void store16(std::uint8_t* p, std::uint16_t v) { bytes::store<std::endian::little>(p, v); }
inline void store32(std::uint8_t* p, std::uint32_t v) { bytes::store<std::endian::little>(p, v); }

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
