#include "zq/media/inflate/inflate.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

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
    // The input goes on to new_end (it ended at end until now). Zero bytes
    // fed past the old end were never input: they are taken back, and the
    // real bytes come in their place with the next refill. Only while none
    // of them has been read (no overrun).
    void extend(const std::uint8_t* new_end) {
        cnt -= static_cast<unsigned>(pad * 8);
        buf &= cnt == 0 ? 0 : ~std::uint64_t(0) >> (64 - cnt);
        pad = 0;
        end = new_end;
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
    std::size_t hint = 0;  // the size the output is expected to reach; 0: unknown

    void reserve(std::size_t more) {
        if (n + more + slack > bytes.size()) grow(n + more + slack);
    }
    // Doubling, but not past the expected size: a stream decoded a piece at a
    // time then touches (and the system zeroes) only the memory it fills.
    [[gnu::noinline]] void grow(std::size_t need) {
        std::size_t to = std::max(bytes.size() * 2, need + 4096);
        if (hint > 0 && need <= hint + slack) to = std::min(to, hint + slack);
        bytes.resize(to);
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

// How decoding a block's symbols stopped.
enum class Stop { block_end, limit, input, bad };

// Input bytes a symbol is decoded from at most (a length and a distance
// with their extra bits: 48 bits) and what a refill may read ahead: while
// the input given is only the first part of a stream, decoding pauses
// between symbols once fewer than this many bytes of it are left.
constexpr std::ptrdiff_t symbol_input = 16;
// The same before a block's head: a dynamic block's code tables take a few
// hundred bytes.
constexpr std::ptrdiff_t head_input = 1024;

// Literal/length and distance symbols of one block, up to its end-of-block
// symbol, or until limit bytes are out, or until fewer than keep bytes of
// input are left (both between two symbols).
Stop codes(Bits& in, Out& out, const Huff& lit, const Huff& dist, std::size_t limit, std::ptrdiff_t keep) {
    for (;;) {
        if (out.n >= limit) return in.overrun() ? Stop::bad : Stop::limit;
        if (in.end - in.p < keep) return Stop::input;
        in.refill();
        if (in.overrun()) return Stop::bad;
        out.reserve(0);
        int sym = decode(in, lit);
        if (sym < 256) {
            if (sym < 0) return Stop::bad;
            out.put(std::uint8_t(sym));
            continue;
        }
        if (sym == 256) return Stop::block_end;
        sym -= 257;
        if (sym >= 29) return Stop::bad;
        std::size_t len = length_base[sym] + in.take(length_extra[sym]);
        int ds = decode(in, dist);
        if (ds < 0 || ds >= 30) return Stop::bad;
        std::size_t d = dist_base[ds] + in.take(dist_extra[ds]);
        if (d > out.n) return Stop::bad;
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

// A stored block's head: its length, once the whole block is known to be
// in the input (when the whole input is at hand).
std::optional<unsigned> stored_head(Bits& in, bool whole_input) {
    if (!in.align()) return std::nullopt;
    if (in.end - in.p < 4) return std::nullopt;
    unsigned len = in.p[0] | in.p[1] << 8;
    unsigned nlen = in.p[2] | in.p[3] << 8;
    in.p += 4;
    if (len != (~nlen & 0xffff)) return std::nullopt;
    if (whole_input && std::size_t(in.end - in.p) < len) return std::nullopt;
    return len;
}

// A dynamic block's code tables, read into lit and dist.
bool dynamic_head(Bits& in, Huff& lit, Huff& dist) {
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
    lit = Huff(std::span(lens, hlit));
    dist = Huff(std::span(lens + hlit, hdist));
    return true;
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

// Where an inflater stands: before a block's head, inside a stored block
// (stored_left bytes to copy) or a Huffman block (its codes in lit and
// dist), after the final block, or failed.
struct Inflater::State {
    enum class Stage { head, stored, codes, ended, failed };

    Bits in;
    Out out;
    // The whole zlib stream when its Adler-32 is to be checked at the end.
    std::optional<std::span<const std::uint8_t>> zlib;
    bool whole_input = true;
    bool input_short = false;  // the last run paused for more input
    Stage stage = Stage::head;
    bool last = false;  // the block under way is the final one
    unsigned type = 0;
    unsigned stored_left = 0;
    const Huff* lit = nullptr;
    const Huff* dist = nullptr;
    Huff dynamic_lit, dynamic_dist;
    Error error{ErrorKind::invalid_data, ""};

    State(std::span<const std::uint8_t> data, std::size_t size_hint, Bytes into) : in(data) {
        out.bytes = std::move(into);
        out.hint = size_hint;
        // Room for the whole output up front, yet filled (and so given
        // memory by the system) only as far as runs get: growing never
        // copies what is already decoded.
        if (size_hint > 0) out.bytes.reserve(size_hint + Out::slack);
    }
    Result<void> failed(std::string text) {
        stage = Stage::failed;
        error = Error{ErrorKind::invalid_data, std::move(text)};
        return fail(error);
    }
    Result<void> block_failed() {
        if (in.overrun()) return failed("deflate: data cut short");
        return failed(fmt::format("deflate: invalid {} block",
                                  type == 0 ? "stored" : type == 1 ? "fixed Huffman" : "dynamic Huffman"));
    }
    Result<void> end() {
        // The check value lies at the very end of the input.
        if (!whole_input) {
            input_short = true;
            return {};
        }
        if (zlib && zlib->size() >= 4 && adler32(std::span(out.bytes).first(out.n)) != be::u32(zlib->data() + zlib->size() - 4))
            return failed("zlib: Adler-32 check failed");
        stage = Stage::ended;
        return {};
    }
};

Inflater::Inflater(std::unique_ptr<State> state) : state_(std::move(state)) {}
Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&&) noexcept = default;
Inflater::~Inflater() = default;

Inflater Inflater::raw(std::span<const std::uint8_t> data, std::size_t size_hint, Bytes into) {
    return Inflater(std::make_unique<State>(data, size_hint, std::move(into)));
}

Result<Inflater> Inflater::zlib(std::span<const std::uint8_t> data, std::size_t size_hint, Bytes into,
                                bool whole_input) {
    if (data.size() < 2) return bad("zlib: header cut short");
    unsigned cmf = data[0], flg = data[1];
    if ((cmf & 0x0f) != 8) return bad(fmt::format("zlib: compression method {}, not deflate", cmf & 0x0f));
    if ((cmf * 256 + flg) % 31 != 0) return bad("zlib: header check bits wrong");
    if (flg & 0x20) return bad("zlib: needs a preset dictionary");
    auto state = std::make_unique<State>(data.subspan(2), size_hint, std::move(into));
    state->zlib = data;
    state->whole_input = whole_input;
    return Inflater(std::move(state));
}

void Inflater::more_input(std::span<const std::uint8_t> data, bool whole) {
    State& s = *state_;
    if (s.stage == State::Stage::failed) return;
    s.in.extend(data.data() + data.size());
    if (s.zlib) s.zlib = data;
    s.whole_input = whole;
    s.input_short = false;
}

bool Inflater::needs_input() const { return state_->input_short; }

Result<void> Inflater::run(std::size_t limit) {
    using Stage = State::Stage;
    State& s = *state_;
    s.input_short = false;
    const std::ptrdiff_t keep = s.whole_input ? 0 : symbol_input;
    auto paused = [&s] {
        s.input_short = true;
        return Result<void>{};
    };
    // Room for what this run is to produce, up to the expected size, in one
    // piece; only a stream longer than expected grows it as it goes.
    if (s.out.hint > 0) {
        const std::size_t room = std::min(limit, s.out.hint) + Out::slack;
        if (s.out.bytes.size() < room) s.out.bytes.resize(room);
    }
    for (;;) {
        switch (s.stage) {
        case Stage::ended: return {};
        case Stage::failed: return fail(s.error);
        case Stage::head: {
            if (s.last) return s.end();
            if (s.out.n >= limit) return {};
            if (!s.whole_input && s.in.end - s.in.p < head_input) return paused();
            s.in.refill();
            s.last = s.in.take(1);
            s.type = s.in.take(2);
            if (s.in.overrun()) return s.failed("deflate: data cut short");
            if (s.type == 0) {
                auto len = stored_head(s.in, s.whole_input);
                if (!len) return s.block_failed();
                s.stored_left = *len;
                s.stage = Stage::stored;
            } else if (s.type == 1) {
                s.lit = &fixed_lit();
                s.dist = &fixed_dist();
                s.stage = Stage::codes;
            } else if (s.type == 2) {
                if (!dynamic_head(s.in, s.dynamic_lit, s.dynamic_dist)) return s.block_failed();
                s.lit = &s.dynamic_lit;
                s.dist = &s.dynamic_dist;
                s.stage = Stage::codes;
            } else {
                return s.failed("deflate: reserved block type 3");
            }
            break;
        }
        case Stage::stored: {
            if (s.stored_left == 0) {
                s.stage = Stage::head;
                break;
            }
            if (s.out.n >= limit) return {};
            const std::size_t n = std::min({std::size_t{s.stored_left}, limit - s.out.n,
                                            static_cast<std::size_t>(s.in.end - s.in.p)});
            if (n == 0) {
                // A whole input always holds the whole block (its head said so).
                return paused();
            }
            s.out.reserve(n);
            std::memcpy(s.out.bytes.data() + s.out.n, s.in.p, n);
            s.out.n += n;
            s.in.p += n;
            s.stored_left -= static_cast<unsigned>(n);
            break;
        }
        case Stage::codes:
            switch (codes(s.in, s.out, *s.lit, *s.dist, limit, keep)) {
            case Stop::limit: return {};
            case Stop::input: return paused();
            case Stop::bad: return s.block_failed();
            case Stop::block_end:
                if (s.in.overrun()) return s.failed("deflate: data cut short");
                s.stage = Stage::head;
                break;
            }
            break;
        }
    }
}

std::span<const std::uint8_t> Inflater::output() const { return std::span(state_->out.bytes).first(state_->out.n); }

bool Inflater::ended() const { return state_->stage == State::Stage::ended; }

Bytes Inflater::take() {
    Bytes out = std::move(state_->out.bytes);
    out.resize(state_->out.n);
    return out;
}

Result<Bytes> inflate(std::span<const std::uint8_t> data, std::size_t size_hint, Bytes into) {
    Inflater f = Inflater::raw(data, size_hint, std::move(into));
    if (auto r = f.run(); !r) return fail(r.error());
    return f.take();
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
    auto f = Inflater::zlib(data, size_hint, std::move(into));
    if (!f) return fail(f.error());
    if (auto r = f->run(); !r) return fail(r.error());
    return f->take();
}

}  // namespace zq::media::inflate
