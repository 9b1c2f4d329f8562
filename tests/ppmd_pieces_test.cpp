// Blocks decoded a piece at a time give the bytes, the errors and the model
// that decoding them whole gives.

#include <gtest/gtest.h>

#include "support/ppmd_sha256.hpp"
#include "support/ppmd_vectors.hpp"
#include "zq/ppmd/block_decoder.hpp"
#include "zq/ppmd/ppmd.hpp"

using namespace zq;
using test::ByteVec;

namespace {

// The whole block in pieces of `piece` bytes: every piece full but the last.
Result<ByteVec> in_pieces(ppmd::Model& m, const ByteVec& input, std::uint32_t order, std::size_t piece) {
    auto d = ppmd::BlockDecoder::begin(m, input, order);
    if (!d) return std::unexpected(d.error());
    ByteVec all;
    ByteVec buf(piece);
    while (!d->ended()) {
        auto n = d->decode_some(buf);
        if (!n) return std::unexpected(n.error());
        if (*n < piece && !d->ended()) return fail(ErrorKind::other, "a short piece before the end");
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return all;
}

}  // namespace

TEST(PpmdPieces, EveryReferenceBlockInPiecesOfAnySize) {
    for (const auto& v : test::ppmd_vectors()) {
        if (v.kind != "block") continue;
        const ByteVec input = test::ppmd_file(v.file);
        for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{262144}}) {
            if (piece == 1 && v.expected_len > 300'000) continue;
            SCOPED_TRACE(v.file + " in pieces of " + std::to_string(piece));
            auto m = test::ppmd_model(v.mem_mb);
            auto out = in_pieces(m, input, v.order, piece);
            ASSERT_TRUE(out) << out.error().text();
            // A capped row keeps the first cap bytes of the block.
            if (out->size() > v.cap) out->resize(v.cap);
            EXPECT_EQ(out->size(), v.expected_len);
            EXPECT_EQ(test::sha256_hex(*out), v.sha256);
            EXPECT_EQ(m.restarts(), v.restarts);
        }
    }
}

// A solid stream's later blocks continue the model that a block decoded in
// pieces left, and a block decoded whole continues one decoded in pieces.
TEST(PpmdPieces, SolidBlocksContinueTheModel) {
    auto parts = test::split_stream(test::ppmd_file("s02_solid_open.stream"));
    ASSERT_EQ(parts.blocks.size(), 3u);
    auto m = test::ppmd_model(parts.header[0]);
    ByteVec all;
    for (std::size_t i = 0; i < parts.blocks.size(); ++i) {
        const std::uint32_t order = i == 0 ? parts.header[1] : 1;
        if (i == 1) {
            auto out = m.decode(parts.blocks[i].payload, order, 1u << 24);
            ASSERT_TRUE(out) << out.error().text();
            all.insert(all.end(), out->begin(), out->end());
        } else {
            auto out = in_pieces(m, parts.blocks[i].payload, order, 1000);
            ASSERT_TRUE(out) << out.error().text();
            all.insert(all.end(), out->begin(), out->end());
        }
    }
    EXPECT_EQ(all, test::ppmd_file("out_licenses.bin"));
}

// Bad blocks fail with the texts of a whole decode; a cut block gives its
// good bytes first and fails where the input runs out.
TEST(PpmdPieces, BadBlocksGiveTheirErrors) {
    for (const auto& v : test::ppmd_vectors()) {
        if (v.kind != "block-error") continue;
        SCOPED_TRACE(v.file);
        auto m = test::ppmd_model(v.mem_mb);
        auto out = in_pieces(m, test::ppmd_file(v.file), v.order, 4096);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "PPMd: " + v.description);
        EXPECT_EQ(out.error().kind, ErrorKind::invalid_data);
    }
    auto m = test::ppmd_model(16);
    const ByteVec cut = test::ppmd_file("e03_cut.ppmd");
    auto d = ppmd::BlockDecoder::begin(m, cut, 16);
    ASSERT_TRUE(d);
    ByteVec buf(100);
    auto first = d->decode_some(buf);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, buf.size());
    Result<std::size_t> n = std::size_t{0};
    while (n && !d->ended()) n = d->decode_some(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "PPMd: input ends before the end marker");
    EXPECT_TRUE(d->ended());
    EXPECT_EQ(d->decode_some(buf).value_or(99), 0u);
}
