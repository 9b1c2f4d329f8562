#include <gtest/gtest.h>

#include <algorithm>

#include "support/ppmd_sha256.hpp"
#include "support/ppmd_vectors.hpp"
#include "zq/ppmd/model.hpp"
#include "zq/ppmd/ppmd.hpp"

using namespace zq;
using test::ByteVec;

namespace {

test::PpmdVector row(std::string_view file) {
    for (auto& v : test::ppmd_vectors())
        if (v.file == file) return v;
    throw std::runtime_error("no manifest row for " + std::string(file));
}

std::vector<test::PpmdVector> rows(std::string_view kind) {
    std::vector<test::PpmdVector> out;
    for (auto& v : test::ppmd_vectors())
        if (v.kind == kind) out.push_back(v);
    return out;
}

}  // namespace

// Every reference block decodes to the exact bytes, with the restart count
// the reference encoder's model had.
TEST(PpmdVectors, BlocksDecodeExactly) {
    auto blocks = rows("block");
    ASSERT_EQ(blocks.size(), 16u);
    for (const auto& v : blocks) {
        SCOPED_TRACE(v.file + ": " + v.description);
        auto m = test::ppmd_model(v.mem_mb);
        auto out = m.decode(test::ppmd_file(v.file), v.order, v.cap);
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(out->size(), v.expected_len);
        EXPECT_EQ(test::sha256_hex(*out), v.sha256);
        EXPECT_EQ(m.restarts(), v.restarts);
        if (v.expected_file != "-") {
            EXPECT_EQ(*out, test::ppmd_file(v.expected_file));
        }
    }
}

TEST(PpmdVectors, BadBlocksGiveTheirErrors) {
    auto bad = rows("block-error");
    ASSERT_EQ(bad.size(), 3u);
    for (const auto& v : bad) {
        SCOPED_TRACE(v.file);
        auto m = test::ppmd_model(v.mem_mb);
        auto out = m.decode(test::ppmd_file(v.file), v.order, v.cap);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "PPMd: " + v.description);
        EXPECT_EQ(out.error().kind, ErrorKind::invalid_data);
    }
}

// The order is checked before anything else: even an empty input fails.
TEST(Ppmd, OrderAbove16FailsAtOnceAnd16IsAccepted) {
    auto m = test::ppmd_model(1);
    auto out = m.decode({}, 17, 100);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "PPMd: model order above 16");
    EXPECT_FALSE(m.has_model());
    EXPECT_TRUE(m.decode(test::ppmd_file("b12_runs_o16_m8.ppmd"), 16, 100));
    EXPECT_TRUE(m.has_model());
}

// The blocks of a solid stream, decoded one by one on one model, continue
// each other: the first starts the model, the later ones use order 1 (or 0).
TEST(Ppmd, SolidBlocksContinueTheModel) {
    auto parts = test::split_stream(test::ppmd_file("s02_solid_open.stream"));
    ASSERT_EQ(parts.blocks.size(), 3u);
    for (std::uint32_t later : {0u, 1u}) {
        auto m = test::ppmd_model(parts.header[0]);
        ByteVec all;
        for (std::size_t i = 0; i < parts.blocks.size(); ++i) {
            auto out = m.decode(parts.blocks[i].payload, i == 0 ? parts.header[1] : later, 1u << 24);
            ASSERT_TRUE(out) << out.error().text();
            all.insert(all.end(), out->begin(), out->end());
        }
        EXPECT_EQ(all, test::ppmd_file("out_licenses.bin"));
    }
    // The second block alone has no model to continue.
    auto fresh = test::ppmd_model(parts.header[0]);
    auto out = fresh.decode(parts.blocks[1].payload, 1, 1u << 24);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "PPMd: a solid block without a model");
}

// A block that starts a fresh model decodes the same on a model whose memory
// an earlier block has filled (the memory is not cleared between blocks).
TEST(Ppmd, FreshBlockOnAUsedModel) {
    auto m = test::ppmd_model(1);
    ASSERT_TRUE(m.decode(test::ppmd_file("b10_random_o4_m1.ppmd"), 4, 1u << 24));
    auto out = m.decode(test::ppmd_file("b06_lic_o16_m1.ppmd"), 16, 1u << 24);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, test::ppmd_file("out_licenses.bin"));
    EXPECT_EQ(m.restarts(), 1u + 7u);
}

// Once a model is gone its memory is kept for the next model of its size,
// and it comes back all zeros, after restarts and gluing too: the next model
// starts as on fresh memory and decodes exactly.
TEST(Ppmd, ReleasedModelMemoryComesBackZeroed) {
    for (const char* file : {"b14_mix_o16_m1.ppmd", "b09_grep_o12_m1.ppmd", "b11_run1m_o12_m1.ppmd"}) {
        SCOPED_TRACE(file);
        const auto v = row(file);
        {
            auto m = test::ppmd_model(v.mem_mb);
            auto out = m.decode(test::ppmd_file(file), v.order, v.cap);
            ASSERT_TRUE(out);
            EXPECT_EQ(m.restarts(), v.restarts);
        }
        const std::size_t bytes = ppmd::text_start + (std::size_t{v.mem_mb} << 20) + ppmd::tail_margin;
        auto block = ppmd::allocate_block(bytes);
        ASSERT_TRUE(block);
        EXPECT_EQ(std::count(block.get(), block.get() + bytes, std::uint8_t{0}), static_cast<std::ptrdiff_t>(bytes));
        ppmd::recycle_block(std::move(block));

        auto again = test::ppmd_model(v.mem_mb);
        auto out = again.decode(test::ppmd_file(file), v.order, v.cap);
        ASSERT_TRUE(out);
        EXPECT_EQ(test::sha256_hex(*out), v.sha256);
    }
}

