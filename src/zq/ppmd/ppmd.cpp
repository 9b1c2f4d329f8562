#include "zq/ppmd/ppmd.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace zq::ppmd {

static_assert(std::endian::native == std::endian::little,
              "the model's records are read and written in the host's byte order");

namespace {

// Every record in the model memory is a whole number of these.
constexpr std::uint32_t unit_size = 12;
// A symbol frequency above this makes the context rescale.
constexpr unsigned max_freq = 124;
// Size classes of the sub-allocator.
constexpr unsigned num_indexes = 38;
// Range coder: a byte is shifted in while the top byte of low is settled or
// the range falls below bot_value.
constexpr std::uint32_t top_value = 1u << 24;
constexpr std::uint32_t bot_value = 1u << 15;
// Binary contexts code with probabilities out of 2^14.
constexpr unsigned bin_bits = 14;
constexpr std::uint32_t bin_scale = 1u << bin_bits;
constexpr unsigned period_bits = 7;
// Layout of the memory block: the text area starts here; the 12 bytes at
// offset 4 are the head node of the list used while free blocks are glued.
constexpr std::uint32_t text_start = 16;
constexpr std::uint32_t glue_head = 4;
// The glue step looks at the block that follows a free block; the margin keeps
// that look inside the allocation.
constexpr std::size_t tail_margin = 80;
// Output is reserved up to this much before the block is decoded; beyond it
// the buffer grows with the data.
constexpr std::size_t max_reserve = 4u << 20;
// Stamp of a free block while it waits on the glue list.
constexpr std::uint16_t glue_stamp = 0xFFFF;
// A block that is glued never grows to this many units (its count is 16-bit).
constexpr std::uint32_t glue_limit = 0x10000;
// States per partial sum when an escape sums a context's possible symbols.
constexpr unsigned group = 8;
// Input bytes that may be "read" past the end before the block is cut short.
constexpr std::size_t overrun_slack = 8;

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

constexpr Tables T = make_tables();

inline std::uint16_t ld16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline std::uint32_t ld32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void st16(std::uint8_t* p, std::uint32_t v) {
    auto w = static_cast<std::uint16_t>(v);
    std::memcpy(p, &w, 2);
}
inline void st32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Asks for the cache line of a model offset that is likely needed soon. The
// offset comes from the model and may be anything; a prefetch never faults,
// and the address is formed as an integer, not as a pointer past the block.
inline void prefetch(const std::uint8_t* m, std::uint32_t offset) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(m) + offset));
}

inline void swap_states(std::uint8_t* a, std::uint8_t* b) {
    std::uint8_t t[6];
    std::memcpy(t, a, 6);
    std::memcpy(a, b, 6);
    std::memcpy(b, t, 6);
}

// The model memory: zeroed, and on Linux mapped on its own and asked for huge
// pages. A model is read at scattered offsets; with 4 KiB pages most of those
// reads in a model of several MiB also miss the TLB.
struct BlockDeleter {
    void* map = nullptr;     // the mapping, null when from calloc
    std::size_t mapped = 0;  // and its length
    void operator()(std::uint8_t* p) const {
#if defined(__linux__)
        if (map != nullptr) {
            munmap(map, mapped);
            return;
        }
#endif
        std::free(p);
    }
};

// Huge pages are this large and aligned on it.
constexpr std::size_t huge_page = 2u << 20;

std::unique_ptr<std::uint8_t, BlockDeleter> allocate_block(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const std::size_t mapped = bytes + huge_page;
    void* map = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
        const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(map) + huge_page - 1) & ~(huge_page - 1);
        auto* p = reinterpret_cast<std::uint8_t*>(at);
        madvise(p, bytes, MADV_HUGEPAGE);  // only a hint: without it the pages are small
        return {p, BlockDeleter{map, mapped}};
    }
#endif
    return {static_cast<std::uint8_t*>(std::calloc(bytes, 1)), BlockDeleter{}};
}

struct See {
    std::uint16_t summ;
    std::uint8_t shift;
    std::uint8_t count;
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

Error error(const char* what, ErrorKind kind = ErrorKind::invalid_data) {
    return Error{kind, fmt::format("PPMd: {}", what)};
}

}  // namespace

