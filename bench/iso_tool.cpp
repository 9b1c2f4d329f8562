// Helper for bench/iso_compare.sh:
//   iso_tool list IMAGE          open the image, print every path (like bsdtar -tf)
//   iso_tool read IMAGE PATH     copy one file to stdout through a data set, in
//                                the web server's 256 KiB pieces
//   iso_tool raw PLAIN OUT       convert a plain image to raw 2352-byte Mode 1 sectors
//   iso_tool tree DIR N M        make N folders (in N/100 groups) of M small files each
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zq/iso/iso.hpp"
#include "zq/vfs/vfs.hpp"

namespace {

// Returns 2 so that `main` can hand the message's failure straight back as the exit status.
int die(const std::string& msg) {
    std::fprintf(stderr, "iso_tool: %s\n", msg.c_str());
    return 2;
}

// Walks depth first from `node` and appends one line per child to `out`, directories before their
// contents. `prefix` holds the parent's path with a trailing slash and is put back after each
// child, so siblings all start from the same parent path.
void list(const zq::iso::Image& img, std::size_t node, std::string& prefix, std::string& out) {
    for (std::size_t c : img.nodes[node].children) {
        std::size_t keep = prefix.size();
        prefix += img.nodes[c].name;
        out += prefix;
        out += '\n';
        if (img.nodes[c].dir) {
            prefix += '/';
            list(img, c, prefix, out);
        }
        prefix.resize(keep);
        // Flushes once the buffer passes 1 MiB so a huge tree never sits whole in memory. The
        // caller writes whatever is left after the walk.
        if (out.size() > (1 << 20)) {
            std::fwrite(out.data(), 1, out.size(), stdout);
            out.clear();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "list") {
        auto img = zq::iso::Image::open(args[1]);
        if (!img) return die(img.error().message);
        std::string prefix, out;
        // Node 0 is the root, so its own name never appears and paths start at its children.
        list(**img, 0, prefix, out);
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    if (args.size() == 3 && args[0] == "read") {
        auto img = zq::iso::Image::open(args[1]);
        if (!img) return die(img.error().message);
        zq::vfs::DataSet set;
        set.root = args[1];
        set.layers.push_back({zq::vfs::Layer::Iso{0, *img, ""}});
        set.images.push_back(*img);
        auto size = set.size(args[2]);
        if (!size) return die(size.error().message);
        std::vector<std::uint8_t> buf(256 * 1024);
        for (std::uint64_t at = 0; at < *size;) {
            auto n = set.read_at(args[2], at, buf);
            if (!n) return die(n.error().message);
            // A zero-length read stops the loop even if the reported size was not reached, so it
            // cannot spin forever.
            if (*n == 0) break;
            std::fwrite(buf.data(), 1, *n, stdout);
            at += *n;
        }
        return 0;
    }
    if (args.size() == 3 && args[0] == "raw") {
        std::ifstream in(args[1], std::ios::binary);
        std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
        if (!in || !out) return die("cannot open " + args[1] + " or " + args[2]);
        std::vector<char> sector(2352);
        for (std::uint32_t lba = 0;; ++lba) {
            // Clears the sector first, so a short last block comes out zero-padded and the EDC/ECC
            // bytes stay zero.
            std::memset(sector.data(), 0, sector.size());
            in.read(sector.data() + 16, 2048);
            // Stops only when nothing at all was read, so a final partial block is still written.
            if (in.gcount() == 0) break;
            // Writes the standard 12-byte CD sync pattern: bytes 0 and 11 are 0x00 and bytes 1 to
            // 10 are 0xFF.
            std::memset(sector.data() + 1, 0xFF, 10);
            // The header address includes the 150-sector lead-in. Block 0 gives a = 150, which is
            // minute 0, second 2, frame 0.
            std::uint32_t a = lba + 150;
            // Packs two decimal digits into one byte, so 59 becomes 0x59.
            auto bcd = [](unsigned v) { return static_cast<char>((v / 10) << 4 | (v % 10)); };
            sector[12] = bcd(a / 75 / 60);
            sector[13] = bcd(a / 75 % 60);
            sector[14] = bcd(a % 75);
            sector[15] = 1;
            out.write(sector.data(), 2352);
        }
        // Write errors stick in the stream state, so one check after the loop covers every sector.
        return out ? 0 : die("cannot write " + args[2]);
    }
    if (args.size() == 4 && args[0] == "tree") {
        int folders = std::stoi(args[2]), files = std::stoi(args[3]);
        for (int f = 0; f < folders; ++f) {
            // Puts a hundred folders in each group, so folder 250 goes in Group 002/Folder_00250.
            std::filesystem::path dir = std::filesystem::path(args[1]) / fmt::format("Group {:03}", f / 100) /
                                        fmt::format("Folder_{:05}", f);
            std::filesystem::create_directories(dir);
            for (int i = 0; i < files; ++i) {
                // Each file holds its folder and file numbers, so no two files have the same
                // contents.
                std::ofstream(dir / fmt::format("Movie Clip {:04}.MOV", i)) << fmt::format("{}/{}\n", f, i);
            }
        }
        return 0;
    }
    return die("usage: iso_tool list IMAGE | read IMAGE PATH | raw PLAIN OUT | tree DIR N M");
}
