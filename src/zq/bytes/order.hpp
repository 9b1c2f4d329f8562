#pragma once
// A fixed-width field stored in a given byte order, read at any alignment:
// one unaligned memory access, swapped when the host's order differs.

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>

namespace zq::bytes {

template <std::unsigned_integral T, std::endian Order>
inline T load(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native != Order) v = std::byteswap(v);
    return v;
}

template <std::endian Order, std::unsigned_integral T>
inline void store(std::uint8_t* p, T v) {
    if constexpr (std::endian::native != Order) v = std::byteswap(v);
    std::memcpy(p, &v, sizeof v);
}

}  // namespace zq::bytes
