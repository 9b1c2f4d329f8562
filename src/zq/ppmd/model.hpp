#pragma once
// The PPMd model's memory block and state, shared by the parts of the
// decoder: the sub-allocator (alloc.cpp), the model update (update.cpp) and
// symbol decoding (decode.cpp). Internal to the ppmd module.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

// The symbol search has a plain form, which every CPU runs (arm64 does), and
// an SSE2 form for x86-64. ZQ_PPMD_PLAIN (CMake option of the same name)
// leaves the SSE2 form out of the decoder, so that an x86-64 build tests the
// plain one; the SSE2 form is still compiled for the tests and benchmarks
// that compare the two.
#if defined(__SSE2__)
#include <emmintrin.h>
#define ZQ_PPMD_HAS_SSE2 1
#else
#define ZQ_PPMD_HAS_SSE2 0
#endif
#if ZQ_PPMD_HAS_SSE2 && !defined(ZQ_PPMD_PLAIN)
#define ZQ_PPMD_SSE2 1
#else
#define ZQ_PPMD_SSE2 0
#endif

#include "zq/bytes/le.hpp"
#include "zq/ppmd/ppmd.hpp"
#include "zq/ppmd/range_coder.hpp"
#include "zq/ppmd/tables.hpp"

namespace zq::ppmd {

static_assert(std::endian::native == std::endian::little,
              "the model's records are read and written in the host's byte order");

// Layout of the memory block: the text area starts here; the 12 bytes at
// offset 4 are the head node of the list used while free blocks are glued.
constexpr std::uint32_t text_start = 16;
constexpr std::uint32_t glue_head = 4;
// The glue step looks at the block that follows a free block; the margin keeps
// that look inside the allocation.
constexpr std::size_t tail_margin = 80;
// Stamp of a free block while it waits on the glue list.
constexpr std::uint16_t glue_stamp = 0xFFFF;
// A block that is glued never grows to this many units (its count is 16-bit).
constexpr std::uint32_t glue_limit = 0x10000;
// The model's records hold little-endian words at any alignment; a 16-bit
// field keeps the low half of what is stored in it.
using le::u16;
using le::u32;
inline void st16(std::uint8_t* p, std::uint32_t v) { le::store16(p, static_cast<std::uint16_t>(v)); }
inline void st32(std::uint8_t* p, std::uint32_t v) { le::store32(p, v); }

// Asks for the cache line of a model offset that is likely needed soon. The
// offset comes from the model and may be anything; a prefetch never faults,
// and the address is formed as an integer, not as a pointer past the block.
// Always inlined: GCC finds a function around a prefetch free of effects and
// drops calls to it that are not inlined before it looks.
[[gnu::always_inline]] inline void prefetch(const std::uint8_t* m, std::uint32_t offset) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(m) + offset));
}

inline void swap_states(std::uint8_t* a, std::uint8_t* b) {
    std::uint8_t t[6];
    std::memcpy(t, a, 6);
    std::memcpy(a, b, 6);
    std::memcpy(b, t, 6);
}

// The model memory: zeroed, and where the system allows it in huge pages. A
// model is read at scattered offsets; with 4 KiB pages most of those reads in
// a model of several MiB also miss the TLB.
struct BlockDeleter {
    void* map = nullptr;     // the mapping, as the platform layer made it
    std::size_t mapped = 0;
    std::size_t bytes = 0;   // the usable size
    void operator()(std::uint8_t* p) const;
};
using Block = std::unique_ptr<std::uint8_t, BlockDeleter>;

// A zeroed block of the given size: a kept spare of that size when there is
// one, else a new one.
Block allocate_block(std::size_t bytes);

// Takes back a block that is all zeros again, and keeps it as a spare while
// the spares stay few and small; otherwise it is freed. A new block costs a
// page fault, and the kernel's zeroing, for every page the model touches;
// a spare has paid those, and its owner zeroes only what it wrote.
void recycle_block(Block block);

struct See {
    std::uint16_t summ;
    std::uint8_t shift;
    std::uint8_t count;
};

