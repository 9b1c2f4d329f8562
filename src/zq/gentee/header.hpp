#pragma once
// The installer archive's header, found inside the setup program.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zq::gentee {

// The archive header, at position P of the setup program (little-endian):
//    0  "GEA\0"  signature
//    4  u16      header size: always 31
//   12  u32      archive size A
//   19  u32      rotation C
//   23  u32      data area size B
// The other bytes are not read. The file list stream follows the header;
// the data area takes the archive's last B bytes.
struct ArchiveHeader {
    static constexpr std::size_t size = 31;

    // Bytes from P to the archive's end, which is the setup program's end:
    // an archive with bytes after it is not one (a multi-volume set).
    std::uint64_t archive_size = 0;
    // The data area is stored rotated: logical byte x lies C bytes further
    // on, the last C logical bytes at the area's start.
    std::uint32_t rotation = 0;
    // Bytes of the data area, the archive's last ones; the file list lies
    // between the header and the data area.
    std::uint64_t data_size = 0;
};

// The header at the start of bytes; none unless they begin with the
// signature and state the header size, and hold the whole header.
std::optional<ArchiveHeader> read_header(std::span<const std::uint8_t> bytes);

}  // namespace zq::gentee
