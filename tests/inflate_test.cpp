// The decoder is checked against zlib itself: whatever zlib writes, at any
// level and strategy, must come back unchanged; damaged streams must give
// nothing or what zlib makes of them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/rng.hpp"
#include "zq/media/inflate/inflate.hpp"
#include "zq/sys/sys.hpp"

using namespace zq::media;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes deflate_with(const Bytes& in, int level, int strategy, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, in.size()) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}
Bytes zlib_of(const Bytes& in, int level = 6, int strategy = Z_DEFAULT_STRATEGY) {
    return deflate_with(in, level, strategy, 15);
}
Bytes raw_of(const Bytes& in, int level = 6, int strategy = Z_DEFAULT_STRATEGY) {
    return deflate_with(in, level, strategy, -15);
}

Bytes read_bytes(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream f(path, std::ios::binary);
    Bytes b{std::istreambuf_iterator<char>(f), {}};
    if (b.size() > limit) b.resize(limit);
    return b;
}

// Inputs of different character: incompressible, skewed, long runs, text
// with repeats at every distance, and real files.
const std::vector<std::pair<std::string, Bytes>>& inputs() {
    static const auto all = [] {
    std::vector<std::pair<std::string, Bytes>> v;
    zq::test::Rng rng(1234);
    Bytes random(100000);
    for (auto& b : random) b = std::uint8_t(rng());
    v.emplace_back("random", random);
    Bytes skewed(200000);
    for (auto& b : skewed) b = std::uint8_t(rng.geometric(0.05));
    v.emplace_back("skewed", skewed);
    Bytes runs;
    for (int i = 0; i < 3000; ++i) runs.insert(runs.end(), std::size_t(rng() % 600), std::uint8_t(rng() % 4));
    v.emplace_back("runs", runs);
    std::string text;
    const char* words[] = {"movie ", "track ", "sample ", "caption ", "the ", "karnex ", "\n"};
    for (int i = 0; i < 40000; ++i) text += words[rng() % 7];
    v.emplace_back("text", Bytes(text.begin(), text.end()));
    v.emplace_back("empty", Bytes{});
    v.emplace_back("one", Bytes{'x'});
    // A program file: this one, or the shell where the system does not say
    // which file this program is.
    v.emplace_back("program", read_bytes(zq::sys::executable_path().value_or("/bin/sh"), 256 << 10));
    v.emplace_back("movie", read_bytes(ZQ_FIXTURES "/qdmc/tone-8k-mono.mov", 1 << 20));
    v.emplace_back("pcm", read_bytes(ZQ_FIXTURES "/qdmc/tone-8k-mono.s16le", 1 << 20));
    return v;
    }();
    return all;
}

}  // namespace

TEST(Inflate, RoundTripsEveryLevelAndStrategy) {
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (auto& [name, data] : inputs()) {
        ASSERT_FALSE(name != "empty" && data.empty()) << name << " could not be read";
        for (int level = 0; level <= 9; ++level)
            for (int strategy : strategies) {
                SCOPED_TRACE(testing::Message() << name << " level " << level << " strategy " << strategy);
                auto z = inflate::zlib(zlib_of(data, level, strategy));
                ASSERT_TRUE(z);
                EXPECT_TRUE(*z == data);
                auto r = inflate::inflate(raw_of(data, level, strategy));
                ASSERT_TRUE(r);
                EXPECT_TRUE(*r == data);
            }
    }
}

TEST(Inflate, SmallWindowsAndMemLevels) {
    const auto& data = inputs()[3].second;
    for (int wbits = 9; wbits <= 15; ++wbits) {
        auto z = inflate::zlib(deflate_with(data, 9, Z_DEFAULT_STRATEGY, wbits));
        ASSERT_TRUE(z) << wbits;
        EXPECT_TRUE(*z == data);
    }
}

TEST(Inflate, Adler32MatchesZlib) {
    for (auto& [name, data] : inputs())
        EXPECT_EQ(inflate::adler32(data), ::adler32(1, data.data(), uInt(data.size()))) << name;
}

