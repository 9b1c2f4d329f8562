#pragma once
// One PPMd block decoded a piece at a time. Model::decode hands back a block
// only once it is decoded whole; a reader that wants the first bytes of a
// large block before the rest (the web server streaming an archived file)
// takes them from here as they come, with the same bytes and the same model
// afterwards.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zq/error.hpp"
#include "zq/ppmd/ppmd.hpp"

namespace zq::ppmd {

struct Coder;

class BlockDecoder {
public:
    // Starts decoding input as one block of model, the order as for
    // Model::decode. The model and the input must outlive the decoder, and
    // the model decodes nothing else meanwhile.
    static Result<BlockDecoder> begin(Model& model, std::span<const std::uint8_t> input, std::uint32_t order);

    BlockDecoder(BlockDecoder&&) noexcept;
    BlockDecoder& operator=(BlockDecoder&&) noexcept;
    ~BlockDecoder();

    // Decodes the block's next bytes into out: all of out, or fewer when the
    // block's end marker comes first. After an error the block is lost.
    Result<std::size_t> decode_some(std::span<std::uint8_t> out);
    // Whether the block is over: its end marker decoded, or an error met.
    bool ended() const { return ended_; }

private:
    BlockDecoder(Model::Impl& model, std::unique_ptr<Coder> coder);
    Model::Impl* model_;
    std::unique_ptr<Coder> coder_;
    bool ended_ = false;
};

}  // namespace zq::ppmd
