#pragma once
// Building and editing QuickTime atoms in tests: real movies from ffmpeg are
// opened as an atom tree, changed (compressed headers, 64-bit chunk
// offsets, damaged tables) and written back with their sizes recomputed.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq::test {

using Bytes = std::vector<std::uint8_t>;

// One atom: a container (moov, trak, mdia, minf, stbl, edts, dinf) keeps its
// children, any other atom its payload.
struct AtomNode {
    std::string type;
    Bytes payload;
    std::vector<AtomNode> kids;
    bool container = false;

    // The first child of that type, or nullptr.
    AtomNode* find(std::string_view t);
    // All children of that type.
    std::vector<AtomNode*> all(std::string_view t);
    // A path of child types, "/" between them, e.g. "mdia/minf/stbl/stsd".
    AtomNode* at(std::string_view path);
};

// The atoms of a buffer (a whole file, or a payload), containers opened.
std::vector<AtomNode> parse_atoms(std::span<const std::uint8_t> bytes);
Bytes serialize(const AtomNode& node);
Bytes serialize(const std::vector<AtomNode>& nodes);

// Plain atom bytes: 32-bit size, type, payload.
Bytes atom(std::string_view type, std::span<const std::uint8_t> payload);
Bytes atom(std::string_view type, std::string_view payload);
void put16(Bytes& b, std::uint32_t v);
void put32(Bytes& b, std::uint32_t v);
void put64(Bytes& b, std::uint64_t v);
void put(Bytes& b, std::string_view s);
Bytes cat(std::initializer_list<Bytes> parts);

// zlib's compress2 at the given level.
Bytes zlib_compress(std::span<const std::uint8_t> data, int level = 9);

Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Runs ffmpeg with the given arguments (after "-v error -y -nostdin");
// fails the test when it does not succeed.
void ffmpeg(const std::string& args);

}  // namespace zq::test
