#pragma once
// Whole-buffer zlib (RFC 1950) and raw DEFLATE (RFC 1951) decoding, for the
// compressed movie headers. All or nothing: a stream that is wrong anywhere
// gives no output at all, only an error (invalid data) that says why.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "zq/error.hpp"

namespace zq::media::inflate {

using Bytes = std::vector<std::uint8_t>;

// One canonical Huffman code, built from a code length per symbol (0-15, 0 =
// unused). Over-subscribed or incomplete codes are accepted; decoding simply
// fails on a bit pattern that matches no code.
class Huff {
public:
    // Codes up to this many bits are found with one table look-up; longer
    // ones (rare in practice) are decoded bit by bit from count and symbol.
    static constexpr int fast_bits = 10;

    Huff() = default;
    explicit Huff(std::span<const std::uint8_t> lengths);

    // count[n]: symbols with code length n (count[0]: unused symbols).
    std::array<std::uint16_t, 16> count{};
    // Symbols ordered by code length, then by symbol value.
    std::vector<std::uint16_t> symbol;
    // Indexed by the next fast_bits input bits (first bit lowest): the
    // symbol in the low 9 bits and its code length above them; 0 when the
    // code is longer than fast_bits or matches nothing.
    std::array<std::uint16_t, 1u << fast_bits> fast{};
};

// A zlib stream: the two-byte header is checked (deflate, no preset
// dictionary, check bits), the DEFLATE data decoded, and the Adler-32 in the
// last four bytes of the buffer compared with the output. A caller that
// knows the decoded size passes it as size_hint: the output is then
// allocated once instead of grown; into, a buffer no longer needed, is
// decoded over instead of allocating (its old bytes do not matter).
// Errors: "zlib: …" for the header and the check value, "deflate: …" for
// the data.
Result<Bytes> zlib(std::span<const std::uint8_t> data, std::size_t size_hint = 0, Bytes into = {});
// Raw DEFLATE, up to and including the final block.
Result<Bytes> inflate(std::span<const std::uint8_t> data, std::size_t size_hint = 0, Bytes into = {});
// Adler-32 of bytes (initial value 1).
std::uint32_t adler32(std::span<const std::uint8_t> bytes);

}  // namespace zq::media::inflate
