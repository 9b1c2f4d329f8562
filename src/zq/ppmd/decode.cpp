// Decoding one block: variant I's symbol loop. Each symbol is decoded in the
// current context, by the binary-context rule or the first-symbol rule; when
// the context does not hold it, the decoder escapes down the suffixes and
// decodes there with an escape estimate from SEE. After each symbol the model
// moves to the next context or is updated. The steps are inlined into one
// loop: this is where the decoder spends its time.
#include <algorithm>

#include "zq/bytes/be.hpp"
#include "zq/ppmd/model.hpp"

namespace zq::ppmd {

namespace {

// Output is reserved up to this much before the block is decoded; beyond it
// the buffer grows with the data.
constexpr std::size_t max_reserve = 4u << 20;
// The decoder writes this many bytes at a time into the output (which is
// sized ahead of it), and into a scratch buffer once the cap is reached.
constexpr std::size_t chunk = 64u << 10;
// States per partial sum when an escape sums a context's possible symbols.
constexpr unsigned group = 8;

[[gnu::cold, gnu::noinline]] std::unexpected<Error> failure(Step step) {
    switch (step) {
        case Step::underflow: return std::unexpected(error("range underflow"));
        case Step::cut: return std::unexpected(error("input ends before the end marker"));
        default: return std::unexpected(error("model reference outside its memory"));
    }
}

}  // namespace

Result<std::vector<std::uint8_t>> Model::Impl::decode(std::span<const std::uint8_t> input, std::uint32_t order,
                                                      std::size_t cap) {
    Coder rc;
    if (auto begun = begin(rc, input, order); !begun) return std::unexpected(std::move(begun.error()));

    // Symbols are decoded straight into the vector, a chunk at a time;
    // bytes past the cap go to a scratch chunk, overwritten round after
    // round.
    std::vector<std::uint8_t> out;
    out.reserve(std::min(cap, max_reserve));
    std::vector<std::uint8_t> scratch;
    std::size_t kept = 0;
    for (;;) {
        std::uint8_t* dst;
        std::size_t room;
        if (kept < cap) {
            if (kept == out.size()) out.resize(kept + std::min(cap - kept, chunk));
            dst = out.data() + kept;
            room = out.size() - kept;
        } else {
            if (scratch.empty()) scratch.resize(chunk);
            dst = scratch.data();
            room = scratch.size();
        }
        std::size_t done = 0;
        const Step step = run(rc, dst, room, done);
        if (kept < cap) kept += done;
        if (step == Step::end) {
            out.resize(kept);
            return out;
        }
        if (step != Step::symbol) return failure(step);
    }
}

Result<void> Model::Impl::begin(Coder& rc, std::span<const std::uint8_t> input, std::uint32_t order) {
    if (order > ppmd::max_order) return std::unexpected(error("model order above 16"));
    rc = Coder{};
    rc.in = input.data();
    rc.len = input.size();
    rc.pos = 4;
    if (input.size() >= 4)
        rc.code = be::u32(input.data());

    if (order >= 2) {
        model_order = order;
        restart_model();
    } else {
        if (!has_model) return std::unexpected(error("a solid block without a model"));
        if (!continue_model()) return failure(Step::corrupt);
    }
    min_ctx = max_ctx;
    return {};
}

Result<std::size_t> Model::Impl::decode_into(Coder& rc, std::uint8_t* out, std::size_t n, bool& ended) {
    std::size_t done = 0;
    const Step step = run(rc, out, n, done);
    if (step == Step::end) {
        ended = true;
    } else if (step != Step::symbol) {
        return failure(step);
    }
    return done;
}

Step Model::Impl::run(Coder& coder, std::uint8_t* dst, std::size_t room, std::size_t& done) {
    // A local copy, so that the coder stays in registers: stores into the
    // model through byte pointers could otherwise alias it.
    Coder rc = coder;
    std::uint8_t* p = dst;
    std::uint8_t* const stop = dst + room;
    Step step = Step::symbol;
    while (p != stop) {
        step = m[min_ctx] == 0 ? decode_binary(rc) : decode_first(rc);
        if (step == Step::escape) step = decode_masked(rc);
        if (step != Step::symbol) [[unlikely]] break;
        *p++ = m[found];
        step = next_context(rc);
        if (step != Step::symbol) [[unlikely]] break;
    }
    done = static_cast<std::size_t>(p - dst);
    coder = rc;
    return step;
}

// A solid block goes on from the model's highest context; the order fall is
// its distance from the top order.
bool Model::Impl::continue_model() {
    std::uint32_t c = max_ctx;
    std::int32_t steps = 0;
    for (std::uint32_t suffix; (suffix = u32(m + c + 8)) != 0; c = suffix) {
        if (bad_ctx(suffix) || ++steps > 256) return false;
    }
    order_fall = static_cast<std::int32_t>(model_order) - steps;
    found = u32(m + c + 4);
    if (c != root) {
        root = c;
        index_root();
    }
    return true;
}

// Binary context: one state, its probability from bin_summ.
[[gnu::always_inline]] inline Step Model::Impl::decode_binary(Coder& rc) {
    // A local copy of the block's address: the model's bytes are written
    // through byte pointers, which the compiler must otherwise assume may
    // change the member.
    std::uint8_t* const m = this->m;
    std::uint8_t* mc = m + min_ctx;
    std::uint8_t* s = mc + 2;
    // The state's successor is the next context when the bit hits.
    prefetch(m, u32(mc + 4));
    const std::uint32_t suffix = u32(mc + 8);
    if (suffix > ctx_limit) [[unlikely]] return Step::corrupt;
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
        return Step::symbol;
    }
    rc.low += rc.range * p;
    rc.range *= bin_scale - p;
    const std::uint32_t q = p - ((p + 32) >> period_bits);
    prob = static_cast<std::uint16_t>(q);
    init_esc = exp_escape[q >> 10];
    // An escape to the root counts the masked symbols from their list.
    if (suffix != root || !root_indexed) {
        std::memset(char_mask, 0xFF, sizeof char_mask);
        char_mask[s[0]] = 0;
    }
    masked_at = min_ctx + 2;
    masked_n = 1;
    num_masked = 0;
    prev_success = 0;
    return Step::escape;
}

