#pragma once
// Big-endian fields: those of QuickTime movies, the save files, Joliet names,
// zlib's checksum and the PPMd range coder's first code word. Callers check
// that the bytes are there; these read exactly where told.

#include <bit>
#include <cstdint>

#include "zq/bytes/order.hpp"

namespace zq::be {

inline std::uint16_t u16(const std::uint8_t* p) { return bytes::load<std::uint16_t, std::endian::big>(p); }
inline std::uint32_t u32(const std::uint8_t* p) { return bytes::load<std::uint32_t, std::endian::big>(p); }

}  // namespace zq::be