// Records in the memory block (little-endian):
//   context, 12 bytes: 0 num_stats (symbols - 1), 1 flags, 2..3 summ_freq,
//     4..7 stats, 8..11 suffix; a binary context (num_stats 0) keeps its one
//     state in bytes 2..7 instead of summ_freq and stats.
//   state, 6 bytes: 0 symbol, 1 freq, 2..5 successor (a context, a position
//     in the text area, or 0).
//   free block: 0..3 next block of its free list; while glued 0..1 stamp,
//     2..3 unit count, 4..7 next, 8..11 previous.
struct Model::Impl {
    std::unique_ptr<std::uint8_t, BlockDeleter> block;
    std::uint8_t* m = nullptr;
    std::uint32_t size = 0;
    std::uint32_t end = 0;        // text_start + size: the first byte past the units
    std::uint32_t ctx_limit = 0;  // the highest offset a 12-byte record may start at

    std::uint32_t text = 0, units_start = 0, lo_unit = 0, hi_unit = 0;
    std::uint8_t glue_count = 0;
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
    bool has_model = false;
    std::uint32_t restarts = 0;
    // Set when a reference read from the model leaves the memory block.
    bool broken = false;

    // --- sub-allocator -------------------------------------------------

    unsigned u2i(unsigned nu) const { return T.units2indx[nu - 1]; }

    void insert_node(std::uint32_t node, unsigned indx) {
        st32(m + node, free_list[indx]);
        free_list[indx] = node;
    }
    std::uint32_t remove_node(unsigned indx) {
        std::uint32_t node = free_list[indx];
        free_list[indx] = ld32(m + node);
        return node;
    }
    void split_block(std::uint32_t ptr, unsigned old_indx, unsigned new_indx) {
        unsigned nu = T.indx2units[old_indx] - T.indx2units[new_indx];
        ptr += T.indx2units[new_indx] * unit_size;
        unsigned i = u2i(nu);
        if (T.indx2units[i] != nu) {
            unsigned k = T.indx2units[--i];
            insert_node(ptr + k * unit_size, nu - k - 1);
        }
        insert_node(ptr, i);
    }

    // Glue-list node fields.
    std::uint16_t stamp(std::uint32_t n) const { return ld16(m + n); }
    std::uint32_t nu(std::uint32_t n) const { return ld16(m + n + 2); }
    std::uint32_t next(std::uint32_t n) const { return ld32(m + n + 4); }
    std::uint32_t prev(std::uint32_t n) const { return ld32(m + n + 8); }
    void set_next(std::uint32_t n, std::uint32_t v) { st32(m + n + 4, v); }
    void set_prev(std::uint32_t n, std::uint32_t v) { st32(m + n + 8, v); }
    void unlink(std::uint32_t n) {
        set_next(prev(n), next(n));
        set_prev(next(n), prev(n));
    }

    // Merges free blocks that lie next to each other and hands the merged
    // blocks back to the free lists.
    [[gnu::noinline, gnu::cold]] void glue_free_blocks() {
        set_next(glue_head, glue_head);
        set_prev(glue_head, glue_head);
        // Nothing may merge across the unused gap between lo_unit and hi_unit.
        if (lo_unit != hi_unit) m[lo_unit] = 0;
        for (unsigned i = 0; i < num_indexes; ++i) {
            while (free_list[i] != 0) {
                std::uint32_t p = remove_node(i);
                std::uint32_t first = next(glue_head);
                set_next(p, first);
                set_prev(p, glue_head);
                set_prev(first, p);
                set_next(glue_head, p);
                st16(m + p, glue_stamp);
                st16(m + p + 2, T.indx2units[i]);
            }
        }
        for (std::uint32_t p = next(glue_head); p != glue_head; p = next(p)) {
            for (;;) {
                std::uint32_t p1 = p + nu(p) * unit_size;
                if (p1 > end || stamp(p1) != glue_stamp || nu(p) + nu(p1) >= glue_limit) break;
                unlink(p1);
                st16(m + p + 2, nu(p) + nu(p1));
            }
        }
        for (std::uint32_t p; (p = next(glue_head)) != glue_head;) {
            unlink(p);
            unsigned sz = nu(p);
            for (; sz > 128; sz -= 128, p += 128 * unit_size) insert_node(p, num_indexes - 1);
            unsigned i = u2i(sz);
            if (T.indx2units[i] != sz) {
                unsigned k = sz - T.indx2units[--i];
                insert_node(p + (sz - k) * unit_size, k - 1);
            }
            insert_node(p, i);
        }
    }

