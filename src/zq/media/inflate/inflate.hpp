#pragma once
// Whole-buffer zlib (RFC 1950) and raw DEFLATE (RFC 1951) decoding, for the
// compressed movie headers. All or nothing: a stream that is wrong anywhere
// gives no output at all, only an error (invalid data) that says why.

#include <array>
#include <cstdint>
#include <memory>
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

// A DEFLATE stream decoded a piece at a time: run(limit) stops once limit
// bytes are out (a little past it: a block's symbols are never split), and
// a later run goes on from there. A reader that needs only the first bytes
// of a large stream (a disc's directories at the start of a compressed
// chunk) pays for those alone. The output is one buffer: what run has
// produced so far stays where it is until the inflater is taken apart.
// The input must outlive the inflater. A failure is final: every later run
// gives the same error.
class Inflater {
public:
    // Raw DEFLATE. size_hint and into as for inflate() below; the output
    // buffer grows with what runs produce, up to size_hint.
    static Inflater raw(std::span<const std::uint8_t> data, std::size_t size_hint = 0, Bytes into = {});
    // A zlib stream: its header is checked here, its Adler-32 (the last four
    // bytes of data) once the final block has ended. Decoding may start
    // before the whole stream is at hand (whole_input false): data is then
    // its first bytes, and more_input gives more.
    static Result<Inflater> zlib(std::span<const std::uint8_t> data, std::size_t size_hint = 0, Bytes into = {},
                                 bool whole_input = true);
    // A longer start of the same stream (data begins where the first data
    // did), or all of it (whole). A run over part of the input pauses
    // before it would read past it (needs_input then says so), never in
    // the middle of a symbol, so a stream read this way decodes to exactly
    // what it would with all of it at once.
    void more_input(std::span<const std::uint8_t> data, bool whole);
    // The last run stopped short of its limit for want of input.
    bool needs_input() const;

    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;
    ~Inflater();

    // Decodes until at least limit bytes are out or the stream has ended
    // (and, for zlib, been checked).
    Result<void> run(std::size_t limit = SIZE_MAX);
    // The bytes decoded so far.
    std::span<const std::uint8_t> output() const;
    bool ended() const;
    // The output, moved out; the inflater is done with after this.
    Bytes take();

private:
    struct State;
    explicit Inflater(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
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