// Decoding runs to the end marker whatever the cap; only the output stops.
TEST(Ppmd, CapKeepsThePrefix) {
    const auto input = test::ppmd_file("b04_lic_o6_m16.ppmd");
    const auto full = test::ppmd_file("out_licenses.bin");
    for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, full.size() - 1, full.size()}) {
        auto m = test::ppmd_model(16);
        auto out = m.decode(input, 6, cap);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, ByteVec(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cap)));
    }
}

// Inputs shorter than the coder's first four bytes start from all-ones and
// end in an error or an end marker, never in a crash.
TEST(Ppmd, InputsShorterThanTheCoderWord) {
    for (std::size_t len = 0; len < 4; ++len) {
        ByteVec in(len, 0x41);
        auto m = test::ppmd_model(1);
        auto out = m.decode(in, 6, 1000);
        if (out) EXPECT_LE(out->size(), 1000u);
        else EXPECT_EQ(out.error().text(), "PPMd: input ends before the end marker");
    }
}

// A block cut short: up to 8 bytes may be missing before the decoder gives
// up; the cut reference vector needs more and fails. Cuts anywhere in a real
// block end in that error or in short output, never in a crash.
TEST(Ppmd, CutBlocks) {
    const auto input = test::ppmd_file("b08_gzip_o8_m2.ppmd");
    const auto full = test::ppmd_file("out_elf_gzip.bin");
    for (std::size_t keep : {std::size_t{0}, std::size_t{5}, input.size() / 3, input.size() / 2, input.size() - 20}) {
        SCOPED_TRACE(keep);
        auto m = test::ppmd_model(2);
        auto out = m.decode(std::span(input).first(keep), 8, 1u << 24);
        if (out) {
            EXPECT_LT(out->size(), full.size());
        } else {
            EXPECT_EQ(out.error().text(), "PPMd: input ends before the end marker");
        }
    }
}

TEST(Ppmd, MemorySizeOutsideTheStreamRange) {
    EXPECT_FALSE(ppmd::Model::create(0));
    EXPECT_FALSE(ppmd::Model::create(256));
    EXPECT_TRUE(ppmd::Model::create(255));
}

// Garbage never crashes the decoder and always ends.
TEST(Ppmd, GarbageEnds) {
    std::uint32_t x = 12345;
    for (int round = 0; round < 40; ++round) {
        ByteVec in(64 + round * 97);
        for (auto& b : in) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
        auto m = test::ppmd_model(1);
        auto out = m.decode(in, 2 + round % 15, 1u << 20);
        if (!out) {
            const auto& t = out.error().text();
            EXPECT_TRUE(t == "PPMd: input ends before the end marker" || t == "PPMd: range underflow") << t;
        }
    }
}

// The symbol search's forms agree: for every number of states a context can
// hold, the symbol at each position is found there (the first of equal
// symbols when a damaged model repeats one), and a symbol that is not there
// is not found. States hold bytes that differ from their symbol in their
// other five bytes, so a search that looks at the wrong byte of a state
// finds the wrong one. A build without SSE2 (arm64) checks the plain form
// alone; the decoder tests above run whichever form the build uses.
TEST(Ppmd, SymbolSearchFormsAgree) {
    std::vector<std::uint8_t> states(256 * 6 + 64);
    for (unsigned n = 1; n <= 256; ++n) {
        for (unsigned i = 0; i < n; ++i) {
            std::uint8_t* st = &states[i * 6];
            st[0] = static_cast<std::uint8_t>(i);
            // The symbol sought below sits in the other bytes of other states.
            for (unsigned k = 1; k < 6; ++k) st[k] = static_cast<std::uint8_t>(i + k);
        }
        // Bytes past the last state hold every symbol too.
        for (unsigned k = n * 6; k < states.size(); ++k) states[k] = static_cast<std::uint8_t>(k);
        for (unsigned sym = 0; sym < 256; ++sym) {
            const auto b = static_cast<std::uint8_t>(sym);
            std::uint8_t* want = sym < n ? &states[sym * 6] : nullptr;
            ASSERT_EQ(ppmd::find_symbol_plain(states.data(), n, b), want) << n << " states, symbol " << sym;
#if ZQ_PPMD_HAS_SSE2
            ASSERT_EQ(ppmd::find_symbol_sse2(states.data(), n, b), want) << n << " states, symbol " << sym;
#endif
        }
        // A repeated symbol: the first state that holds it.
        if (n >= 2) {
            states[(n - 1) * 6] = 0;
            EXPECT_EQ(ppmd::find_symbol_plain(states.data(), n, 0), states.data());
#if ZQ_PPMD_HAS_SSE2
            EXPECT_EQ(ppmd::find_symbol_sse2(states.data(), n, 0), states.data());
#endif
        }
    }
}