    [[gnu::noinline]] std::uint32_t alloc_units_rare(unsigned indx) {
        if (glue_count == 0) {
            glue_count = 255;
            glue_free_blocks();
            if (free_list[indx] != 0) return remove_node(indx);
        }
        unsigned i = indx;
        do {
            if (++i == num_indexes) {
                std::uint32_t bytes = T.indx2units[indx] * unit_size;
                --glue_count;
                if (units_start - text > bytes) return units_start -= bytes;
                return 0;
            }
        } while (free_list[i] == 0);
        std::uint32_t r = remove_node(i);
        split_block(r, i, indx);
        return r;
    }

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

    std::uint32_t shrink_units(std::uint32_t old_ptr, unsigned old_nu, unsigned new_nu) {
        unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
        if (i0 == i1) return old_ptr;
        if (free_list[i1] != 0) {
            std::uint32_t ptr = remove_node(i1);
            std::memmove(m + ptr, m + old_ptr, new_nu * unit_size);
            insert_node(old_ptr, i0);
            return ptr;
        }
        split_block(old_ptr, i0, i1);
        return old_ptr;
    }

    // --- reference checks ----------------------------------------------

    bool bad_ctx(std::uint32_t c) { return c > ctx_limit && (broken = true); }
    // The state array of context c, or null when it does not fit the block.
    std::uint8_t* stats_of(const std::uint8_t* c) {
        std::uint32_t s = ld32(c + 4);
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
        for (std::uint8_t* e = s + (c[0] + 1u) * 6; s != e; s += 6)
            if (s[0] == sym) return s;
        broken = true;
        return nullptr;
    }

    // --- model ---------------------------------------------------------

    [[gnu::noinline, gnu::cold]] void restart_model() {
        std::memset(free_list, 0, sizeof free_list);
        text = text_start;
        hi_unit = text_start + size;
        lo_unit = units_start = hi_unit - size / 8 / unit_size * 7 * unit_size;
        glue_count = 0;

        order_fall = static_cast<std::int32_t>(model_order);
        run_length = init_rl = -static_cast<std::int32_t>(std::min<std::uint32_t>(model_order, 12)) - 1;
        prev_success = 0;

        hi_unit -= unit_size;
        min_ctx = max_ctx = hi_unit;
        std::uint8_t* c = m + hi_unit;
        c[0] = 255;
        c[1] = 0;
        st16(c + 2, 257);
        st32(c + 4, lo_unit);
        st32(c + 8, 0);
        found = lo_unit;
        for (unsigned i = 0; i < 256; ++i) {
            std::uint8_t* s = m + lo_unit + i * 6;
            s[0] = static_cast<std::uint8_t>(i);
            s[1] = 1;
            st32(s + 2, 0);
        }
        lo_unit += 128 * unit_size;

        for (unsigned r = 0; r < 25; ++r)
            for (unsigned k = 0; k < 64; ++k) bin_summ[r][k] = T.bin_init[r][k & 7];
        for (unsigned r = 0; r < 24; ++r)
            for (unsigned k = 0; k < 32; ++k) see[r][k] = See{T.see_init[r], period_bits - 4, 7};
        has_model = true;
    }

    [[gnu::noinline, gnu::cold]] void memory_exhausted() {
        ++restarts;
        restart_model();
    }

