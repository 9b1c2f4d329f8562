#include "zq/media/inflate/inflate.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "zq/bytes/be.hpp"

namespace zq::media::inflate {

namespace {

constexpr int max_bits = 15;

// RFC 1951 section 3.2.5: bases and extra bits of the length symbols
// 257-285 and of the distance symbols 0-29.
constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t dist_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Order in which a dynamic block lists the code lengths of the code-length code.
constexpr std::uint8_t clen_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Input bits, first bit lowest. refill() keeps at least 56 bits buffered;
// past the end of the input it feeds zero bytes and counts them, and reading
// any of those is caught by overrun(), so an input that ends early never
// decodes as if it went on.
struct Bits {
    const std::uint8_t* start;
    const std::uint8_t* p;
    const std::uint8_t* end;
    std::uint64_t buf = 0;
    unsigned cnt = 0;
    std::size_t pad = 0;

    explicit Bits(std::span<const std::uint8_t> in) : start(in.data()), p(in.data()), end(in.data() + in.size()) {}

    void refill() {
        if (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
            buf |= v << cnt;
            p += (63 - cnt) >> 3;
            cnt |= 56;
            return;
        }
        while (cnt <= 56) {
            if (p < end)
                buf |= std::uint64_t(*p++) << cnt;
            else
                ++pad;
            cnt += 8;
        }
    }
    bool overrun() const { return pad * 8 > cnt; }
    std::uint32_t peek(unsigned n) const { return std::uint32_t(buf & ((std::uint64_t(1) << n) - 1)); }
    void drop(unsigned n) {
        buf >>= n;
        cnt -= n;
    }
    std::uint32_t take(unsigned n) {
        std::uint32_t v = peek(n);
        drop(n);
        return v;
    }
    // Back to whole input bytes: the buffered whole bytes are handed back.
    bool align() {
        drop(cnt & 7);
        if (overrun()) return false;
        p -= cnt / 8 - pad;
        buf = 0;
        cnt = 0;
        pad = 0;
        return true;
    }
};

// The output, grown ahead of need so that a match can be copied eight bytes
// at a time without a bound check per byte.
struct Out {
    static constexpr std::size_t slack = 258 + 8;
    Bytes bytes;
    std::size_t n = 0;

