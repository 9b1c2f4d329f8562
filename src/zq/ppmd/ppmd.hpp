#pragma once
// PPMd variant I decoder for the blocks of the installer archive's streams.
//
// The model is the published PPMd var.I (order 2..16, restart on exhausted
// memory, carry-less range decoder) with the changes that the archive's own
// encoder has, and that its archives therefore depend on:
//   - building successor contexts changes no frequency on the way down;
//   - a hit on a context's first symbol counts as a success only when its
//     frequency is more than half of the context's total;
//   - binary-context probabilities of the top frequency row start lower;
//   - the sub-allocator glues free blocks in the older way (an 8-bit
//     countdown from 255, free lists emptied smallest first).
// Input that runs out is read as all-ones bits; needing more than 8 bytes
// beyond it, or a total larger than the coder's range, is an error.
//
// Failures are zq::Error values whose text reads "PPMd: {what}", e.g.
// "PPMd: range underflow"; a corrupt block is of kind invalid_data.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zq/error.hpp"

namespace zq::ppmd {

// Highest model order the archives use; the successor builder is sized for it.
constexpr std::uint32_t max_order = 16;

// One PPMd model and its memory block. A stream's blocks share one model:
// a block decoded with order 2..16 starts it afresh, a block with order 0 or
// 1 continues it where the previous block stopped (a solid block).
class Model {
public:
    // mem_mb is the model memory in MiB, 1..255 (the stream header's range).
    static Result<Model> create(std::uint32_t mem_mb);

    Model(Model&&) noexcept;
    Model& operator=(Model&&) noexcept;
    ~Model();

    // Decodes one block up to its end marker. Of the decoded bytes the first
    // cap are returned; the rest still update the model.
    Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> input, std::uint32_t order,
                                             std::size_t cap);

    // Restarts forced by exhausted memory since the model was created.
    std::uint32_t restarts() const;
    // True once a block with an order of 2 or more has started the model.
    bool has_model() const;

    struct Impl;

private:
    friend class BlockDecoder;
    explicit Model(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zq::ppmd
