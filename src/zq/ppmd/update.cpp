// Variant I's model update, with the archive encoder's differences: starting
// a model afresh, building successor contexts, adding the decoded symbol to
// the contexts it escaped from, and rescaling frequencies.
#include "zq/ppmd/model.hpp"

namespace zq::ppmd {

void Model::Impl::restart_model() {
    if (has_model) note_extent();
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
    root = min_ctx;
    index_root();

    for (unsigned r = 0; r < 25; ++r)
        for (unsigned k = 0; k < 64; ++k) bin_summ[r][k] = T.bin_init[r][k & 7];
    for (unsigned r = 0; r < 24; ++r)
        for (unsigned k = 0; k < 32; ++k) see[r][k] = See{T.see_init[r], period_bits - 4, 7};
    has_model = true;
}

void Model::Impl::index_root() {
    root_indexed = false;
    std::uint8_t* c = m + root;
    if (root > ctx_limit || c[0] != 255) return;
    const std::uint8_t* s = stats_of(c);
    if (!s) return;
    root_total = 0;
    for (unsigned g = 0; g < 32; ++g) {
        unsigned sum = 0;
        for (unsigned k = g * 8; k < g * 8 + 8; ++k, s += 6) {
            root_pos[s[0]] = static_cast<std::uint8_t>(k);
            sum += s[1];
        }
        root_group[g] = static_cast<std::uint16_t>(sum);
        root_total += sum;
    }
    root_indexed = true;
}

void Model::Impl::memory_exhausted() {
    ++restarts;
    restart_model();
}

// Builds the chain of new contexts for the found state's symbol below c,
// down to the first suffix that already has a real successor. Returns the
// innermost new context, or 0 when memory ran out.
inline std::uint32_t Model::Impl::create_successors(bool skip, std::uint32_t s1, std::uint32_t c) {
    std::uint8_t* const m = this->m;
    const std::uint32_t up_branch = u32(m + found + 2);
    const std::uint8_t fsym = m[found];
    std::uint32_t ps[ppmd::max_order + 1];
    unsigned n = 0;
    if (!skip) ps[n++] = found;
    for (;;) {
        std::uint32_t suffix = u32(m + c + 8);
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
        std::uint32_t succ = u32(m + s + 2);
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
        std::uint32_t s0 = u16(m + c + 2) - m[c] - cf;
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

void Model::Impl::update_model() {
    std::uint8_t* const m = this->m;
    std::uint8_t* fs = m + found;
    const std::uint8_t fsym = fs[0];
    const unsigned ffreq = fs[1];
    std::uint32_t fsucc = u32(fs + 2);
    // Usually the next context; the update has some work to do first.
    prefetch(m, fsucc);

    std::uint32_t s_ref = 0;
    if (ffreq < max_freq / 4) {
        s_ref = raise_in_suffix(fsym);
        if (broken) return;
    }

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

    // Every context from the highest down to the one the symbol was found
    // in gets a state for it.
    const unsigned ns = m[min_ctx];
    const std::uint32_t s0 = u16(m + min_ctx + 2) - ns - ffreq;
    unsigned steps = 0;
    for (std::uint32_t c = max_ctx; c != min_ctx; c = u32(m + c + 8)) {
        if (bad_ctx(c) || ++steps > 256) {
            broken = true;
            return;
        }
        if (!add_state(m + c, fsym, ffreq, s0, ns, successor)) return;
    }
    max_ctx = min_ctx = fsucc;
}

// The found symbol's state one order lower gains frequency (it was seen in
// a longer context); its offset, or 0 at the root.
inline std::uint32_t Model::Impl::raise_in_suffix(std::uint8_t fsym) {
    std::uint8_t* const m = this->m;
    const std::uint32_t suffix = u32(m + min_ctx + 8);
    if (suffix == 0) return 0;
    if (bad_ctx(suffix)) return 0;
    std::uint8_t* c = m + suffix;
    if (c[0] == 0) {
        std::uint8_t* s = c + 2;
        if (s[1] < 32) ++s[1];
        return suffix + 2;
    }
    if (suffix == root && root_indexed && c[0] == 255) return raise_in_root(c, fsym);
    std::uint8_t* s = find_state(c, fsym);
    if (!s) return 0;
    if (s != m + u32(c + 4) && s[1] >= s[-5]) {
        swap_states(s, s - 6);
        s -= 6;
    }
    if (s[1] < max_freq - 9) {
        s[1] += 2;
        st16(c + 2, u16(c + 2) + 2u);
    }
    return static_cast<std::uint32_t>(s - m);
}

// raise_in_suffix where the suffix is the root c: the index finds the
// state, and follows the exchange and the gain.
std::uint32_t Model::Impl::raise_in_root(std::uint8_t* c, std::uint8_t fsym) {
    std::uint8_t* const stats = stats_of(c);
    if (!stats) return 0;
    unsigned k = root_pos[fsym];
    std::uint8_t* s = stats + k * 6;
    if (s[0] != fsym) [[unlikely]] {
        // Out of step: only a corrupt model gets here.
        s = find_state(c, fsym);
        if (!s) return 0;
        index_root();
        k = static_cast<unsigned>(s - stats) / 6;
    }
    if (k != 0 && s[1] >= s[-5]) {
        swap_states(s, s - 6);
        root_swapped(stats, k);
        s -= 6;
        --k;
    }
    if (s[1] < max_freq - 9) {
        s[1] += 2;
        st16(c + 2, u16(c + 2) + 2u);
        root_add(k, 2);
    }
    return static_cast<std::uint32_t>(s - m);
}

// Adds a state for the found symbol (of frequency ffreq in the context of
// ns + 1 states where it was found, whose other states sum to s0) to
// context cp, with the given successor. False when memory ran out (the
// model restarted) or the context is broken.
inline bool Model::Impl::add_state(std::uint8_t* cp, std::uint8_t fsym, unsigned ffreq, std::uint32_t s0,
                                   unsigned ns, std::uint32_t successor) {
    std::uint8_t* const m = this->m;
    const unsigned ns1 = cp[0];
    if (ns1 != 0) {
        if (ns1 == 255) {
            broken = true;
            return false;
        }
        if ((ns1 & 1) && !grow_states(cp, (ns1 + 1) >> 1)) return false;
        st16(cp + 2, u16(cp + 2) + (3 * ns1 + 1 < ns));
    } else {
        // A binary context becomes one with a state array.
        std::uint32_t ptr = alloc_units(0);
        if (ptr == 0) {
            memory_exhausted();
            return false;
        }
        std::uint8_t* s2 = m + ptr;
        std::memcpy(s2, cp + 2, 6);
        st32(cp + 4, ptr);
        s2[1] = s2[1] < max_freq / 4 - 1 ? static_cast<std::uint8_t>(s2[1] * 2) : max_freq - 4;
        st16(cp + 2, s2[1] + init_esc + (ns > 2));
    }
    std::uint32_t summ = u16(cp + 2);
    std::uint32_t cf = 2 * ffreq * (summ + 6);
    const std::uint32_t sf = s0 + summ;
    if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        summ += 4;
    } else {
        cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
        summ += cf;
    }
    st16(cp + 2, summ);
    std::uint8_t* s = stats_of(cp);
    if (!s) return false;
    // stats_of checked ns1 + 1 states; the new one follows them, and the
    // array was sized for it above.
    s += (ns1 + 1) * 6;
    if (static_cast<std::uint32_t>(s - m) + 6 > end) {
        broken = true;
        return false;
    }
    s[0] = fsym;
    s[1] = static_cast<std::uint8_t>(cf);
    st32(s + 2, successor);
    cp[1] |= fsym >= 0x40 ? 0x08 : 0;
    cp[0] = static_cast<std::uint8_t>(ns1 + 1);
    return true;
}

// A full state array of old_nu units moves to the next size class when one
// more state needs another unit. False when memory ran out (the model
// restarted) or the array lies outside the block.
inline bool Model::Impl::grow_states(std::uint8_t* cp, unsigned old_nu) {
    const unsigned i = u2i(old_nu);
    if (i == u2i(old_nu + 1)) return true;
    const std::uint32_t ptr = alloc_units(i + 1);
    if (ptr == 0) {
        memory_exhausted();
        return false;
    }
    const std::uint32_t old = u32(cp + 4);
    if (old > end || old_nu * unit_size > end - old) {
        broken = true;
        return false;
    }
    std::memmove(m + ptr, m + old, old_nu * unit_size);
    insert_node(old, i);
    st32(cp + 4, ptr);
    return true;
}

void Model::Impl::rescale() {
    rescale_context();
    if (min_ctx == root) index_root();
}

void Model::Impl::rescale_context() {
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
    std::uint32_t esc = u16(mc + 2) - s[1];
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
        std::uint8_t* p = m + u32(mc + 4);
        std::uint8_t flags = mc[1] & ~0x08;
        for (unsigned k = 0; k <= mc[0]; ++k, p += 6)
            if (p[0] >= 0x40) flags |= 0x08;
        mc[1] = flags;
    }
    st16(mc + 2, sum + esc - (esc >> 1));
    mc[1] |= 0x04;
    found = u32(mc + 4);
}

}  // namespace zq::ppmd
