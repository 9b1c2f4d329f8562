// Apple disk images (.dmg) and the other containers a disc image comes in,
// found by content: images written here chunk by chunk (each kind of chunk,
// one and two block tables), checked against dmg2img converting them, then
// read file by file and range by range against the ISO image they were made
// from; what a damaged or foreign image says; a folder of discs under the
// Mac's names and under none; cue sheets that name their file in another
// letter case.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/iso_image.hpp"
#include "support/tmpdir.hpp"
#include "support/udif_image.hpp"
#include "zq/iso/iso.hpp"
#include "zq/iso/udif.hpp"
#include "zq/iso/volume.hpp"
#include "zq/vfs/vfs.hpp"

using namespace zq;
using namespace zq::test;
namespace fs = std::filesystem;

namespace {

// A disc with small files, a compressible movie and an incompressible one
// that spans many chunks.
struct Disc {
    TempDir dir;
    fs::path iso;
    std::string bytes;
    Disc() : iso(dir / "disc.iso") {
        for (const char* name : {"Karnex.hdb", "Karnex.gam", "Karnex.exe", "KarnexT.dll", "Jrn.ttr"})
            write_file(dir / "src" / name, disc_bytes("DMG", name));
        std::string text;
        while (text.size() < 300'000) text += disc_bytes("DMG", fmt::format("line {}", text.size()));
        write_file(dir / "src/NAV1.NMV", text);
        write_file(dir / "src/MOVIES/BIG.MOV", random_bytes(700 * 1024 + 77, 24));
        make_image(dir / "src", iso, "KARNEX_DMG");
        bytes = read_file(iso);
    }
};
Disc& disc() {
    static Disc d;
    return d;
}

fs::path write_dmg(const fs::path& path, const UdifPlan& plan, std::string_view disk) {
    write_file(path, make_udif(disk, plan).bytes);
    return path;
}

// Every file of want's tree read through got, whole and in ranges that
// cross chunk boundaries.
void same_files(const iso::Image& want, const iso::Image& got) {
    ASSERT_EQ(want.nodes.size(), got.nodes.size());
    for (std::size_t i = 0; i < want.nodes.size(); ++i) {
        if (want.nodes[i].dir) continue;
        SCOPED_TRACE(want.nodes[i].name);
        auto a = want.read(i);
        auto b = got.read(i);
        ASSERT_TRUE(a && b) << (b ? "" : b.error().text());
        EXPECT_TRUE(*a == *b);
        for (std::uint64_t at = 1; at < a->size(); at += 7919) {
            std::vector<std::uint8_t> piece(std::min<std::size_t>(9000, a->size() - at));
            auto n = got.read_at(i, at, piece);
            ASSERT_TRUE(n);
            ASSERT_EQ(*n, piece.size());
            ASSERT_TRUE(std::equal(piece.begin(), piece.end(), a->begin() + static_cast<std::ptrdiff_t>(at)))
                << "at " << at;
        }
    }
}

TEST(Udif, WrittenImagesConvertAndReadLikeTheDisc) {
    Disc& d = disc();
    auto plain = iso::Image::open(d.iso);
    ASSERT_TRUE(plain) << plain.error().text();
    struct Case {
        const char* name;
        UdifPlan plan;
    };
    const Case cases[] = {
        {"zlib", {{Chunk::zlib}, 2048, 1}},
        {"raw", {{Chunk::raw}, 64, 1}},
        {"bzip2", {{Chunk::bzip2}, 64, 1}},
        {"xz", {{Chunk::xz}, 64, 1}},
        {"adc", {{Chunk::adc}, 64, 1}},
        {"every kind dmg2img reads, small chunks, two tables", {{Chunk::raw, Chunk::zlib, Chunk::bzip2, Chunk::adc}, 7, 2}},
        {"every kind, two tables", {{Chunk::raw, Chunk::zlib, Chunk::bzip2, Chunk::xz, Chunk::adc}, 5, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path dmg = write_dmg(t / "disc.dmg", c.plan, d.bytes);
        // The oracle: dmg2img makes the disc again from the writer's image.
        // It reads every kind written here but xz chunks, which the reader
        // must then agree on with the disc alone.
        const bool oracle = std::find(c.plan.kinds.begin(), c.plan.kinds.end(), Chunk::xz) == c.plan.kinds.end();
        const std::string cmd = fmt::format("{} -s {} {} >/dev/null 2>&1", dmg2img_program(),
                                            sh_quote(dmg.string()), sh_quote((t / "back.img").string()));
        if (oracle) {
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            EXPECT_TRUE(read_file(t / "back.img") == d.bytes);
        }

        EXPECT_TRUE(iso::is_image(dmg));
        auto img = iso::Image::open(dmg);
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ((*img)->label, "KARNEX_DMG");
        EXPECT_TRUE((*img)->warnings.empty());
        same_files(**plain, **img);
    }
}

// A disk of 512-byte blocks with an Apple partition map: the driver
// descriptor ("ER") in block 0, the map's own entry and one partition of
// type kind holding volume from block first on.
std::string partitioned_disk(std::string_view volume, std::uint32_t first, const char* kind) {
    std::string disk(first * 512 + volume.size(), '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) disk[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    disk[0] = 'E', disk[1] = 'R', disk[2] = 0x02, disk[3] = 0x00;  // 512-byte blocks
    const struct {
        std::uint32_t start, count;
        const char* type;
    } entries[] = {{1, 2, "Apple_partition_map"},
                   {first, static_cast<std::uint32_t>((volume.size() + 511) / 512), kind}};
    for (std::size_t e = 0; e < 2; ++e) {
        const std::size_t at = (e + 1) * 512;
        disk[at] = 'P', disk[at + 1] = 'M';
        put32(at + 4, 2);
        put32(at + 8, entries[e].start);
        put32(at + 12, entries[e].count);
        std::memcpy(&disk[at + 48], entries[e].type, std::strlen(entries[e].type));
    }
    std::memcpy(&disk[first * 512], volume.data(), volume.size());
    return disk;
}

// The Mac's tools put a CD's ISO 9660 volume into a partition of an Apple
// partition map, at a block that need not be a multiple of 2048 bytes; the
// volume is found there. A map whose partition holds an HFS+ volume only
// says so.
TEST(Udif, VolumesInsideAnApplePartitionMap) {
    Disc& d = disc();
    auto plain = iso::Image::open(d.iso);
    ASSERT_TRUE(plain) << plain.error().text();
    std::string hfs(64 * 1024, '\0');
    hfs[1024] = 'H', hfs[1025] = '+';
    struct Case {
        const char* name;
        std::string volume;
        std::uint32_t first;
        const char* kind;
        const char* error;  // none when the disc is read
    };
    const Case cases[] = {
        {"ISO partition at block 69", d.bytes, 69, "Apple_ISO", nullptr},
        {"ISO partition at block 64", d.bytes, 64, "CD_partition_scheme", nullptr},
        {"HFS+ partition", hfs, 64, "Apple_HFS", "a Mac (HFS+) volume: zq reads ISO 9660 discs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string disk = partitioned_disk(c.volume, c.first, c.kind);
        const fs::path dmg = write_dmg(t / "disc.dmg", {{Chunk::zlib, Chunk::raw}, 64, 1}, disk);
        const std::string cmd = fmt::format("{} -s {} {} >/dev/null 2>&1", dmg2img_program(),
                                            sh_quote(dmg.string()), sh_quote((t / "back.img").string()));
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_TRUE(read_file(t / "back.img") == disk);
        auto img = iso::Image::open(dmg);
        if (c.error) {
            ASSERT_FALSE(img);
            EXPECT_NE(img.error().text().find(c.error), std::string::npos) << img.error().text();
            EXPECT_NE(img.error().text().find("disc.dmg"), std::string::npos) << img.error().text();
            continue;
        }
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ((*img)->label, "KARNEX_DMG");
        same_files(**plain, **img);
    }
}

TEST(Udif, ARangeDecodesOnlyTheChunksItTouches) {
    Disc& d = disc();
    TempDir t;
    // Chunks of 64 KiB: a 100 KiB range touches two or three of them.
    const fs::path dmg = write_dmg(t / "disc.dmg", {{Chunk::zlib}, 128, 1}, d.bytes);
    auto file = io::FileSource::open(dmg);
    ASSERT_TRUE(file);
    std::vector<std::string> warnings;
    auto disk = iso::UdifDisk::open(*file, warnings);
    ASSERT_TRUE(disk) << disk.error().text();
    EXPECT_EQ((*disk)->len(), d.bytes.size());
    EXPECT_EQ((*disk)->cache_cap(), 4u * 64 * 1024);
    struct Range {
        std::uint64_t offset, len, touched;
    };
    const std::uint64_t chunk = 64 * 1024;
    for (const Range& r : {Range{chunk * 3, chunk, 1}, Range{chunk * 5 - 10, 20, 2}, Range{chunk * 7 + 1, 2 * chunk, 3}}) {
        const std::uint64_t before = (*disk)->decoded();
        std::vector<std::uint8_t> buf(r.len);
        auto n = (*disk)->read_at(r.offset, buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, r.len);
        EXPECT_EQ(std::memcmp(buf.data(), d.bytes.data() + r.offset, buf.size()), 0) << r.offset;
        EXPECT_LE((*disk)->decoded() - before, r.touched) << r.offset;
        // Read again: every chunk comes from the cache.
        const std::uint64_t again = (*disk)->decoded();
        ASSERT_TRUE((*disk)->read_at(r.offset, buf));
        EXPECT_EQ((*disk)->decoded(), again);
    }
}

// A zlib chunk is decoded only as far as reads ask: the first volume
// descriptor, where opening a disc starts, costs the first 64 KiB of the
// 1 MiB chunk; a read further on goes on from there, and the chunk counts
// as decoded once. The check value covers the whole chunk: with its
// Adler-32 spoiled, the first bytes still read, and every read that needs
// the chunk's end fails, naming the image, however much was read before.
TEST(Udif, AChunkIsDecodedOnlyAsFarAsReadsAsk) {
    Disc& d = disc();
    TempDir t;
    const Udif u = make_udif(d.bytes, {{Chunk::zlib}, 2048, 1});
    const WrittenChunk& first = u.chunks.front();
    ASSERT_EQ(first.sector, 0u);
    std::string spoiled = u.bytes;
    spoiled[first.offset + first.length - 1] ^= 0x55;
    const std::uint64_t chunk = 2048 * 512;
    ASSERT_GT(d.bytes.size(), chunk);
    struct Read {
        std::uint64_t offset, len;
        std::uint64_t decoded;  // bytes decoded so far, at most (a run ends a few symbols past its step)
        bool needs_end;         // of the first chunk
    };
    const Read reads[] = {
        {16 * 2048, 2048, 64 * 1024, false},      // the first volume descriptor
        {100 * 1024 + 7, 5000, 128 * 1024, false},  // further on: the decoder goes on
        {20 * 2048, 100, 128 * 1024, false},      // back inside what is decoded
        {chunk - 10, 20, chunk + chunk, true},     // across the end, into the next chunk
    };
    for (const bool spoil : {false, true}) {
        SCOPED_TRACE(spoil ? "Adler-32 spoiled" : "whole");
        const fs::path dmg = t / (spoil ? "spoiled.dmg" : "disc.dmg");
        write_file(dmg, spoil ? spoiled : u.bytes);
        auto file = io::FileSource::open(dmg);
        ASSERT_TRUE(file);
        std::vector<std::string> warnings;
        auto disk = iso::UdifDisk::open(*file, warnings);
        ASSERT_TRUE(disk) << disk.error().text();
        for (const Read& r : reads) {
            SCOPED_TRACE(r.offset);
            std::vector<std::uint8_t> buf(r.len);
            auto n = (*disk)->read_at(r.offset, buf);
            if (spoil && r.needs_end) {
                ASSERT_FALSE(n);
                EXPECT_TRUE(n.error().text().starts_with(dmg.string() + ": ")) << n.error().text();
                EXPECT_NE(n.error().text().find("does not decode"), std::string::npos) << n.error().text();
                continue;
            }
            ASSERT_TRUE(n) << n.error().text();
            ASSERT_EQ(*n, r.len);
            EXPECT_EQ(std::memcmp(buf.data(), d.bytes.data() + r.offset, r.len), 0);
            EXPECT_LE((*disk)->decoded_bytes(), r.decoded + 1024);
        }
        if (!spoil) {
            EXPECT_EQ((*disk)->decoded(), 2u);
        }
        // Opening the disc reads only what lies in the chunk's first bytes.
        auto img = iso::Image::open(dmg);
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ((*img)->label, "KARNEX_DMG");
        // Its files are then served only from a chunk decoded to its end and
        // checked: a file that lies in the first bytes of the spoiled chunk
        // fails, naming the image, though its own bytes decode.
        std::size_t early = 0;
        for (std::size_t i = 0; i < (*img)->nodes.size(); ++i) {
            const iso::Node& node = (*img)->nodes[i];
            const std::uint64_t at = node.extents.front().block * iso::block_size;
            if (node.dir || node.size == 0 || at + node.size > chunk / 2) continue;
            SCOPED_TRACE(node.name);
            ++early;
            std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(node.size, 100)));
            auto n = (*img)->read_at(i, 0, buf);
            if (spoil) {
                ASSERT_FALSE(n);
                EXPECT_TRUE(n.error().text().starts_with(dmg.string() + ": ")) << n.error().text();
                continue;
            }
            ASSERT_TRUE(n) << n.error().text();
            ASSERT_EQ(*n, buf.size());
            EXPECT_EQ(std::memcmp(buf.data(), d.bytes.data() + at, buf.size()), 0);
        }
        EXPECT_GT(early, 0u) << "no file lies in the first half of the first chunk";
    }
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put_be64(std::string& s, std::size_t at, std::uint64_t v) {
    put_be32(s, at, static_cast<std::uint32_t>(v >> 32));
    put_be32(s, at + 4, static_cast<std::uint32_t>(v));
}

// Damaged and foreign images: the open fails with the named message, or it
// opens with a warning and the files stored in the damage fail to read,
// naming the image, while the others read whole.
TEST(Udif, DamagedAndForeignImagesSayWhat) {
    Disc& d = disc();
    auto plain = iso::Image::open(d.iso);
    ASSERT_TRUE(plain);
    const auto big = (*plain)->lookup(0, "MOVIES/BIG.MOV");
    const auto gam = (*plain)->lookup(0, "Karnex.gam");
    ASSERT_TRUE(big && gam);
    const UdifPlan zlib{{Chunk::zlib}, 16, 1};
    std::string hfs(256 * 1024, '\0');
    hfs.replace(1024, 4, std::string("H+\0\4", 4));  // an HFS+ volume header's signature and version

    struct Case {
        const char* name;
        std::function<std::string()> image;  // the bytes of the .dmg
        const char* open_error;               // nullptr: the image opens
        const char* warning;                  // with this warning
        const char* read_error;               // and BIG.MOV fails with this
    };
    // The chunk that holds the first bytes of BIG.MOV.
    auto big_chunk = [&](const Udif& u) {
        const std::uint64_t sector = std::uint64_t{(*plain)->nodes[*big].extents[0].block} * 4;
        for (const WrittenChunk& c : u.chunks)
            if (c.sector <= sector && sector < c.sector + c.count) return c;
        return u.chunks.front();
    };
    const Case cases[] = {
        {"cut short, trailer lost", [&] { auto b = make_udif(d.bytes, zlib).bytes; return b.substr(0, b.size() * 6 / 10); },
         "not a disk image: no UDIF trailer", nullptr, nullptr},
        {"data cut, tables kept",
         [&] {
             Udif u = make_udif(d.bytes, zlib);
             const WrittenChunk c = big_chunk(u);
             const std::size_t xml_at = u.bytes.size() - 512;
             std::string koly = u.bytes.substr(xml_at);
             const std::uint64_t xml_offset = [&] {
                 std::uint64_t v = 0;
                 for (int i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(koly[216 + i]);
                 return v;
             }();
             std::string xml = u.bytes.substr(xml_offset, xml_at - xml_offset);
             std::string out = u.bytes.substr(0, c.offset);
             put_be64(koly, 32, out.size());
             put_be64(koly, 216, out.size());
             return out + xml + koly;
         },
         nullptr, "chunk(s) of its block tables point outside the image's data", "lies outside the image's data"},
        {"spoiled chunk",
         [&] {
             Udif u = make_udif(d.bytes, zlib);
             const WrittenChunk c = big_chunk(u);
             for (std::uint64_t i = c.offset + 2; i < c.offset + c.length - 4; i += 3) u.bytes[i] = static_cast<char>(~u.bytes[i]);
             return u.bytes;
         },
         nullptr, nullptr, "chunk at sector"},
        {"HFS+ only", [&] { return make_udif(hfs, zlib).bytes; }, "a Mac (HFS+) volume: zq reads ISO 9660 discs", nullptr,
         nullptr},
        {"LZFSE", [&] { return make_udif(d.bytes, {{Chunk::zlib, Chunk::lzfse}, 64, 1}).bytes; },
         "hdiutil convert IMAGE -format UDZO -o NEW.dmg", nullptr, nullptr},
        {"segmented",
         [&] {
             auto b = make_udif(d.bytes, zlib).bytes;
             put_be32(b, b.size() - 512 + 60, 3);
             return b;
         },
         "segmented disk image", nullptr, nullptr},
        {"encrypted", [&] { return "encrcdsa" + random_bytes(128 * 1024, 5); }, "an encrypted disk image", nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path dmg = t / "disc.dmg";
        write_file(dmg, c.image());
        const std::string shown = dmg.string();
        auto img = iso::Image::open(dmg);
        if (c.open_error) {
            ASSERT_FALSE(img);
            EXPECT_NE(img.error().text().find(shown + ": "), std::string::npos) << img.error().text();
            EXPECT_NE(img.error().text().find(c.open_error), std::string::npos) << img.error().text();
            continue;
        }
        ASSERT_TRUE(img) << img.error().text();
        if (c.warning) {
            ASSERT_FALSE((*img)->warnings.empty());
            EXPECT_NE((*img)->warnings.front().find(c.warning), std::string::npos) << (*img)->warnings.front();
            EXPECT_TRUE((*img)->warnings.front().starts_with(shown + ": "));
        }
        auto bytes = (*img)->read(*big);
        ASSERT_FALSE(bytes);
        EXPECT_TRUE(bytes.error().text().starts_with(shown + ": ")) << bytes.error().text();
        EXPECT_NE(bytes.error().text().find(c.read_error), std::string::npos) << bytes.error().text();
        // The files before the damage still read whole.
        auto small = (*img)->read(*gam);
        ASSERT_TRUE(small) << small.error().text();
        EXPECT_EQ(std::string(small->begin(), small->end()), disc_bytes("DMG", "Karnex.gam"));
    }
}

// A folder of discs under the names the Mac's tools and burning programs
// give them, or under none, is a folder of discs.
TEST(Containers, AFolderOfDiscsFoundByContent) {
    TempDir t;
    const char* names[] = {"CD1.cdr", "CD2.toast", "CD3", "CD4.dmg", "CD5.img"};
    for (int n = 1; n <= 5; ++n) {
        write_cd(t / fmt::format("src{}", n), n);
        const fs::path iso = t / fmt::format("cd{}.iso", n);
        make_image(t / fmt::format("src{}", n), iso, cd_label(n));
        const std::string bytes = read_file(iso);
        const fs::path out = t / "discs" / names[n - 1];
        fs::create_directories(out.parent_path());
        if (n == 3)
            write_file(out, to_raw(bytes, raw_layouts[0]));
        else if (n == 4)
            write_file(out, make_udif(bytes, {{Chunk::zlib}, 64, 1}).bytes);
        else
            write_file(out, bytes);
    }
    write_file(t / "discs/notes.txt", "not a disc");
    write_file(t / "discs/empty", "");
    std::vector<fs::path> found = vfs::image_candidates(t / "discs");
    std::sort(found.begin(), found.end());
    std::vector<fs::path> want;
    for (const char* n : names) want.push_back(t / "discs" / n);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);

    auto set = vfs::DataSet::open_lang({t / "discs"}, std::nullopt);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->images.size(), 5u);
    for (int n = 1; n <= 5; ++n) {
        auto bytes = set->read(fmt::format("NAV{}.NMV", n));
        ASSERT_TRUE(bytes) << n;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), disc_bytes(fmt::format("CD{}", n), fmt::format("NAV{}.NMV", n)));
    }
}

// A cue sheet written on a disk that ignores letter case names its file in
// another case than the file has; and a sheet is one by its content too.
TEST(Containers, CueSheetsFindTheirFileInAnyCase) {
    Disc& d = disc();
    TempDir t;
    write_file(t / "Game3.bin", to_raw(d.bytes, raw_layouts[0]));
    write_file(t / "game3.cue", "FILE \"GAME3.BIN\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\r\n");
    write_file(t / "sheet", "REM made elsewhere\nFILE GAME3.BIN BINARY\n  TRACK 01 MODE1/2352\n");
    auto file = iso::cue_data_file(t / "game3.cue");
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->filename(), "Game3.bin");
    EXPECT_TRUE(iso::is_cue(t / "sheet"));
    EXPECT_FALSE(iso::is_cue(t / "Game3.bin"));
    for (const char* sheet : {"game3.cue", "sheet"}) {
        auto img = iso::Image::open(t / sheet);
        ASSERT_TRUE(img) << img.error().text();
        EXPECT_EQ((*img)->label, "KARNEX_DMG");
    }
}

}  // namespace