    void reserve(std::size_t more) {
        if (n + more + slack > bytes.size()) bytes.resize(std::max(bytes.size() * 2, n + more + slack + 4096));
    }
    void put(std::uint8_t b) { bytes[n++] = b; }
    void copy(std::size_t dist, std::size_t len) {
        std::uint8_t* dst = bytes.data() + n;
        const std::uint8_t* src = dst - dist;
        n += len;
        if (dist >= 8) {
            // Each eight-byte step reads bytes written at least eight bytes
            // earlier, so overlapping matches still repeat correctly; the
            // overshoot lands in the slack.
            for (std::size_t i = 0; i < len; i += 8) std::memcpy(dst + i, src + i, 8);
        } else if (dist == 1) {
            std::memset(dst, *src, len);
        } else {
            for (std::size_t i = 0; i < len; ++i) dst[i] = src[i];
        }
    }
};

// Canonical decoding one bit at a time (the shape of RFC 1951's code
// assignment): at each length, the codes of that length are the values from
// first to first + count - 1.
int decode_slow(Bits& in, const Huff& h) {
    int code = 0, first = 0, index = 0;
    std::uint64_t bits = in.buf;
    for (int len = 1; len <= max_bits; ++len) {
        code |= int(bits & 1);
        bits >>= 1;
        int count = h.count[len];
        if (code - count < first) {
            in.drop(len);
            return h.symbol[index + (code - first)];
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    return -1;
}

inline int decode(Bits& in, const Huff& h) {
    std::uint16_t e = h.fast[in.peek(Huff::fast_bits)];
    if (e) {
        in.drop(e >> 9);
        return e & 511;
    }
    return decode_slow(in, h);
}

// Literal/length and distance symbols of one block, up to its end-of-block
// symbol.
bool codes(Bits& in, Out& out, const Huff& lit, const Huff& dist) {
    for (;;) {
        in.refill();
        if (in.overrun()) return false;
        out.reserve(0);
        int sym = decode(in, lit);
        if (sym < 256) {
            if (sym < 0) return false;
            out.put(std::uint8_t(sym));
            continue;
        }
        if (sym == 256) return true;
        sym -= 257;
        if (sym >= 29) return false;
        std::size_t len = length_base[sym] + in.take(length_extra[sym]);
        int ds = decode(in, dist);
        if (ds < 0 || ds >= 30) return false;
        std::size_t d = dist_base[ds] + in.take(dist_extra[ds]);
        if (d > out.n) return false;
        out.copy(d, len);
    }
}

const Huff& fixed_lit() {
    static const Huff h = [] {
        std::uint8_t l[288];
        std::fill(l, l + 144, 8);
        std::fill(l + 144, l + 256, 9);
        std::fill(l + 256, l + 280, 7);
        std::fill(l + 280, l + 288, 8);
        return Huff(l);
    }();
    return h;
}

const Huff& fixed_dist() {
    static const Huff h = [] {
        std::uint8_t l[30];
        std::fill(l, l + 30, 5);
        return Huff(l);
    }();
    return h;
}

bool stored(Bits& in, Out& out) {
    if (!in.align()) return false;
    if (in.end - in.p < 4) return false;
    unsigned len = in.p[0] | in.p[1] << 8;
    unsigned nlen = in.p[2] | in.p[3] << 8;
    in.p += 4;
    if (len != (~nlen & 0xffff)) return false;
    if (std::size_t(in.end - in.p) < len) return false;
    out.reserve(len);
    std::memcpy(out.bytes.data() + out.n, in.p, len);
    out.n += len;
    in.p += len;
    return true;
}

bool dynamic(Bits& in, Out& out) {
    in.refill();
    unsigned hlit = in.take(5) + 257;
    unsigned hdist = in.take(5) + 1;
    unsigned hclen = in.take(4) + 4;
    std::uint8_t clen[19] = {};
    for (unsigned i = 0; i < hclen; ++i) {
        in.refill();
        clen[clen_order[i]] = std::uint8_t(in.take(3));
    }
    if (in.overrun()) return false;
    Huff lencode(clen);

    std::uint8_t lens[288 + 32] = {};
    unsigned total = hlit + hdist;
    for (unsigned i = 0; i < total;) {
        in.refill();
        if (in.overrun()) return false;
        int sym = decode(in, lencode);
        if (sym < 0) return false;
        if (sym < 16) {
            lens[i++] = std::uint8_t(sym);
            continue;
        }
        std::uint8_t val = 0;
        unsigned rep;
        if (sym == 16) {
            if (i == 0) return false;
            val = lens[i - 1];
            rep = 3 + in.take(2);
        } else if (sym == 17) {
            rep = 3 + in.take(3);
        } else {
            rep = 11 + in.take(7);
        }
        if (i + rep > total) return false;
        std::fill(lens + i, lens + i + rep, val);
        i += rep;
    }
    Huff lit(std::span(lens, hlit));
    Huff dist(std::span(lens + hlit, hdist));
    return codes(in, out, lit, dist);
}

}  // namespace

Huff::Huff(std::span<const std::uint8_t> lengths) {
    for (auto l : lengths) ++count[l <= max_bits ? l : 0];
    std::array<std::uint16_t, max_bits + 2> offs{};
    for (int len = 1; len <= max_bits; ++len) offs[len + 1] = std::uint16_t(offs[len] + count[len]);
    symbol.resize(offs[max_bits + 1]);
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        unsigned l = lengths[s];
        if (l != 0 && l <= max_bits) symbol[offs[l]++] = std::uint16_t(s);
    }
    // The table: canonical code values counted up length by length, filled
    // in bit-reversed (as the input delivers them) for every completion of
    // the remaining bits. Values past a length's range belong to an
    // over-subscribed code and match nothing, as in decode_slow.
    std::uint32_t code = 0;
    std::size_t index = 0;
    for (unsigned len = 1; len <= unsigned(fast_bits); ++len) {
        for (unsigned k = 0; k < count[len]; ++k, ++code, ++index) {
            if (code >= (1u << len)) continue;
            std::uint32_t rev = 0;
            for (unsigned b = 0; b < len; ++b) rev |= ((code >> b) & 1) << (len - 1 - b);
            std::uint16_t entry = std::uint16_t(len << 9 | symbol[index]);
            for (std::uint32_t r = rev; r < (1u << fast_bits); r += 1u << len) fast[r] = entry;
        }
        code <<= 1;
    }
}

namespace {

std::unexpected<Error> bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

}  // namespace

Result<Bytes> inflate(std::span<const std::uint8_t> data, std::size_t size_hint, Bytes into) {
    constexpr std::string_view cut_short = "deflate: data cut short";
    Bits in(data);
    Out out;
    out.bytes = std::move(into);
    if (size_hint > 0 && out.bytes.size() < size_hint + Out::slack) out.bytes.resize(size_hint + Out::slack);
    for (;;) {
        in.refill();
        unsigned final = in.take(1);
        unsigned type = in.take(2);
        if (in.overrun()) return bad(std::string(cut_short));
        bool ok = false;
        switch (type) {
        case 0: ok = stored(in, out); break;
        case 1: ok = codes(in, out, fixed_lit(), fixed_dist()); break;
        case 2: ok = dynamic(in, out); break;
        default: return bad("deflate: reserved block type 3");
        }
        if (in.overrun()) return bad(std::string(cut_short));
        if (!ok) return bad(fmt::format("deflate: invalid {} block", type == 0 ? "stored" : type == 1 ? "fixed Huffman" : "dynamic Huffman"));
        if (final) break;
    }
    out.bytes.resize(out.n);
    return std::move(out.bytes);
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t mod = 65521;
    // Sixteen running sums, one per byte position of a 16-byte step, and
    // sixteen sums of those sums taken before each step: both are plain
    // lane-wise additions, which compilers turn into vector code on any
    // machine that has it. At the end of a block they give the step-wise sums:
    // a gains every byte; b gains a for each byte summed, 16 times the sums
    // before each step, and each byte weighted by how many of its step's sums
    // it enters. 5552 bytes (347 steps) is the most that keeps b below 2^32
    // in the classic form, and keeps each lane well inside 32 bits here.
    constexpr std::size_t lanes = 16;
    constexpr std::size_t block = 5552;
    std::uint32_t a = 1, b = 0;
    const std::uint8_t* p = bytes.data();
    std::size_t left = bytes.size();
    while (left >= lanes) {
        const std::size_t steps = std::min(left, block) / lanes;
        std::uint32_t sum[lanes] = {}, before[lanes] = {};
        for (std::size_t k = 0; k < steps; ++k, p += lanes) {
            for (std::size_t i = 0; i < lanes; ++i) {
                before[i] += sum[i];
                sum[i] += p[i];
            }
        }
        left -= steps * lanes;
        std::uint64_t bytes_sum = 0, before_sum = 0, weighted = 0;
        for (std::size_t i = 0; i < lanes; ++i) {
            bytes_sum += sum[i];
            before_sum += before[i];
            weighted += std::uint64_t(sum[i]) * (lanes - i);
        }
        const std::uint64_t nb = b + std::uint64_t(steps) * lanes * a + lanes * before_sum + weighted;
        a = static_cast<std::uint32_t>((a + bytes_sum) % mod);
        b = static_cast<std::uint32_t>(nb % mod);
    }
    for (; left; --left) {
        a += *p++;
        b += a;
    }
    return (b % mod) << 16 | (a % mod);
}

Result<Bytes> zlib(std::span<const std::uint8_t> data, std::size_t size_hint, Bytes into) {
    if (data.size() < 2) return bad("zlib: header cut short");
    unsigned cmf = data[0], flg = data[1];
    if ((cmf & 0x0f) != 8) return bad(fmt::format("zlib: compression method {}, not deflate", cmf & 0x0f));
    if ((cmf * 256 + flg) % 31 != 0) return bad("zlib: header check bits wrong");
    if (flg & 0x20) return bad("zlib: needs a preset dictionary");
    auto out = inflate(data.subspan(2), size_hint, std::move(into));
    if (!out) return fail(out.error());
    if (data.size() >= 4) {
        if (adler32(*out) != be::u32(data.data() + data.size() - 4)) return bad("zlib: Adler-32 check failed");
    }
    return out;
}

}  // namespace zq::media::inflate
