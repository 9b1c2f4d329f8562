#include "zq/gentee/stream.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "zq/bytes/le.hpp"
#include "zq/ppmd/block_decoder.hpp"

namespace zq::gentee {
namespace {

// A stream's PPMd blocks give at most S units of this, plus a slack of
// block_slack bytes; the rest of a longer block is decoded (the model goes
// on through it) but dropped, so a damaged block cannot make the output
// grow without end.
constexpr std::size_t block_unit = 102400;
constexpr std::size_t block_slack = 16;

std::unexpected<Error> bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

}  // namespace

// Installer stream (used for the file list and for compressed entries):
//   0 M model memory in MiB (1..255), 1 O model order (2..16), 2 S block size
//   in units of 102400 bytes, 3 F flags (bit 0 solid, bit 1 a single block,
//   bit 2 a block count follows), 4 N block count when bit 2 is set and bit
//   1 clear. Each block: u32 head (bit 31 stored, bits 0..30 payload length)
//   and its payload; with an open count a head of 0 ends the stream.
struct StreamDecoder::Block {
    bool stored = false;
    std::span<const std::uint8_t> payload;  // a stored block's bytes not yet handed out
    std::optional<ppmd::BlockDecoder> ppmd;
    std::size_t out = 0;                    // bytes a PPMd block has given so far
};

StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

Result<StreamDecoder> StreamDecoder::open(std::span<const std::uint8_t> stream) {
    if (stream.size() < 4) return bad("installer stream: too short");
    const std::uint8_t mem = stream[0], order = stream[1], units = stream[2], flags = stream[3];
    if (mem == 0 || order < 2 || order > ppmd::max_order)
        return bad(fmt::format("installer stream: unknown parameters [{:02x}, {:02x}, {:02x}, {:02x}]", mem, order,
                               units, flags));
    StreamDecoder d;
    d.stream_ = stream;
    d.mem_ = mem;
    d.order_ = order;
    d.flags_ = flags;
    d.cap_ = units * block_unit + block_slack;
    d.pos_ = 4;
    if (flags & 2) {
        d.count_ = 1;
    } else if (flags & 4) {
        if (stream.size() < 5) return bad("installer stream: too short");
        d.count_ = stream[4];
        d.pos_ = 5;
    }
    if (d.count_ && *d.count_ == 0) d.over_ = true;
    return d;
}

// Reads the next block head and begins its block; a zero head of an open
// count ends the stream instead.
Result<void> StreamDecoder::next_block() {
    if (stream_.size() - pos_ < 4) return bad("installer stream: cut short");
    const std::uint32_t head = le::u32(stream_.data() + pos_);
    pos_ += 4;
    if (head == 0 && !count_) {
        over_ = true;
        return {};
    }
    const std::size_t len = head & 0x7FFFFFFF;
    if (len > stream_.size() - pos_) return bad("installer stream: cut short");
    auto payload = stream_.subspan(pos_, len);
    pos_ += len;
    auto block = std::make_unique<Block>();
    if (head & 0x80000000) {
        block->stored = true;
        block->payload = payload;
    } else {
        if (!model_) {
            auto created = ppmd::Model::create(mem_);
            if (!created) return bad("installer stream: " + created.error().text());
            model_.emplace(std::move(*created));
        }
        const std::uint32_t block_order = (flags_ & 1) && blocks_ > 0 && prev_ppmd_ ? 1 : order_;
        auto begun = ppmd::BlockDecoder::begin(*model_, payload, block_order);
        if (!begun) return bad("installer stream: " + begun.error().text());
        block->ppmd.emplace(std::move(*begun));
    }
    block_ = std::move(block);
    return {};
}

void StreamDecoder::end_block() {
    prev_ppmd_ = !block_->stored;
    block_.reset();
    ++blocks_;
    if (count_ && blocks_ == *count_) over_ = true;
}

Result<std::size_t> StreamDecoder::decode_some(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (!block_) {
            if (over_) break;
            if (auto r = next_block(); !r) return fail(r.error());
            continue;
        }
        if (block_->stored) {
            const std::size_t n = std::min(out.size() - done, block_->payload.size());
            std::memcpy(out.data() + done, block_->payload.data(), n);
            done += n;
            block_->payload = block_->payload.subspan(n);
            if (block_->payload.empty()) end_block();
            continue;
        }
        if (block_->out >= cap_) {
            // The block's bytes past the cap are decoded and dropped.
            if (auto r = finish_block(); !r) return fail(r.error());
            continue;
        }
        auto n = block_->ppmd->decode_some(out.subspan(done, std::min(out.size() - done, cap_ - block_->out)));
        if (!n) return bad("installer stream: " + n.error().text());
        done += *n;
        block_->out += *n;
        if (block_->ppmd->ended()) end_block();
    }
    return done;
}

Result<void> StreamDecoder::finish_block() {
    if (!block_) return {};
    if (!block_->stored) {
        std::uint8_t scratch[4096];
        while (!block_->ppmd->ended()) {
            auto n = block_->ppmd->decode_some(scratch);
            if (!n) return bad("installer stream: " + n.error().text());
        }
    }
    end_block();
    return {};
}

Result<Decoded> decode_stream(std::span<const std::uint8_t> stream, std::size_t wanted) {
    auto d = StreamDecoder::open(stream);
    if (!d) return fail(d.error());
    Decoded out;
    while (out.bytes.size() < wanted && !d->ended()) {
        // The output grows with what the stream gives, doubling each round,
        // never by the wanted length alone (which may be far off).
        const std::size_t at = out.bytes.size();
        const std::size_t ask = std::min(wanted - at, std::max<std::size_t>(at, 65536));
        out.bytes.resize(at + ask);
        auto n = d->decode_some(std::span(out.bytes).subspan(at));
        if (!n) return fail(n.error());
        out.bytes.resize(at + *n);
    }
    if (auto r = d->finish_block(); !r) return fail(r.error());
    out.consumed = d->consumed();
    return out;
}

}  // namespace zq::gentee
