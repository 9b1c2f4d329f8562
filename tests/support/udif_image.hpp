#pragma once
// Apple UDIF disk images (.dmg) for tests, written the way the Mac's disk
// tools write them: the disk cut into chunks, each stored raw, as zeros or
// compressed (zlib, bzip2, xz, ADC), one or more block tables ("mish",
// base64 in an XML property list) and the 512-byte "koly" trailer.
// dmg2img converts them back, which is how the tests check this writer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zq::test {

enum class Chunk { raw, zero, zlib, bzip2, xz, adc, lzfse };

struct UdifPlan {
    // The kind of each chunk in turn, repeated over the disk; a chunk whose
    // sectors are all zero is written as a zero chunk whatever its turn.
    std::vector<Chunk> kinds{Chunk::zlib};
    std::uint64_t chunk_sectors = 64;  // 512-byte sectors a chunk
    int tables = 1;                    // block tables the disk is split into
};

// Where one chunk's stored bytes were put, for tests that damage it.
struct WrittenChunk {
    Chunk kind;
    std::uint64_t sector = 0;  // first sector on the disk
    std::uint64_t count = 0;
    std::uint64_t offset = 0;  // in the image file
    std::uint64_t length = 0;
};

struct Udif {
    std::string bytes;
    std::vector<WrittenChunk> chunks;
};

// The image of disk (its length a multiple of 512, else padded with zeros).
Udif make_udif(std::string_view disk, const UdifPlan& plan);
// ADC, as the classic Mac OS compressed: literal runs and back references.
std::string adc_encode(std::string_view data);
// The path of dmg2img, the disk image converter that checks the writer.
std::string dmg2img_program();

}  // namespace zq::test
