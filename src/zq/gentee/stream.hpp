#pragma once
// The installer's compressed stream, in which the file list and every
// compressed entry are stored: a short head, then blocks, each stored or
// PPMd-compressed. Decoded whole (decode_stream) or a piece at a time
// (StreamDecoder).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zq/error.hpp"
#include "zq/ppmd/ppmd.hpp"

namespace zq::gentee {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    Bytes bytes;
    std::size_t consumed = 0;  // stream bytes read, header included
};

// Decodes an installer stream until `wanted` bytes are produced or the
// stream ends; the result is cut to `wanted`.
Result<Decoded> decode_stream(std::span<const std::uint8_t> stream, std::size_t wanted);

// An installer stream decoded a piece at a time: the bytes of decode_stream,
// handed out as they are decoded, so that a reader of a large entry need not
// wait for all of it.
class StreamDecoder {
public:
    // Checks the stream's header. The stream's bytes must outlive the decoder.
    static Result<StreamDecoder> open(std::span<const std::uint8_t> stream);

    StreamDecoder(StreamDecoder&&) noexcept;
    StreamDecoder& operator=(StreamDecoder&&) noexcept;
    ~StreamDecoder();

    // The stream's next bytes into out: all of out, or fewer when the stream
    // ends first. A new block is begun only when out needs its bytes.
    Result<std::size_t> decode_some(std::span<std::uint8_t> out);
    // Decodes the rest of the block under way and drops it: a PPMd block is
    // always decoded to its end marker, even when only its first bytes are
    // wanted, so that a damaged end is still found.
    Result<void> finish_block();
    // Whether the stream has no more bytes.
    bool ended() const { return over_; }
    // Stream bytes read so far, header included.
    std::size_t consumed() const { return pos_; }

private:
    struct Block;
    StreamDecoder() = default;
    Result<void> next_block();
    void end_block();

    std::span<const std::uint8_t> stream_;
    std::size_t pos_ = 0;
    std::uint8_t mem_ = 0, order_ = 0, flags_ = 0;
    std::size_t cap_ = 0;                 // bytes kept of one PPMd block
    std::optional<std::size_t> count_;    // none: an open count, ended by a zero head
    std::size_t blocks_ = 0;              // blocks finished
    bool prev_ppmd_ = false;
    bool over_ = false;
    std::optional<ppmd::Model> model_;    // made by the first PPMd block
    std::unique_ptr<Block> block_;        // the block under way, if any
};

}  // namespace zq::gentee