// A context with several states, the most frequent first.
[[gnu::always_inline]] inline Step Model::Impl::decode_first(Coder& rc) {
    std::uint8_t* const m = this->m;
    std::uint8_t* mc = m + min_ctx;
    const unsigned ns = mc[0];
    std::uint8_t* s = stats_of(mc);
    if (!s) [[unlikely]] return Step::corrupt;
    // The first state is the most frequent one.
    prefetch(m, u32(s + 2));
    // An escape, and the model update after a symbol found in a longer
    // context, go on to the suffix.
    prefetch(m, u32(mc + 8));
    const std::uint32_t total = u16(mc + 2);
    if (rc.range < total) [[unlikely]] return Step::underflow;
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
        if (min_ctx == root) [[unlikely]] root_add(0, 4);
        if (hi + 4 > max_freq) {
            rescale();
            if (broken) [[unlikely]] return Step::corrupt;
        }
        return Step::symbol;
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
            if (min_ctx == root) [[unlikely]] root_add(ns + 1 - i, 4);
            if (s[1] > s[-5]) {
                swap_states(s, s - 6);
                if (min_ctx == root) [[unlikely]] root_swapped(s - 6 * (ns + 1 - i), ns + 1 - i);
                s -= 6;
                found = static_cast<std::uint32_t>(s - m);
                if (s[1] > max_freq) {
                    rescale();
                    if (broken) [[unlikely]] return Step::corrupt;
                }
            } else {
                found = static_cast<std::uint32_t>(s - m);
            }
            return Step::symbol;
        }
    }
    rc.low += rc.range * hi;
    rc.range *= total - hi;
    masked_at = static_cast<std::uint32_t>(s - m) - ns * 6;
    masked_n = ns + 1;
    // An escape to the root counts the masked symbols from their list.
    if (u32(mc + 8) != root || !root_indexed) {
        std::memset(char_mask, 0xFF, sizeof char_mask);
        for (unsigned i = 0; i <= ns; ++i, s -= 6) char_mask[s[0]] = 0;
    }
    num_masked = static_cast<std::uint8_t>(ns);
    return Step::escape;
}

