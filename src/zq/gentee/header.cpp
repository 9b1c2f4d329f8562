/*
 * Checks a byte span for the archive header and reads its three little-endian u32 fields at their
 * fixed offsets.
 */
#include "zq/gentee/header.hpp"

#include <cstring>

#include "zq/bytes/le.hpp"

namespace zq::gentee {
namespace {

constexpr std::uint8_t signature[4] = {'G', 'E', 'A', 0};
constexpr std::size_t size_at = 4, archive_size_at = 12, rotation_at = 19, data_size_at = 23;
static_assert(data_size_at + 4 <= ArchiveHeader::size);

}  // namespace

std::optional<ArchiveHeader> read_header(std::span<const std::uint8_t> b) {
    if (b.size() < ArchiveHeader::size || std::memcmp(b.data(), signature, sizeof signature) != 0) return std::nullopt;
    // A stated size other than 31 means another layout, whose fields would not lie at these
    // offsets.
    if (le::u16(b.data() + size_at) != ArchiveHeader::size) return std::nullopt;
    ArchiveHeader h;
    h.archive_size = le::u32(b.data() + archive_size_at);
    h.rotation = le::u32(b.data() + rotation_at);
    h.data_size = le::u32(b.data() + data_size_at);
    return h;
}

}  // namespace zq::gentee