    // Builds the chain of new contexts for the found state's symbol below c,
    // down to the first suffix that already has a real successor. Returns the
    // innermost new context, or 0 when memory ran out.
    std::uint32_t create_successors(bool skip, std::uint32_t s1, std::uint32_t c) {
        std::uint8_t* const m = this->m;
        const std::uint32_t up_branch = ld32(m + found + 2);
        const std::uint8_t fsym = m[found];
        std::uint32_t ps[ppmd::max_order + 1];
        unsigned n = 0;
        if (!skip) ps[n++] = found;
        for (;;) {
            std::uint32_t suffix = ld32(m + c + 8);
            if (suffix == 0) break;
            if (bad_ctx(suffix)) return 0;
            c = suffix;
            std::uint32_t s;
            if (s1) {
                s = s1;
                s1 = 0;
            } else if (m[c] != 0) {
                std::uint8_t* p = find_state(m + c, fsym);
                if (!p) return 0;
                s = static_cast<std::uint32_t>(p - m);
            } else {
                s = c + 2;
            }
            std::uint32_t succ = ld32(m + s + 2);
            if (succ != up_branch) {
                c = succ;
                if (bad_ctx(c)) return 0;
                if (n == 0) return c;
                break;
            }
            if (n == ppmd::max_order + 1) {
                broken = true;
                return 0;
            }
            ps[n++] = s;
        }
        if (up_branch >= end) {
            broken = true;
            return 0;
        }
        const std::uint8_t up_sym = m[up_branch];
        const std::uint32_t up_succ = up_branch + 1;
        const std::uint8_t flags = static_cast<std::uint8_t>((fsym >= 0x40 ? 0x10 : 0) + (up_sym >= 0x40 ? 0x08 : 0));
        std::uint8_t up_freq;
        if (m[c] == 0) {
            up_freq = m[c + 3];
        } else {
            std::uint8_t* s = find_state(m + c, up_sym);
            if (!s) return 0;
            std::uint32_t cf = s[1] - 1u;
            std::uint32_t s0 = ld16(m + c + 2) - m[c] - cf;
            if (2 * cf <= s0) {
                up_freq = static_cast<std::uint8_t>(1 + (5 * cf > s0));
            } else {
                if (s0 == 0) {
                    broken = true;
                    return 0;
                }
                up_freq = static_cast<std::uint8_t>(1 + (cf + 2 * s0 - 3) / s0);
            }
        }
        do {
            std::uint32_t c1 = alloc_context();
            if (c1 == 0) return 0;
            std::uint8_t* p = m + c1;
            p[0] = 0;
            p[1] = flags;
            p[2] = up_sym;
            p[3] = up_freq;
            st32(p + 4, up_succ);
            st32(p + 8, c);
            st32(m + ps[--n] + 2, c1);
            c = c1;
        } while (n != 0);
        return c;
    }