// Escapes: go down the suffixes to a context with unmasked symbols and
// decode there with an escape estimate from SEE. The root's suffix is the
// end marker.
[[gnu::always_inline]] inline Step Model::Impl::decode_masked(Coder& rc) {
    std::uint8_t* const m = this->m;
    for (;;) {
        if (!rc.normalize()) [[unlikely]] return Step::cut;
        if (const Step step = to_unmasked_suffix(); step != Step::escape) return step;

        std::uint8_t* const mc = m + min_ctx;
        const unsigned ns = mc[0];
        if (min_ctx == root && root_indexed && ns == 255) return decode_root(rc, mc);
        if (ns < num_masked) [[unlikely]] return Step::corrupt;
        std::uint32_t esc;
        See* const see_ctx = see_escape(mc, esc);
        if (!see_ctx) [[unlikely]] return Step::corrupt;
        std::uint8_t* const first = stats_of(mc);
        if (!first) [[unlikely]] return Step::corrupt;

        std::uint32_t group_sum[(256 + group - 1) / group];
        const std::uint32_t hi = sum_possible(first, ns + 1, group_sum);
        const std::uint32_t total = hi + esc;
        if (rc.range < total) [[unlikely]] return Step::underflow;
        rc.range /= total;
        const std::uint32_t count = (rc.code - rc.low) / rc.range;
        if (count < hi) {
            std::uint32_t below;
            std::uint8_t* const s = find_possible(first, group_sum, count, below);
            rc.low += rc.range * below;
            rc.range *= s[1];
            return take_masked(mc, s, *see_ctx);
        }
        rc.low += rc.range * hi;
        rc.range *= total - hi;
        see_ctx->summ = static_cast<std::uint16_t>(see_ctx->summ + total);
        masked_at = static_cast<std::uint32_t>(first - m);
        masked_n = ns + 1;
        // An escape to the root counts the masked symbols from their list.
        if (u32(mc + 8) != root || !root_indexed)
            for (std::uint8_t* s = first, *e = first + (ns + 1) * 6; s != e; s += 6) char_mask[s[0]] = 0;
        num_masked = static_cast<std::uint8_t>(ns);
    }
}

// An escape that reaches the root mc with its index in step: the possible
// frequencies are the root's total less the masked symbols' (found through
// the index from their list), per group of eight states as well.
inline Step Model::Impl::decode_root(Coder& rc, std::uint8_t* mc) {
    std::uint8_t* const m = this->m;
    std::uint8_t* const first = stats_of(mc);
    if (!first) [[unlikely]] return Step::corrupt;
    if (masked_n > 256 || masked_at > end || masked_n * 6 > end - masked_at) [[unlikely]] return Step::corrupt;

    std::uint16_t group_sum[32];
    std::memcpy(group_sum, root_group, sizeof group_sum);
    // A position is masked when its stamp is this escape's; a new stamp
    // unmasks them all without a pass over the 256 positions.
    if (++root_stamp == 0) [[unlikely]] {
        std::memset(root_masked, 0, sizeof root_masked);
        root_stamp = 1;
    }
    const std::uint32_t stamp = root_stamp;
    std::uint32_t masked_sum = 0;
    const std::uint8_t* ms = m + masked_at;
    for (std::uint32_t i = masked_n; i != 0; --i, ms += 6) {
        const unsigned k = root_pos[ms[0]];
        const unsigned f = first[k * 6 + 1];
        group_sum[k >> 3] = static_cast<std::uint16_t>(group_sum[k >> 3] - f);
        masked_sum += f;
        root_masked[k] = stamp;
    }
    const std::uint32_t hi = root_total - masked_sum;
    // The escape estimate of a context of 256 symbols is 1.
    const std::uint32_t total = hi + 1;
    if (rc.range < total) [[unlikely]] return Step::underflow;
    rc.range /= total;
    const std::uint32_t count = (rc.code - rc.low) / rc.range;
    if (count >= hi) {
        // An escape from the root is the end marker.
        rc.low += rc.range * hi;
        if (!rc.normalize()) [[unlikely]] return Step::cut;
        return Step::end;
    }
    // Both walks are bounded: with a corrupt model the sums may disagree
    // with the states.
    std::uint32_t acc = 0;
    unsigned g = 0;
    for (; g < 31 && acc + group_sum[g] <= count; ++g) acc += group_sum[g];
    unsigned k = g * 8;
    std::uint8_t* s = first + k * 6;
    std::uint32_t f = root_masked[k] == stamp ? 0 : s[1];
    for (unsigned j = 0; j < 7 && acc + f <= count; ++j) {
        acc += f;
        s += 6;
        ++k;
        f = root_masked[k] == stamp ? 0 : s[1];
    }
    if (acc + f <= count) [[unlikely]] return Step::corrupt;
    rc.low += rc.range * acc;
    rc.range *= f;
    root_add(k, 4);
    return take_masked(mc, s, dummy);
}

// Goes down the suffixes past the contexts that hold only masked symbols:
// Step::escape at the next context with unmasked ones, Step::end past the
// root.
[[gnu::always_inline]] inline Step Model::Impl::to_unmasked_suffix() {
    do {
        const std::uint32_t suffix = u32(m + min_ctx + 8);
        if (suffix == 0) return Step::end;
        if (suffix > ctx_limit) [[unlikely]] return Step::corrupt;
        ++order_fall;
        min_ctx = suffix;
    } while (m[min_ctx] == num_masked);
    return Step::escape;
}

