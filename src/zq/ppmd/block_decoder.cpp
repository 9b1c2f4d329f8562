/*
 * Decodes a block a piece at a time. begin gives Model::Impl::begin a heap-owned Coder, and
 * decode_some then passes that same coder to Model::Impl::decode_into until out is full or the
 * block ends.
 */
#include "zq/ppmd/block_decoder.hpp"

#include "zq/ppmd/model.hpp"

namespace zq::ppmd {

BlockDecoder::BlockDecoder(Model::Impl& model, std::unique_ptr<Coder> coder)
    : model_(&model), coder_(std::move(coder)) {}
BlockDecoder::BlockDecoder(BlockDecoder&&) noexcept = default;
BlockDecoder& BlockDecoder::operator=(BlockDecoder&&) noexcept = default;
BlockDecoder::~BlockDecoder() = default;

Result<BlockDecoder> BlockDecoder::begin(Model& model, std::span<const std::uint8_t> input, std::uint32_t order) {
    auto coder = std::make_unique<Coder>();
    if (auto begun = model.impl_->begin(*coder, input, order); !begun) return std::unexpected(begun.error());
    return BlockDecoder(*model.impl_, std::move(coder));
}

Result<std::size_t> BlockDecoder::decode_some(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // Once ended_ is set, the loop no longer runs, and later calls return 0 without touching the
    // coder or the model.
    while (done < out.size() && !ended_) {
        auto n = model_->decode_into(*coder_, out.data() + done, out.size() - done, ended_);
        if (!n) {
            // On an error the coder may be stopped in the middle of a symbol. Setting ended_ makes
            // later calls return 0 instead of going on from there.
            ended_ = true;
            return std::unexpected(std::move(n.error()));
        }
        done += *n;
    }
    return done;
}

}  // namespace zq::ppmd
