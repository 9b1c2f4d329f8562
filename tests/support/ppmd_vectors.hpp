#pragma once
// The PPMd reference vectors in the shared fixtures: their manifest rows and
// files, and the blocks of an installer stream taken apart.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zq/ppmd/ppmd.hpp"

namespace zq::test {

using ByteVec = std::vector<std::uint8_t>;

// One row of fixtures/ppmd/manifest.tsv.
struct PpmdVector {
    std::string file;
    std::string kind;  // block, stream, block-error, stream-error
    std::uint32_t mem_mb = 0;
    std::uint32_t order = 0;
    std::uint64_t cap = 0;  // a block's cap or a stream's wanted length
    std::string expected_file;
    std::uint64_t expected_len = 0;
    std::string sha256;
    std::uint32_t restarts = 0;
    std::string description;  // for error rows, the exact error text
    std::uint64_t consumed = 0;  // streams: the "consumed=N;" of the description
};

std::filesystem::path ppmd_dir();
std::vector<PpmdVector> ppmd_vectors();
ByteVec ppmd_file(const std::string& name);
// A model of mem_mb MiB; a model that cannot be made throws, which fails the test.
ppmd::Model ppmd_model(std::uint32_t mem_mb);

// One block of an installer stream.
struct StreamBlock {
    bool stored = false;
    ByteVec payload;
};
// The header bytes and blocks of a well-formed installer stream (up to a zero
// head or the end of the bytes).
struct StreamParts {
    ByteVec header;
    std::vector<StreamBlock> blocks;
};
StreamParts split_stream(const ByteVec& stream);

}  // namespace zq::test