// The state of symbol sym among the n 6-byte states at s, or null when none
// holds it: one state after the other.
inline std::uint8_t* find_symbol_plain(std::uint8_t* s, unsigned n, std::uint8_t sym) {
    for (std::uint8_t* e = s + n * 6; s != e; s += 6)
        if (s[0] == sym) return s;
    return nullptr;
}

#if ZQ_PPMD_HAS_SSE2
// The same, eight states (48 bytes) at a time: every byte is compared with
// the symbol, and only the hits on a state's first byte count.
inline std::uint8_t* find_symbol_sse2(std::uint8_t* s, unsigned n, std::uint8_t sym) {
    constexpr std::uint64_t symbol_bytes = 0x041041041041;
    const __m128i key = _mm_set1_epi8(static_cast<char>(sym));
    for (; n >= 8; n -= 8, s += 48) {
        const auto hits = [&](unsigned at) -> std::uint64_t {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, key)));
        };
        const std::uint64_t bits = (hits(0) | hits(16) << 16 | hits(32) << 32) & symbol_bytes;
        if (bits != 0) return s + std::countr_zero(bits);
    }
    return find_symbol_plain(s, n, sym);
}
#endif

// The form the decoder uses.
inline std::uint8_t* find_symbol(std::uint8_t* s, unsigned n, std::uint8_t sym) {
#if ZQ_PPMD_SSE2
    return find_symbol_sse2(s, n, sym);
#else
    return find_symbol_plain(s, n, sym);
#endif
}
inline constexpr const char* symbol_search_form = ZQ_PPMD_SSE2 ? "sse2" : "plain";

// A failure of this module, shown as "PPMd: {what}".
Error error(const char* what, ErrorKind kind = ErrorKind::invalid_data);

// How decoding one symbol ended.
enum class Step : std::uint8_t {
    symbol,     // found_state holds the decoded symbol
    escape,     // the context did not hold it: escape to the suffixes
    end,        // the end marker
    corrupt,    // a model reference outside the memory block
    underflow,  // a total count above the range
    cut,        // the input ended before the end marker
};

// Records in the memory block (little-endian):
//   context, 12 bytes: 0 num_stats (symbols - 1), 1 flags, 2..3 summ_freq,
//     4..7 stats, 8..11 suffix; a binary context (num_stats 0) keeps its one
//     state in bytes 2..7 instead of summ_freq and stats.
//   state, 6 bytes: 0 symbol, 1 freq, 2..5 successor (a context, a position
//     in the text area, or 0).
//   free block: 0..3 next block of its free list; while glued 0..1 stamp,
//     2..3 unit count, 4..7 next, 8..11 previous.
struct Model::Impl {
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // Zeroes what the model wrote and recycles the block.
    ~Impl();

    Block block;
    std::uint8_t* m = nullptr;
    std::uint32_t size = 0;
    std::uint32_t end = 0;        // text_start + size: the first byte past the units
    std::uint32_t ctx_limit = 0;  // the highest offset a 12-byte record may start at

    std::uint32_t text = 0, units_start = 0, lo_unit = 0, hi_unit = 0;
    std::uint8_t glue_count = 0;
    // What the model has written, over all its restarts: the text area below
    // text_top, the units from units_low to lo_top and from hi_low to the
    // end. Within one start of the model text and lo_unit only grow and
    // units_start and hi_unit only shrink, so noting them before each
    // restart and at the end is enough.
    std::uint32_t text_top = 0, units_low = 0, lo_top = 0, hi_low = 0;
    void note_extent() {
        text_top = std::max(text_top, text + 1);
        units_low = std::min(units_low, units_start);
        lo_top = std::max(lo_top, lo_unit);
        hi_low = std::min(hi_low, hi_unit);
    }
    std::uint32_t free_list[num_indexes]{};

