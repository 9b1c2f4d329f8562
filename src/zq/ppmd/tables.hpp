#pragma once
// The PPMd model's constants and the tables derived from them (all equal to
// variant I's but for the last binary row; see make_tables). Internal to the
// ppmd module.

#include <algorithm>
#include <cstdint>

namespace zq::ppmd {

// Every record in the model memory is a whole number of these.
constexpr std::uint32_t unit_size = 12;
// A symbol frequency above this makes the context rescale.
constexpr unsigned max_freq = 124;
// Size classes of the sub-allocator.
constexpr unsigned num_indexes = 38;
// Binary contexts code with probabilities out of 2^14.
constexpr unsigned bin_bits = 14;
constexpr std::uint32_t bin_scale = 1u << bin_bits;
constexpr unsigned period_bits = 7;
constexpr std::uint16_t init_bin_esc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::uint8_t exp_escape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct Tables {
    std::uint8_t indx2units[num_indexes]{};
    std::uint8_t units2indx[128]{};
    std::uint8_t ns2bs_indx[256]{};
    std::uint8_t q_table[260]{};
    // Row of bin_summ for a binary state's freq - 1 (indexed by a byte).
    std::uint8_t bin_row[256]{};
    // SEE row for num_stats (1..254).
    std::uint8_t see_row[256]{};
    std::uint16_t bin_init[25][8]{};
    std::uint16_t see_init[24]{};
};

constexpr Tables make_tables() {
    Tables t;
    unsigned k = 0;
    for (unsigned i = 0; i < num_indexes; ++i) {
        unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
        for (; step > 0; --step) t.units2indx[k++] = static_cast<std::uint8_t>(i);
        t.indx2units[i] = static_cast<std::uint8_t>(k);
    }
    t.ns2bs_indx[0] = 0;
    t.ns2bs_indx[1] = 2;
    for (unsigned i = 2; i < 11; ++i) t.ns2bs_indx[i] = 4;
    for (unsigned i = 11; i < 256; ++i) t.ns2bs_indx[i] = 6;

    unsigned i = 0;
    for (; i < 5; ++i) t.q_table[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, left = 1; i < 260; ++i) {
        t.q_table[i] = static_cast<std::uint8_t>(m);
        if (--left == 0) left = ++m - 4;
    }
    for (unsigned f = 0; f < 256; ++f) t.bin_row[f] = std::min<std::uint8_t>(t.q_table[f], 24);
    for (unsigned ns = 1; ns < 256; ++ns) t.see_row[ns] = static_cast<std::uint8_t>(t.q_table[ns + 2] - 3);

    // Binary row m starts at 2^14 - escape / (i + 1), i being the first index
    // whose q_table value passes m; the archive's encoder stops its table at
    // index 196 (value 25), which is what the last row sees.
    for (unsigned m = 0; m < 25; ++m) {
        unsigned first = 196;
        if (m < 24) {
            first = 0;
            while (t.q_table[first] <= m) ++first;
        }
        for (unsigned e = 0; e < 8; ++e)
            t.bin_init[m][e] = static_cast<std::uint16_t>(bin_scale - init_bin_esc[e] / (first + 1));
    }
    // SEE row m starts at (2i + 5) << 3, i being the first entry of the SEE
    // row table (q_table[n + 3] - 3) that passes m.
    for (unsigned m = 0; m < 24; ++m) {
        unsigned first = 0;
        while (t.q_table[first + 3] - 3u <= m) ++first;
        t.see_init[m] = static_cast<std::uint16_t>((2 * first + 5) << (period_bits - 4));
    }
    return t;
}

inline constexpr Tables T = make_tables();

}  // namespace zq::ppmd