    void update_model() {
        std::uint8_t* const m = this->m;
        std::uint8_t* fs = m + found;
        const std::uint8_t fsym = fs[0];
        const unsigned ffreq = fs[1];
        std::uint32_t fsucc = ld32(fs + 2);
        std::uint32_t s_ref = 0;
        // Usually the next context; the update has some work to do first.
        prefetch(m, fsucc);

        std::uint32_t min_suffix = ld32(m + min_ctx + 8);
        if (ffreq < max_freq / 4 && min_suffix != 0) {
            if (bad_ctx(min_suffix)) return;
            std::uint8_t* c = m + min_suffix;
            if (c[0] == 0) {
                std::uint8_t* s = c + 2;
                if (s[1] < 32) ++s[1];
                s_ref = min_suffix + 2;
            } else {
                std::uint8_t* s = find_state(c, fsym);
                if (!s) return;
                if (s != m + ld32(c + 4) && s[1] >= s[-5]) {
                    swap_states(s, s - 6);
                    s -= 6;
                }
                if (s[1] < max_freq - 9) {
                    s[1] += 2;
                    st16(c + 2, ld16(c + 2) + 2u);
                }
                s_ref = static_cast<std::uint32_t>(s - m);
            }
        }

        std::uint32_t c = max_ctx;
        if (order_fall == 0 && fsucc != 0) {
            std::uint32_t cs = create_successors(true, s_ref, min_ctx);
            if (broken) return;
            if (cs == 0) return memory_exhausted();
            st32(m + found + 2, cs);
            min_ctx = max_ctx = cs;
            return;
        }

        m[text++] = fsym;
        std::uint32_t successor = text;
        if (text >= units_start) return memory_exhausted();

        if (fsucc == 0) {
            // Only the root's states lack a successor: point it at the text
            // and stay in the root; the order does not fall.
            st32(m + found + 2, text);
            ++order_fall;
            fsucc = min_ctx;
        } else if (fsucc < units_start) {
            std::uint32_t cs = create_successors(false, s_ref, min_ctx);
            if (broken) return;
            if (cs == 0) return memory_exhausted();
            fsucc = cs;
        }

        if (--order_fall == 0) {
            successor = fsucc;
            text -= (max_ctx != min_ctx);
        }

        const unsigned ns = m[min_ctx];
        const std::uint32_t s0 = ld16(m + min_ctx + 2) - ns - ffreq;
        const std::uint8_t flag = fsym >= 0x40 ? 0x08 : 0;
        for (unsigned steps = 0; c != min_ctx; c = ld32(m + c + 8)) {
            if (bad_ctx(c) || ++steps > 256) {
                broken = true;
                return;
            }
            std::uint8_t* cp = m + c;
            const unsigned ns1 = cp[0];
            if (ns1 != 0) {
                if (ns1 == 255) {
                    broken = true;
                    return;
                }
                if (ns1 & 1) {
                    // The array is full: move it to the next size class when
                    // one more state needs another unit.
                    unsigned old_nu = (ns1 + 1) >> 1;
                    unsigned i = u2i(old_nu);
                    if (i != u2i(old_nu + 1)) {
                        std::uint32_t ptr = alloc_units(i + 1);
                        if (ptr == 0) return memory_exhausted();
                        std::uint32_t old = ld32(cp + 4);
                        if (old > end || old_nu * unit_size > end - old) {
                            broken = true;
                            return;
                        }
                        std::memmove(m + ptr, m + old, old_nu * unit_size);
                        insert_node(old, i);
                        st32(cp + 4, ptr);
                    }
                }
                st16(cp + 2, ld16(cp + 2) + (3 * ns1 + 1 < ns));
            } else {
                std::uint32_t ptr = alloc_units(0);
                if (ptr == 0) return memory_exhausted();
                std::uint8_t* s2 = m + ptr;
                std::memcpy(s2, cp + 2, 6);
                st32(cp + 4, ptr);
                s2[1] = s2[1] < max_freq / 4 - 1 ? static_cast<std::uint8_t>(s2[1] * 2) : max_freq - 4;
                st16(cp + 2, s2[1] + init_esc + (ns > 2));
            }
            std::uint32_t summ = ld16(cp + 2);
            std::uint32_t cf = 2 * ffreq * (summ + 6);
            std::uint32_t sf = s0 + summ;
            if (cf < 6 * sf) {
                cf = 1 + (cf > sf) + (cf >= 4 * sf);
                summ += 4;
            } else {
                cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
                summ += cf;
            }
            st16(cp + 2, summ);
            std::uint8_t* s = stats_of(cp);
            if (!s) return;
            // stats_of checked ns1 + 1 states; the new one follows them, and
            // the array was sized for it above.
            s += (ns1 + 1) * 6;
            if (static_cast<std::uint32_t>(s - m) + 6 > end) {
                broken = true;
                return;
            }
            s[0] = fsym;
            s[1] = static_cast<std::uint8_t>(cf);
            st32(s + 2, successor);
            cp[1] |= flag;
            cp[0] = static_cast<std::uint8_t>(ns1 + 1);
        }
        max_ctx = min_ctx = fsucc;
    }

    [[gnu::noinline]] void rescale() {
        std::uint8_t* const m = this->m;
        std::uint8_t* mc = m + min_ctx;
        std::uint8_t* stats = stats_of(mc);
        if (!stats) return;
        std::uint8_t* s = m + found;
        if (s != stats) {
            std::uint8_t tmp[6];
            std::memcpy(tmp, s, 6);
            std::memmove(stats + 6, stats, static_cast<std::size_t>(s - stats));
            std::memcpy(stats, tmp, 6);
        }
        s = stats;
        std::uint32_t esc = ld16(mc + 2) - s[1];
        const unsigned adder = order_fall != 0;
        s[1] = static_cast<std::uint8_t>((static_cast<std::uint8_t>(s[1] + 4) + adder) >> 1);
        std::uint32_t sum = s[1];
        unsigned i = mc[0];
        do {
            s += 6;
            esc -= s[1];
            s[1] = static_cast<std::uint8_t>((s[1] + adder) >> 1);
            sum += s[1];
            if (s[1] > s[-5]) {
                std::uint8_t tmp[6];
                std::memcpy(tmp, s, 6);
                std::uint8_t* s1 = s;
                do {
                    std::memcpy(s1, s1 - 6, 6);
                    s1 -= 6;
                } while (s1 != stats && tmp[1] > s1[-5]);
                std::memcpy(s1, tmp, 6);
            }
        } while (--i);

        if (s[1] == 0) {
            const unsigned num_stats = mc[0];
            i = 0;
            do {
                ++i;
                s -= 6;
            } while (s[1] == 0);
            esc += i;
            mc[0] = static_cast<std::uint8_t>(num_stats - i);
            const std::uint32_t stats_ref = static_cast<std::uint32_t>(stats - m);
            if (mc[0] == 0) {
                std::uint8_t tmp[6];
                std::memcpy(tmp, stats, 6);
                if (esc == 0) {
                    broken = true;
                    return;
                }
                tmp[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>((2 * tmp[1] + esc - 1) / esc, max_freq / 3));
                insert_node(stats_ref, u2i((num_stats + 2) >> 1));
                mc[1] = static_cast<std::uint8_t>((mc[1] & 0x10) + (tmp[0] >= 0x40 ? 0x08 : 0));
                std::memcpy(mc + 2, tmp, 6);
                found = min_ctx + 2;
                return;
            }
            unsigned n0 = (num_stats + 2) >> 1, n1 = (mc[0] + 2u) >> 1;
            if (n0 != n1) st32(mc + 4, shrink_units(stats_ref, n0, n1));
            std::uint8_t* p = m + ld32(mc + 4);
            std::uint8_t flags = mc[1] & ~0x08;
            for (unsigned k = 0; k <= mc[0]; ++k, p += 6)
                if (p[0] >= 0x40) flags |= 0x08;
            mc[1] = flags;
        }
        st16(mc + 2, sum + esc - (esc >> 1));
        mc[1] |= 0x04;
        found = ld32(mc + 4);
    }

    Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> input, std::uint32_t order,
                                             std::size_t cap);
};