    std::uint32_t model_order = 0;
    std::uint32_t min_ctx = 0, max_ctx = 0, found = 0;
    std::int32_t order_fall = 0, run_length = 0, init_rl = 0;
    std::uint8_t init_esc = 0, num_masked = 0, prev_success = 0;
    // The symbols an escape has ruled out for the symbol being decoded: 0
    // when masked, 0xFF when still possible (so that a frequency ANDed with
    // it counts only when possible). Set afresh by the first escape of each
    // symbol, which makes it the same as variant I's escape-count marks.
    std::uint8_t char_mask[256]{};
    std::uint16_t bin_summ[25][64]{};
    See see[24][32]{};
    See dummy{0, period_bits, 0};
    // Where the symbols masked so far are listed: the states of the context
    // the decoder last escaped from (a context holds every symbol of the
    // contexts above it, so its symbols are exactly the masked ones), and
    // how many there are.
    std::uint32_t masked_at = 0, masked_n = 0;
    // The root context (order 0) with its 256 states is where most escapes
    // end. An index of it lets an escape there take the masked symbols'
    // frequencies off a running total instead of summing all 256 states:
    // the position of each symbol in the root's array, the frequencies
    // summed per group of eight states, and their total. Every change of the
    // root's array keeps them exact; root_indexed is clear while the root
    // does not hold 256 states. A model read from a corrupt stream may put
    // them out of step, which can give wrong output but never leaves the
    // array: positions are bytes and every walk is bounded.
    std::uint32_t root = 0;
    bool root_indexed = false;
    std::uint32_t root_total = 0;
    std::uint8_t root_pos[256]{};
    std::uint16_t root_group[32]{};
    // Marks of the root's masked positions during one escape to it: a
    // position is masked when its mark equals root_stamp.
    std::uint32_t root_stamp = 0;
    std::uint32_t root_masked[256]{};
    bool has_model = false;
    std::uint32_t restarts = 0;
    // Set when a reference read from the model leaves the memory block.
    bool broken = false;

    // --- sub-allocator (hot paths here, the rest in alloc.cpp) ---------

    unsigned u2i(unsigned nu) const { return T.units2indx[nu - 1]; }

    void insert_node(std::uint32_t node, unsigned indx) {
        st32(m + node, free_list[indx]);
        free_list[indx] = node;
    }
    std::uint32_t remove_node(unsigned indx) {
        std::uint32_t node = free_list[indx];
        free_list[indx] = u32(m + node);
        return node;
    }
    void split_block(std::uint32_t ptr, unsigned old_indx, unsigned new_indx);

    // Glue-list node fields.
    std::uint16_t stamp(std::uint32_t n) const { return u16(m + n); }
    std::uint32_t nu(std::uint32_t n) const { return u16(m + n + 2); }
    std::uint32_t next(std::uint32_t n) const { return u32(m + n + 4); }
    std::uint32_t prev(std::uint32_t n) const { return u32(m + n + 8); }
    void set_next(std::uint32_t n, std::uint32_t v) { st32(m + n + 4, v); }
    void set_prev(std::uint32_t n, std::uint32_t v) { st32(m + n + 8, v); }
    void unlink(std::uint32_t n) {
        set_next(prev(n), next(n));
        set_prev(next(n), prev(n));
    }

    // Merges free blocks that lie next to each other and hands the merged
    // blocks back to the free lists.
    [[gnu::noinline, gnu::cold]] void glue_free_blocks();

    [[gnu::noinline]] std::uint32_t alloc_units_rare(unsigned indx);

    std::uint32_t alloc_units(unsigned indx) {
        if (free_list[indx] != 0) return remove_node(indx);
        std::uint32_t bytes = T.indx2units[indx] * unit_size;
        if (bytes <= hi_unit - lo_unit) {
            std::uint32_t r = lo_unit;
            lo_unit += bytes;
            return r;
        }
        return alloc_units_rare(indx);
    }

    std::uint32_t alloc_context() {
        if (hi_unit != lo_unit) return hi_unit -= unit_size;
        if (free_list[0] != 0) return remove_node(0);
        return alloc_units_rare(0);
    }

    std::uint32_t shrink_units(std::uint32_t old_ptr, unsigned old_nu, unsigned new_nu);

    // --- reference checks ----------------------------------------------