// The sums are gathered in blocks and lanes: lengths on either side of a
// lane step and of a block, and bytes of 0xFF, the most each sum can gain.
TEST(Inflate, Adler32AtBlockEdgesAndHighBytes) {
    const auto& random = inputs()[0].second;
    const Bytes high(3 * 5552 + 17, 0xFF);
    for (const Bytes* data : {&random, &high})
        for (std::size_t n : {1, 15, 16, 17, 5551, 5552, 5553, 5552 + 16, 2 * 5552 - 1, 3 * 5552 + 17}) {
            const std::span<const std::uint8_t> head(data->data(), n);
            EXPECT_EQ(inflate::adler32(head), ::adler32(1, head.data(), uInt(n))) << n;
        }
}

struct StreamCase {
    const char* name;
    Bytes stream;
    bool ok;
    Bytes out;
    std::string error = {};  // why a stream that is not ok fails
};

TEST(Inflate, HandMadeStreams) {
    const StreamCase cases[] = {
        // Empty final stored block, Adler-32 of nothing is 1.
        {"empty stored", {0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01}, true, {}},
        // Empty final fixed block (just the end-of-block code).
        {"empty fixed", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, true, {}},
        {"preset dictionary", {0x78, 0xbb, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false, {}, "zlib: needs a preset dictionary"},
        {"check bits", {0x78, 0x9d, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false, {}, "zlib: header check bits wrong"},
        {"not deflate", {0x79, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}, false, {}, "zlib: compression method 9, not deflate"},
        {"wrong adler", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x02}, false, {}, "zlib: Adler-32 check failed"},
        {"nlen not complement", {0x78, 0x01, 0x01, 0x01, 0x00, 0xff, 0xff, 0x41, 0x00, 0x42, 0x00, 0x42}, false, {}, "deflate: invalid stored block"},
        {"stored runs short", {0x78, 0x01, 0x01, 0x05, 0x00, 0xfa, 0xff, 0x41}, false, {}, "deflate: invalid stored block"},
        {"reserved block type", {0x78, 0x9c, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01}, false, {}, "deflate: reserved block type 3"},
        {"one byte", {0x78}, false, {}, "zlib: header cut short"},
        {"header only", {0x78, 0x9c}, false, {}, "deflate: data cut short"},
    };
    for (const auto& c : cases) {
        auto got = inflate::zlib(c.stream);
        EXPECT_EQ(bool(got), c.ok) << c.name;
        if (got && c.ok) {
            EXPECT_TRUE(*got == c.out) << c.name;
        }
        if (!got) {
            EXPECT_EQ(got.error().text(), c.error) << c.name;
            EXPECT_EQ(got.error().kind, zq::ErrorKind::invalid_data) << c.name;
        }
    }
}

// Fixed Huffman codes, written bit by bit: literal 'a' (0x61), symbol 285
// (length 258), distance symbol 0 (distance 1), end of block.
TEST(Inflate, LongestMatchAtDistanceOne) {
    std::vector<int> bits;  // in stream order
    auto put = [&](unsigned v, int n, bool huffman) {
        for (int i = 0; i < n; ++i) bits.push_back(huffman ? (v >> (n - 1 - i)) & 1 : (v >> i) & 1);
    };
    put(1, 1, false);          // BFINAL
    put(1, 2, false);          // fixed codes
    put(0x30 + 0x61, 8, true); // literal 'a'
    put(0xc5, 8, true);        // 285: 11000101
    put(0, 5, true);           // distance code 0
    put(0, 7, true);           // end of block
    Bytes raw((bits.size() + 7) / 8);
    for (std::size_t i = 0; i < bits.size(); ++i) raw[i / 8] |= std::uint8_t(bits[i] << (i % 8));
    auto out = inflate::inflate(raw);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, Bytes(259, 'a'));

    // Distance 2 with only one byte produced is too far back.
    bits.clear();
    put(1, 1, false);
    put(1, 2, false);
    put(0x30 + 0x61, 8, true);
    put(0xc5, 8, true);
    put(1, 5, true);  // distance code 1: distance 2
    put(0, 7, true);
    raw.assign((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i) raw[i / 8] |= std::uint8_t(bits[i] << (i % 8));
    EXPECT_FALSE(inflate::inflate(raw));
}

TEST(Inflate, EveryTruncationFails) {
    auto data = inputs()[3].second;
    data.resize(3000);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
        auto z = zlib_of(data, 9, strategy);
        for (std::size_t n = 0; n < z.size(); ++n)
            EXPECT_FALSE(inflate::zlib(std::span(z).first(n))) << "cut at " << n;
        auto raw = raw_of(data, 9, strategy);
        for (std::size_t n = 0; n < raw.size(); ++n)
            EXPECT_FALSE(inflate::inflate(std::span(raw).first(n))) << "raw cut at " << n;
    }
}