Result<std::vector<std::uint8_t>> Model::Impl::decode(std::span<const std::uint8_t> input, std::uint32_t order,
                                                      std::size_t cap) {
    if (order > ppmd::max_order) return std::unexpected(error("model order above 16"));
    std::vector<std::uint8_t> out;
    out.reserve(std::min(cap, max_reserve));

    Coder rc;
    rc.in = input.data();
    rc.len = input.size();
    rc.pos = 4;
    if (input.size() >= 4)
        rc.code = static_cast<std::uint32_t>(input[0]) << 24 | static_cast<std::uint32_t>(input[1]) << 16 |
                  static_cast<std::uint32_t>(input[2]) << 8 | input[3];

    if (order >= 2) {
        model_order = order;
        restart_model();
    } else {
        if (!has_model) return std::unexpected(error("a solid block without a model"));
        std::uint32_t c = max_ctx;
        std::int32_t steps = 0;
        for (std::uint32_t suffix; (suffix = ld32(m + c + 8)) != 0; c = suffix) {
            if (bad_ctx(suffix) || ++steps > 256) return std::unexpected(error("model reference outside its memory"));
        }
        order_fall = static_cast<std::int32_t>(model_order) - steps;
        found = ld32(m + c + 4);
    }
    min_ctx = max_ctx;

    // A local copy of the block's address: the model's bytes are written
    // through byte pointers, which the compiler must otherwise assume may
    // change the member.
    std::uint8_t* const m = this->m;
    const auto corrupt = [] { return std::unexpected(error("model reference outside its memory")); };
    const auto underflow = [] { return std::unexpected(error("range underflow")); };
    const auto cut = [] { return std::unexpected(error("input ends before the end marker")); };

    for (;;) {
        std::uint8_t* mc = m + min_ctx;
        const unsigned ns = mc[0];
        if (ns == 0) {
            // Binary context: one state, probability from bin_summ.
            std::uint8_t* s = mc + 2;
            // The state's successor is the next context when the bit hits.
            prefetch(m, ld32(mc + 4));
            const std::uint32_t suffix = ld32(mc + 8);
            if (suffix > ctx_limit) [[unlikely]] return corrupt();
            const unsigned col = T.ns2bs_indx[m[suffix]] + prev_success + mc[1] +
                                 ((static_cast<std::uint32_t>(run_length) >> 26) & 0x20);
            std::uint16_t& prob = bin_summ[T.bin_row[static_cast<std::uint8_t>(s[1] - 1)]][col & 63];
            const std::uint32_t p = prob;
            rc.range >>= bin_bits;
            // (code - low) / range < p, without the division: range * p
            // stays below 2^32 as p < 2^14.
            if (rc.code - rc.low < rc.range * p) {
                rc.range *= p;
                prob = static_cast<std::uint16_t>(p + (1u << period_bits) - ((p + 32) >> period_bits));
                found = min_ctx + 2;
                s[1] = static_cast<std::uint8_t>(s[1] + (s[1] < 196));
                prev_success = 1;
                run_length = static_cast<std::int32_t>(static_cast<std::uint32_t>(run_length) + 1);
                goto symbol;
            }
            rc.low += rc.range * p;
            rc.range *= bin_scale - p;
            const std::uint32_t q = p - ((p + 32) >> period_bits);
            prob = static_cast<std::uint16_t>(q);
            init_esc = exp_escape[q >> 10];
            std::memset(char_mask, 0xFF, sizeof char_mask);
            char_mask[s[0]] = 0;
            num_masked = 0;
            prev_success = 0;
        } else {
            std::uint8_t* s = stats_of(mc);
            if (!s) [[unlikely]] return corrupt();
            // The first state is the most frequent one.
            prefetch(m, ld32(s + 2));
            const std::uint32_t total = ld16(mc + 2);
            if (rc.range < total) [[unlikely]] return underflow();
            rc.range /= total;
            const std::uint32_t count = (rc.code - rc.low) / rc.range;
            std::uint32_t hi = s[1];
            if (count < hi) {
                rc.range *= hi;
                prev_success = 2 * hi > total;
                run_length += prev_success;
                st16(mc + 2, total + 4);
                s[1] = static_cast<std::uint8_t>(hi + 4);
                found = static_cast<std::uint32_t>(s - m);
                if (hi + 4 > max_freq) {
                    rescale();
                    if (broken) [[unlikely]] return corrupt();
                }
                goto symbol;
            }
            prev_success = 0;
            for (unsigned i = ns; i != 0; --i) {
                s += 6;
                const std::uint32_t f = s[1];
                hi += f;
                if (hi > count) {
                    rc.low += rc.range * (hi - f);
                    rc.range *= f;
                    s[1] = static_cast<std::uint8_t>(f + 4);
                    st16(mc + 2, total + 4);
                    if (s[1] > s[-5]) {
                        swap_states(s, s - 6);
                        s -= 6;
                        found = static_cast<std::uint32_t>(s - m);
                        if (s[1] > max_freq) {
                            rescale();
                            if (broken) [[unlikely]] return corrupt();
                        }
                    } else {
                        found = static_cast<std::uint32_t>(s - m);
                    }
                    goto symbol;
                }
            }
            rc.low += rc.range * hi;
            rc.range *= total - hi;
            std::memset(char_mask, 0xFF, sizeof char_mask);
            for (unsigned i = 0; i <= ns; ++i, s -= 6) char_mask[s[0]] = 0;
            num_masked = static_cast<std::uint8_t>(ns);
        }

        // Escapes: go down the suffixes to a context with unmasked symbols
        // and decode there with an escape estimate from SEE.
        for (;;) {
            if (!rc.normalize()) [[unlikely]] return cut();
            do {
                const std::uint32_t suffix = ld32(m + min_ctx + 8);
                if (suffix == 0) return out;
                if (suffix > ctx_limit) [[unlikely]] return corrupt();
                ++order_fall;
                min_ctx = suffix;
            } while (m[min_ctx] == num_masked);

            std::uint8_t* mc2 = m + min_ctx;
            const unsigned ns2 = mc2[0];
            if (ns2 < num_masked) [[unlikely]] return corrupt();
            See* see_ctx;
            std::uint32_t esc;
            if (ns2 != 255) {
                const std::uint32_t suffix = ld32(mc2 + 8);
                if (suffix > ctx_limit) [[unlikely]] return corrupt();
                const unsigned col = (ld16(mc2 + 2) > 11 * (ns2 + 1)) +
                                     2 * (2 * ns2 < static_cast<unsigned>(m[suffix]) + num_masked) + mc2[1];
                see_ctx = &see[T.see_row[ns2]][col & 31];
                const std::uint32_t r = see_ctx->summ >> see_ctx->shift;
                see_ctx->summ = static_cast<std::uint16_t>(see_ctx->summ - r);
                esc = r + (r == 0);
            } else {
                see_ctx = &dummy;
                esc = 1;
            }

            std::uint8_t* s = stats_of(mc2);
            if (!s) [[unlikely]] return corrupt();
            std::uint8_t* const e = s + (ns2 + 1) * 6;
            std::uint8_t* const first = s;
            // Variant I sums the first ns2 - num_masked possible symbols.
            // Those are all the possible symbols of this array: every masked
            // symbol came from a context above this one, and a context holds
            // every symbol of the contexts it is the suffix of (symbols are
            // only ever dropped from contexts of the highest order, which
            // are no context's suffix). So the sum runs over the whole
            // array, two states a round and without branches: this is where
            // escapes spend their time.
            // The sum is kept per group of eight states too, so that the
            // search for the decoded symbol skips whole groups.
            const auto possible = [this](const std::uint8_t* st) -> std::uint32_t {
                return st[1] & char_mask[st[0]];
            };
            std::uint32_t group_sum[(256 + group - 1) / group];
            std::uint32_t hi = 0;
            unsigned groups = 0;
            for (unsigned left = ns2 + 1; left >= group; left -= group, s += group * 6) {
                const std::uint32_t g = ((possible(s) + possible(s + 6)) + (possible(s + 12) + possible(s + 18))) +
                                        ((possible(s + 24) + possible(s + 30)) + (possible(s + 36) + possible(s + 42)));
                group_sum[groups++] = g;
                hi += g;
            }
            if (s != e) {
                std::uint32_t g = 0;
                for (; s != e; s += 6) g += possible(s);
                group_sum[groups++] = g;
                hi += g;
            }

            const std::uint32_t total = hi + esc;
            if (rc.range < total) [[unlikely]] return underflow();
            rc.range /= total;
            const std::uint32_t count = (rc.code - rc.low) / rc.range;
            if (count < hi) {
                // count < hi, the sum of the groups, bounds both searches.
                std::uint8_t* f = first;
                std::uint32_t acc = 0;
                for (const std::uint32_t* g = group_sum; acc + *g <= count; ++g, f += group * 6) acc += *g;
                for (;; f += 6) {
                    acc += possible(f);
                    if (acc > count) break;
                }
                rc.low += rc.range * (acc - f[1]);
                rc.range *= f[1];
                if (see_ctx->shift < period_bits && --see_ctx->count == 0) {
                    see_ctx->summ = static_cast<std::uint16_t>(see_ctx->summ << 1);
                    see_ctx->count = static_cast<std::uint8_t>(3 << see_ctx->shift++);
                }
                found = static_cast<std::uint32_t>(f - m);
                st16(mc2 + 2, ld16(mc2 + 2) + 4u);
                f[1] = static_cast<std::uint8_t>(f[1] + 4);
                if (f[1] > max_freq) {
                    rescale();
                    if (broken) [[unlikely]] return corrupt();
                }
                run_length = init_rl;
                goto symbol;
            }
            rc.low += rc.range * hi;
            rc.range *= total - hi;
            see_ctx->summ = static_cast<std::uint16_t>(see_ctx->summ + total);
            for (s = first; s != e; s += 6) char_mask[s[0]] = 0;
            num_masked = static_cast<std::uint8_t>(ns2);
        }

    symbol: {
        if (out.size() < cap) out.push_back(m[found]);
        const std::uint32_t succ = ld32(m + found + 2);
        if (order_fall == 0 && succ > text) {
            if (succ > ctx_limit) [[unlikely]] return corrupt();
            min_ctx = max_ctx = succ;
        } else {
            update_model();
            if (broken) [[unlikely]] return corrupt();
        }
        if (!rc.normalize()) [[unlikely]] return cut();
    }
    }
}

Result<Model> Model::create(std::uint32_t mem_mb) {
    if (mem_mb == 0 || mem_mb > 255) return std::unexpected(error("model memory outside 1..255 MiB", ErrorKind::invalid_input));
    auto impl = std::make_unique<Impl>();
    impl->size = mem_mb << 20;
    impl->end = text_start + impl->size;
    impl->ctx_limit = impl->end - unit_size;
    impl->block = allocate_block(impl->end + tail_margin);
    if (!impl->block) return std::unexpected(error("cannot allocate the model memory", ErrorKind::other));
    impl->m = impl->block.get();
    return Model(std::move(impl));
}

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

Result<std::vector<std::uint8_t>> Model::decode(std::span<const std::uint8_t> input, std::uint32_t order,
                                                std::size_t cap) {
    return impl_->decode(input, order, cap);
}

std::uint32_t Model::restarts() const { return impl_->restarts; }
bool Model::has_model() const { return impl_->has_model; }

}  // namespace zq::ppmd
