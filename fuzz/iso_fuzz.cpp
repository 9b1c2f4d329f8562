// Opens an image made from the input and walks and reads every node.
//
// Input: byte 0 picks the sector layout (plain, then the four raw layouts);
// the rest is the image's logical data from block 16 on (the system area
// before it is all zeros and left out, which keeps inputs small).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"
#include "zq/iso/iso.hpp"

namespace {

struct Layout {
    std::size_t sector_size, data_offset;
};
constexpr Layout layouts[] = {{2048, 0}, {2352, 16}, {2352, 24}, {2448, 16}, {2448, 24}};

std::vector<std::uint8_t> build(const std::uint8_t* data, std::size_t size) {
    const Layout l = layouts[data[0] % 5];
    std::vector<std::uint8_t> logical(32768 + size - 1, 0);
    if (size > 1) std::memcpy(logical.data() + 32768, data + 1, size - 1);
    if (l.sector_size == 2048) return logical;
    std::size_t blocks = (logical.size() + 2047) / 2048;
    std::vector<std::uint8_t> raw(blocks * l.sector_size, 0);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::size_t n = std::min<std::size_t>(2048, logical.size() - b * 2048);
        std::memcpy(raw.data() + b * l.sector_size + l.data_offset, logical.data() + b * 2048, n);
    }
    // A raw dump may end inside its last sector.
    if (size % 2 == 0 && !raw.empty()) raw.resize(raw.size() - (data[size - 1] % l.sector_size));
    return raw;
}

std::string path_of(const zq::iso::Image& img, const std::vector<std::size_t>& parent, std::size_t node) {
    std::string p;
    while (node != 0) {
        p = img.nodes[node].name + (p.empty() ? "" : "/" + p);
        node = parent[node];
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // Removed when the process ends.
    static const zq::test::TempDir dir;
    static const std::string file = (dir / "image.img").string();
    std::vector<std::uint8_t> image = build(data, size);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    bool written = ::write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    ::close(fd);
    if (!written) return 0;

    (void)zq::iso::is_image(file);
    auto opened = zq::iso::Image::open(file);
    if (!opened) return 0;
    const zq::iso::Image& img = **opened;

    std::vector<std::size_t> parent(img.nodes.size(), 0);
    for (std::size_t i = 0; i < img.nodes.size(); ++i)
        for (std::size_t c : img.nodes[i].children) parent[c] = i;

    std::vector<std::uint8_t> buf(5000);
    for (std::size_t i = 0; i < img.nodes.size(); ++i) {
        const zq::iso::Node& n = img.nodes[i];
        if (i < 2000) {
            auto found = img.lookup(0, path_of(img, parent, i));
            (void)found;
        }
        (void)img.child(i, n.name);
        if (n.dir) continue;
        auto all = img.read(i);
        if (all && all->size() > n.size) __builtin_trap();
        auto part = img.read_at(i, n.size / 2, buf);
        if (part && *part > buf.size()) __builtin_trap();
        (void)img.read_at(i, n.size, buf);
        (void)img.read_at(i, ~std::uint64_t{0} - 10, buf);
    }
    (void)img.block(16);
    (void)img.read_blocks(0xFFFFFFFF, ~std::uint64_t{0} - 100, buf);
    return 0;
}