    bool bad_ctx(std::uint32_t c) { return c > ctx_limit && (broken = true); }
    // The state array of context c, or null when it does not fit the block.
    std::uint8_t* stats_of(const std::uint8_t* c) {
        std::uint32_t s = u32(c + 4);
        std::uint32_t bytes = (c[0] + 1u) * 6;
        if (s > end || bytes > end - s) {
            broken = true;
            return nullptr;
        }
        return m + s;
    }
    // The state of symbol sym in the array of context c; null when missing.
    std::uint8_t* find_state(const std::uint8_t* c, std::uint8_t sym) {
        std::uint8_t* s = stats_of(c);
        if (!s) return nullptr;
        if (std::uint8_t* hit = find_symbol(s, c[0] + 1u, sym)) return hit;
        broken = true;
        return nullptr;
    }

    // --- the root's index (update.cpp) ----------------------------------

    // Builds the index from the root's array as it is.
    void index_root();
    // The root's state at position k gained df; the index follows.
    void root_add(unsigned k, unsigned df) {
        root_group[k >> 3] = static_cast<std::uint16_t>(root_group[k >> 3] + df);
        root_total += df;
    }
    // The root's states at positions k - 1 and k (k > 0) were exchanged.
    void root_swapped(const std::uint8_t* stats, unsigned k) {
        const std::uint8_t* a = stats + (k - 1) * 6;
        const std::uint8_t* b = a + 6;
        root_pos[a[0]] = static_cast<std::uint8_t>(k - 1);
        root_pos[b[0]] = static_cast<std::uint8_t>(k);
        if ((k & 7) == 0) {
            const unsigned d = a[1] - b[1];
            root_group[(k - 1) >> 3] = static_cast<std::uint16_t>(root_group[(k - 1) >> 3] + d);
            root_group[k >> 3] = static_cast<std::uint16_t>(root_group[k >> 3] - d);
        }
    }

    // --- model update (update.cpp) -------------------------------------

    [[gnu::noinline, gnu::cold]] void restart_model();

    [[gnu::noinline, gnu::cold]] void memory_exhausted();

    // Builds the chain of new contexts for the found state's symbol below c,
    // down to the first suffix that already has a real successor. Returns the
    // innermost new context, or 0 when memory ran out.
    std::uint32_t create_successors(bool skip, std::uint32_t s1, std::uint32_t c);

    void update_model();
    std::uint32_t raise_in_suffix(std::uint8_t fsym);
    [[gnu::noinline]] std::uint32_t raise_in_root(std::uint8_t* c, std::uint8_t fsym);
    bool add_state(std::uint8_t* cp, std::uint8_t fsym, unsigned ffreq, std::uint32_t s0, unsigned ns,
                   std::uint32_t successor);
    bool grow_states(std::uint8_t* cp, unsigned old_nu);

    [[gnu::noinline]] void rescale();
    void rescale_context();

    // --- symbol decoding (decode.cpp) ----------------------------------

    Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> input, std::uint32_t order,
                                             std::size_t cap);
    // Starts a block: the coder over input, and the model started afresh
    // (order 2..16) or continued (0 or 1).
    Result<void> begin(Coder& rc, std::span<const std::uint8_t> input, std::uint32_t order);
    // Decodes the block's next symbols into out until n are there or the end
    // marker comes (then ended is set); the count decoded, or the failure.
    Result<std::size_t> decode_into(Coder& rc, std::uint8_t* out, std::size_t n, bool& ended);
    // Decodes symbols into dst until room of them are written (Step::symbol),
    // the end marker (Step::end) or a failure; done is how many were written.
    // The coder and the model's state carry over from one call to the next.
    Step run(Coder& rc, std::uint8_t* dst, std::size_t room, std::size_t& done);
    bool continue_model();
    Step decode_binary(Coder& rc);
    Step decode_first(Coder& rc);
    Step decode_masked(Coder& rc);
    Step decode_root(Coder& rc, std::uint8_t* mc);
    Step to_unmasked_suffix();
    See* see_escape(const std::uint8_t* mc, std::uint32_t& esc);
    std::uint32_t possible(const std::uint8_t* s) const;
    std::uint32_t sum_possible(const std::uint8_t* s, unsigned n, std::uint32_t* group_sum) const;
    std::uint8_t* find_possible(std::uint8_t* s, const std::uint32_t* group_sum, Count count,
                                std::uint32_t& below) const;
    Step take_masked(std::uint8_t* mc, std::uint8_t* s, See& see_ctx);
    Step next_context(Coder& rc);
};

}  // namespace zq::ppmd
