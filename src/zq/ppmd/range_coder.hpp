#pragma once
// The carry-less range decoder of PPMd variant I, over one block's bytes.
// Input that runs out reads as all-ones bytes. Internal to the ppmd module.

#include <cstddef>
#include <cstdint>

namespace zq::ppmd {

// Range coder: a byte is shifted in while the top byte of low is settled or
// the range falls below bot_value.
constexpr std::uint32_t top_value = 1u << 24;
constexpr std::uint32_t bot_value = 1u << 15;
// Input bytes that may be "read" past the end before the block is cut short.
constexpr std::size_t overrun_slack = 8;

// A total-count decode's count, (code - low) / range with range already
// divided by the total, asked only whether it reaches a value: count >= v
// exactly when v * range does not pass code - low (64-bit, so the product
// cannot wrap). A search through cumulative frequencies then needs no
// second division.
struct Count {
    std::uint32_t x;  // code - low
    std::uint32_t r;  // the range per unit of frequency
    bool reaches(std::uint32_t v) const { return std::uint64_t{v} * r <= x; }
};

// Range decoder over one block's bytes.
struct Coder {
    std::uint32_t low = 0;
    std::uint32_t range = 0xFFFFFFFF;
    std::uint32_t code = 0xFFFFFFFF;
    const std::uint8_t* in = nullptr;
    std::size_t len = 0;
    std::size_t pos = 0;

    // False once more than the input plus the slack has been consumed.
    [[gnu::always_inline]] inline bool normalize() {
        for (;;) {
            if ((low ^ (low + range)) >= top_value) {
                if (range >= bot_value) break;
                range = (0u - low) & (bot_value - 1);
            }
            code = pos < len ? (code << 8) | in[pos] : 0xFFFFFFFF;
            ++pos;
            range <<= 8;
            low <<= 8;
        }
        return pos <= len + overrun_slack;
    }
};

}  // namespace zq::ppmd
