// The helper of bench/dmg_compare.sh: makes UDIF images with the tests'
// writer and reads them the way the server does.
//   dmg_tool movie FILE MIB          a movie-like file: incompressible and
//                                    compressible stretches in turn
//   dmg_tool make ISO DMG [SECTORS]  a zlib UDIF image of ISO, chunks of
//                                    SECTORS (default 2048, as the Mac's tools)
//   dmg_tool range DMG OFFSET LEN    reads LEN bytes of the disk at OFFSET;
//                                    prints the chunks decoded and touched
//   dmg_tool read IMAGE PATH         reads PATH inside IMAGE in 256 KiB pieces
//                                    to standard output; prints the peak
//                                    resident memory and the cache cap on
//                                    standard error
//   dmg_tool open IMAGE...           opens the images as one data set

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"
#include "support/udif_image.hpp"
#include "zq/iso/iso.hpp"
#include "zq/iso/udif.hpp"
#include "zq/vfs/vfs.hpp"

namespace {

int die(const std::string& text) {
    std::fprintf(stderr, "dmg_tool: %s\n", text.c_str());
    return 2;
}

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "movie") {
        const std::size_t total = std::stoull(args[2]) << 20;
        std::string out;
        out.reserve(total);
        for (unsigned seed = 1; out.size() < total; ++seed) {
            out += zq::test::random_bytes(192 * 1024, seed);
            std::string text;
            while (text.size() < 64 * 1024) text += "frame " + std::to_string(text.size() * seed) + " of the scene; ";
            out += text;
        }
        out.resize(total);
        zq::test::write_file(args[1], out);
        return 0;
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "make") {
        zq::test::UdifPlan plan{{zq::test::Chunk::zlib}, args.size() == 4 ? std::stoull(args[3]) : 2048, 1};
        zq::test::write_file(args[2], zq::test::make_udif(zq::test::read_file(args[1]), plan).bytes);
        return 0;
    }
    if (args.size() == 4 && args[0] == "range") {
        auto file = zq::io::FileSource::open(args[1]);
        if (!file) return die(file.error().text());
        std::vector<std::string> warnings;
        auto disk = zq::iso::UdifDisk::open(*file, warnings);
        if (!disk) return die(disk.error().text());
        const std::uint64_t offset = std::stoull(args[2]), len = std::stoull(args[3]);
        std::vector<std::uint8_t> buf(len);
        auto n = (*disk)->read_at(offset, buf);
        if (!n) return die(n.error().text());
        std::size_t touched = 0;
        for (const auto& c : (*disk)->chunks())
            if (c.sector * 512 < offset + len && (c.sector + c.count) * 512 > offset) ++touched;
        std::printf("%llu %zu\n", static_cast<unsigned long long>((*disk)->decoded()), touched);
        return 0;
    }
    if (args.size() == 3 && args[0] == "read") {
        auto img = zq::iso::Image::open(args[1]);
        if (!img) return die(img.error().text());
        auto node = (*img)->lookup(0, args[2]);
        if (!node) return die(args[2] + ": not in the image");
        std::vector<std::uint8_t> buf(256 * 1024);
        for (std::uint64_t at = 0; at < (*img)->nodes[*node].size;) {
            auto n = (*img)->read_at(*node, at, buf);
            if (!n) return die(n.error().text());
            if (*n == 0) break;
            std::fwrite(buf.data(), 1, *n, stdout);
            at += *n;
        }
        std::fprintf(stderr, "peak resident memory %ld KiB\n", peak_rss_kib());
        return 0;
    }
    if (args.size() >= 2 && args[0] == "open") {
        std::vector<std::filesystem::path> paths(args.begin() + 1, args.end());
        auto set = zq::vfs::DataSet::open_lang(paths, std::nullopt);
        if (!set) return die(set.error().text());
        std::printf("%zu images\n", set->images.size());
        return 0;
    }
    return die("usage: dmg_tool movie FILE MIB | make ISO DMG [SECTORS] | range DMG OFFSET LEN | read IMAGE PATH | "
               "open IMAGE...");
}