// A damaged byte either breaks the stream (nothing comes out) or leaves a
// stream that is still whole: unchanged where it touched bits the decoder
// never looks at, or, rarely, another valid stream whose output still
// matches the Adler-32 in the trailer. Whatever comes out is exactly what
// zlib makes of the same bytes; never partial output.
TEST(Inflate, DamagedStreamsGiveNothingOrTheOriginal) {
    zq::test::Rng rng(99);
    auto data = inputs()[1].second;
    data.resize(20000);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
        auto z = zlib_of(data, 6, strategy);
        int failed = 0;
        for (int i = 0; i < 300; ++i) {
            auto bad = z;
            bad[rng() % bad.size()] ^= std::uint8_t(1 + rng() % 255);
            auto got = inflate::zlib(bad);
            if (got) {
                Bytes theirs(got->size() + 64);
                uLongf len = theirs.size();
                ASSERT_EQ(::uncompress(theirs.data(), &len, bad.data(), uLong(bad.size())), Z_OK) << i;
                theirs.resize(len);
                EXPECT_TRUE(*got == theirs) << i;
            } else {
                ++failed;
            }
        }
        EXPECT_GT(failed, 250);
    }
}

TEST(Inflate, CodeWithoutShortSymbolsUsesLongCodes) {
    // Lengths giving codes of 11-15 bits exercise the bit-by-bit path.
    std::uint8_t lengths[20];
    const std::uint8_t ls[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15};
    std::fill(std::begin(lengths), std::end(lengths), 0);
    std::copy(std::begin(ls), std::end(ls), lengths);
    inflate::Huff h(std::span(lengths, 16));
    EXPECT_EQ(h.count[15], 2);
    EXPECT_EQ(h.count[0], 0);
    ASSERT_EQ(h.symbol.size(), 16u);
    EXPECT_EQ(h.symbol[0], 0);
    EXPECT_EQ(h.symbol[15], 15);
    // Real data with a skewed alphabet produces codes past the table width.
    zq::test::Rng rng(7);
    Bytes skew(300000);
    for (auto& b : skew) b = std::uint8_t(std::min(rng.geometric(0.3), 255));
    auto out = inflate::zlib(zlib_of(skew, 9, Z_HUFFMAN_ONLY));
    ASSERT_TRUE(out);
    EXPECT_TRUE(*out == skew);
}

