// Raw sector dumps whose layout is ambiguous: the image's logical data is
// laid out in one raw layout, and a volume descriptor's mark is planted
// where a second layout would look for it, so that the probe meets a dump
// that two layouts could claim, sectors that mix both, or a mark cut short
// at the end of the file. Whatever layout the probe picks, block 16 of the
// volume it opens must hold the mark it found; every node of an image that
// opens is read.
//
// Input: byte 0 picks the layout of the data (the four raw layouts), byte 1
// the layout of the planted mark (or none), byte 2 how many bytes are cut
// from the end; the rest is the logical data from block 16 on.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"
#include "zq/iso/iso.hpp"
#include "zq/iso/volume.hpp"

namespace {

struct Layout {
    std::size_t sector_size, data_offset;
};
constexpr Layout raw[] = {{2352, 16}, {2352, 24}, {2448, 16}, {2448, 24}};
constexpr std::size_t first_descriptor = 16;
constexpr std::array<std::uint8_t, 6> mark = {1, 'C', 'D', '0', '0', '1'};

std::vector<std::uint8_t> build(const std::uint8_t* data, std::size_t size) {
    const Layout l = raw[data[0] % 4];
    const std::size_t logical_len = 2048 * first_descriptor + (size - 3);
    const std::size_t blocks = (logical_len + 2047) / 2048 + 1;
    std::vector<std::uint8_t> out(blocks * l.sector_size, 0);
    for (std::size_t i = 3; i < size; ++i) {
        const std::size_t at = 2048 * first_descriptor + (i - 3);
        out[at / 2048 * l.sector_size + l.data_offset + at % 2048] = data[i];
    }
    // Sync bytes in front of every sector, as a real dump has them.
    for (std::size_t b = 0; b < blocks; ++b) {
        out[b * l.sector_size] = 0;
        std::memset(out.data() + b * l.sector_size + 1, 0xFF, 10);
        out[b * l.sector_size + 11] = 0;
    }
    if (data[1] % 5 < 4) {
        const Layout other = raw[data[1] % 5];
        const std::size_t at = first_descriptor * other.sector_size + other.data_offset;
        if (out.size() < at + mark.size()) out.resize(at + mark.size(), 0);
        std::memcpy(out.data() + at, mark.data(), mark.size());
    }
    out.resize(out.size() - std::min<std::size_t>(out.size(), data[2] * std::size_t{37}));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    // Removed when the process ends.
    static const zq::test::TempDir dir;
    static const std::string file = (dir / "dump.bin").string();
    const std::vector<std::uint8_t> image = build(data, size);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const bool written = ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    ::close(fd);
    if (!written) return 0;

    (void)zq::iso::sniff(file);
    auto volume = zq::iso::open_volume(file);
    if (volume) {
        std::array<std::uint8_t, 6> head{};
        auto got = volume->blocks->read_at(first_descriptor * 2048, head);
        // The layout chosen is one whose descriptor mark ("CD001" after the
        // type byte) is where it looked.
        if (!got || *got != head.size() || std::memcmp(head.data() + 1, mark.data() + 1, 5) != 0) __builtin_trap();
        if (volume->stored_len > image.size()) __builtin_trap();
    }
    auto opened = zq::iso::Image::open(file);
    if (!opened) return 0;
    const zq::iso::Image& img = **opened;
    std::vector<std::uint8_t> buf(4096);
    for (std::size_t i = 0; i < img.nodes.size() && i < 2000; ++i) {
        const zq::iso::Node& n = img.nodes[i];
        if (n.dir) continue;
        auto part = img.read_at(i, 0, buf);
        if (part && *part > buf.size()) __builtin_trap();
        (void)img.read_at(i, n.size > 10 ? n.size - 10 : 0, buf);
    }
    return 0;
}