// The SEE context that estimates an escape from context mc, with the
// escape frequency it gives (taken off its sum); null when the context's
// suffix lies outside the block.
[[gnu::always_inline]] inline See* Model::Impl::see_escape(const std::uint8_t* mc, std::uint32_t& esc) {
    const unsigned ns = mc[0];
    if (ns == 255) {
        esc = 1;
        return &dummy;
    }
    const std::uint32_t suffix = u32(mc + 8);
    if (suffix > ctx_limit) [[unlikely]] return nullptr;
    const unsigned col = (u16(mc + 2) > 11 * (ns + 1)) +
                         2 * (2 * ns < static_cast<unsigned>(m[suffix]) + num_masked) + mc[1];
    See* const see_ctx = &see[T.see_row[ns]][col & 31];
    const std::uint32_t r = see_ctx->summ >> see_ctx->shift;
    see_ctx->summ = static_cast<std::uint16_t>(see_ctx->summ - r);
    esc = r + (r == 0);
    return see_ctx;
}

// The frequency of a state when its symbol is still possible, else 0.
[[gnu::always_inline]] inline std::uint32_t Model::Impl::possible(const std::uint8_t* s) const {
    return s[1] & char_mask[s[0]];
}

// Sums the possible symbols' frequencies over the n states from s, and per
// group of eight states into group_sum, so that the search for the decoded
// symbol skips whole groups. Variant I sums the first ns - num_masked
// possible symbols; those are all the possible symbols of the array: every
// masked symbol came from a context above this one, and a context holds
// every symbol of the contexts it is the suffix of (symbols are only ever
// dropped from contexts of the highest order, which are no context's
// suffix). So the sum runs over the whole array, without branches: this is
// where escapes spend their time.
[[gnu::always_inline]] inline std::uint32_t Model::Impl::sum_possible(const std::uint8_t* s, unsigned n,
                                                                      std::uint32_t* group_sum) const {
    std::uint32_t hi = 0;
    for (; n >= group; n -= group, s += group * 6) {
        const std::uint32_t g = ((possible(s) + possible(s + 6)) + (possible(s + 12) + possible(s + 18))) +
                                ((possible(s + 24) + possible(s + 30)) + (possible(s + 36) + possible(s + 42)));
        *group_sum++ = g;
        hi += g;
    }
    if (n != 0) {
        std::uint32_t g = 0;
        for (; n != 0; --n, s += 6) g += possible(s);
        *group_sum = g;
        hi += g;
    }
    return hi;
}

// The possible state whose cumulative frequency range holds count (below
// the sum of all groups), and the frequency of the possible states before
// it.
[[gnu::always_inline]] inline std::uint8_t* Model::Impl::find_possible(std::uint8_t* s,
                                                                       const std::uint32_t* group_sum,
                                                                       std::uint32_t count, std::uint32_t& below) const {
    std::uint32_t acc = 0;
    for (; acc + *group_sum <= count; ++group_sum, s += group * 6) acc += *group_sum;
    for (;; s += 6) {
        const std::uint32_t f = possible(s);
        if (acc + f > count) break;
        acc += f;
    }
    below = acc;
    return s;
}

// A symbol decoded after escapes: its state s in context mc gains
// frequency, and the SEE context that estimated the escape learns.
[[gnu::always_inline]] inline Step Model::Impl::take_masked(std::uint8_t* mc, std::uint8_t* s, See& see_ctx) {
    std::uint8_t* const m = this->m;
    if (see_ctx.shift < period_bits && --see_ctx.count == 0) {
        see_ctx.summ = static_cast<std::uint16_t>(see_ctx.summ << 1);
        see_ctx.count = static_cast<std::uint8_t>(3 << see_ctx.shift++);
    }
    found = static_cast<std::uint32_t>(s - m);
    st16(mc + 2, u16(mc + 2) + 4u);
    s[1] = static_cast<std::uint8_t>(s[1] + 4);
    if (s[1] > max_freq) {
        rescale();
        if (broken) [[unlikely]] return Step::corrupt;
    }
    run_length = init_rl;
    return Step::symbol;
}

// After a symbol: its state's successor is the next context when it is a
// real one at the top order; otherwise the model is updated.
[[gnu::always_inline]] inline Step Model::Impl::next_context(Coder& rc) {
    const std::uint32_t succ = u32(m + found + 2);
    if (order_fall == 0 && succ > text) {
        if (succ > ctx_limit) [[unlikely]] return Step::corrupt;
        min_ctx = max_ctx = succ;
    } else {
        update_model();
        if (broken) [[unlikely]] return Step::corrupt;
    }
    if (!rc.normalize()) [[unlikely]] return Step::cut;
    return Step::symbol;
}

}  // namespace zq::ppmd