namespace {

// zlib's stream of data, with a flush after the first boundary bytes so that
// one block ends at a known byte of the output.
Bytes flushed_at(const Bytes& data, std::size_t boundary, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = uInt(boundary);
    EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    z.avail_in = uInt(data.size() - boundary);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Skewed bytes, then incompressible ones.
Bytes mixed_input() {
    zq::test::Rng rng(31);
    Bytes data(150000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i < 60000 ? rng.geometric(0.05) : rng());
    return data;
}

struct BlockKind {
    const char* name;
    int level, strategy;
    std::size_t overshoot;  // past the limit a run may go: a block's symbols are not split
};
constexpr BlockKind block_kinds[] = {{"stored", 0, Z_DEFAULT_STRATEGY, 0},
                                     {"fixed Huffman", 6, Z_FIXED, 257},
                                     {"dynamic Huffman", 6, Z_DEFAULT_STRATEGY, 257}};

}  // namespace

// A stream decoded a piece at a time: each run stops once its limit is
// out, what it gives is the start of what zlib's deflate was given, and the
// rest comes whole with later runs.
TEST(Inflate, PiecesStopAtTheLimitAndGoOnToTheWhole) {
    const Bytes data = mixed_input();
    constexpr std::size_t boundary = 70001;  // where the first block ends
    const std::size_t limits[] = {0, 1, 12345, boundary - 1, boundary, boundary + 1, data.size() - 1, data.size(),
                                  SIZE_MAX};
    for (const BlockKind& k : block_kinds) {
        const Bytes stream = flushed_at(data, boundary, k.level, k.strategy);
        for (std::size_t limit : limits) {
            SCOPED_TRACE(testing::Message() << k.name << " limit " << limit);
            auto f = inflate::Inflater::zlib(stream, data.size());
            ASSERT_TRUE(f);
            ASSERT_TRUE(f->run(limit));
            const auto out = f->output();
            ASSERT_GE(out.size(), std::min(limit, data.size()));
            EXPECT_LE(out.size(), std::min(limit == SIZE_MAX ? limit : limit + k.overshoot, data.size()));
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
            if (limit < data.size()) {
                EXPECT_FALSE(f->ended());
            }
            if (limit == SIZE_MAX) {
                EXPECT_TRUE(f->ended());
            }
            ASSERT_TRUE(f->run());
            EXPECT_TRUE(f->ended());
            EXPECT_TRUE(f->take() == data);
        }
        // Many small runs in a row, over blocks and their boundaries, with
        // no size known beforehand.
        auto f = inflate::Inflater::zlib(stream);
        ASSERT_TRUE(f);
        for (std::size_t limit = 0; !f->ended(); limit += 997) {
            ASSERT_TRUE(f->run(limit)) << k.name << " " << limit;
            ASSERT_GE(f->output().size(), std::min(limit, data.size()));
        }
        EXPECT_TRUE(f->take() == data) << k.name;
    }
}

// The input in two pieces, cut anywhere (inside the zlib header, a block's
// head, a symbol, a stored block, before the check value): a run over the
// first piece gives exactly the start of the output and pauses before it
// would read past the piece, saying it needs more; given the rest, it goes
// on to exactly the whole. A run never ends the stream on a piece: the
// check value lies at the very end.
TEST(Inflate, InputInPiecesDecodesAsIfWhole) {
    const Bytes data = mixed_input();
    for (const BlockKind& k : block_kinds) {
        const Bytes stream = flushed_at(data, 70001, k.level, k.strategy);
        std::size_t paused = 0, reached = 0;
        for (std::size_t cut : {std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{100}, std::size_t{1001},
                                std::size_t{20000}, stream.size() / 2, stream.size() - 4, stream.size() - 1}) {
            for (std::size_t limit : {std::size_t{0}, std::size_t{50}, std::size_t{5000}, std::size_t{40000}, SIZE_MAX}) {
                SCOPED_TRACE(testing::Message() << k.name << " cut " << cut << " limit " << limit);
                auto f = inflate::Inflater::zlib(std::span(stream).first(cut), data.size(), {}, false);
                ASSERT_TRUE(f);
                ASSERT_TRUE(f->run(limit));
                EXPECT_FALSE(f->ended());
                const auto out = f->output();
                EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
                if (limit == SIZE_MAX || out.size() < limit) {  // the end needs the check value too
                    EXPECT_TRUE(f->needs_input());
                    ++paused;
                } else {
                    EXPECT_FALSE(f->needs_input());
                    ++reached;
                }
                f->more_input(stream, true);
                ASSERT_TRUE(f->run());
                EXPECT_FALSE(f->needs_input());
                EXPECT_TRUE(f->take() == data);
            }
        }
        EXPECT_GT(paused, 0u) << k.name;
        EXPECT_GT(reached, 0u) << k.name;
    }
    // Damage is still found in a piece: a stream that is wrong in its first
    // bytes fails there, whatever follows.
    Bytes bad = flushed_at(data, 70001, 6, Z_FIXED);
    bad[2] |= 0x06;  // the first block's type: reserved
    auto f = inflate::Inflater::zlib(std::span(bad).first(2000), data.size(), {}, false);
    ASSERT_TRUE(f);
    auto r = f->run(100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "deflate: reserved block type 3");
}

// The check value covers the whole stream: a prefix comes out, the end
// fails, and keeps failing.
TEST(Inflate, APrefixComesBeforeTheCheckThatFailsAtTheEnd) {
    const auto& text = inputs()[3].second;
    Bytes z = zlib_of(text);
    z.back() ^= 1;
    auto f = inflate::Inflater::zlib(z);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->run(1000));
    EXPECT_TRUE(std::equal(f->output().begin(), f->output().end(), text.begin()));
    for (int i = 0; i < 2; ++i) {
        auto r = f->run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "zlib: Adler-32 check failed");
        EXPECT_FALSE(f->ended());
    }
}
