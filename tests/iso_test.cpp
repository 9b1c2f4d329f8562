/*
 * Tests the zq::iso reader against images made by genisoimage and xorriso and against images built
 * by hand. A lazily built set of source trees and tool-made images, plus raw-sector dumps of each,
 * feeds a parameterised test that reads every file back. Smaller tests cover opening and layout
 * detection, the descriptor scan, record parsing, path lookup, damaged and multi-extent trees,
 * reads after the image loses its end, concurrent reads and cue sheet resolution. The open helpers
 * attach gtest failures, so callers follow them with ASSERT_TRUE on the pointer or checks on the
 * returned Error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/iso_image.hpp"
#include "support/os_text.hpp"
#include "support/tmpdir.hpp"
#include "zq/iso/iso.hpp"

using namespace zq;
using zq::test::ImageBuilder;
using zq::test::TempDir;
using zq::test::random_bytes;
using zq::test::dir_record;
using zq::test::dot_records;
using zq::test::RawLayout;
using zq::test::raw_layouts;
using zq::test::to_raw;
namespace fs = std::filesystem;

namespace {

// Copies the bytes into a std::string so a whole-file read can be compared with the expected
// content string.
std::string as_string(const iso::Bytes& b) { return {b.begin(), b.end()}; }
// The first n bytes of buf equal the n characters at from.
bool same(const std::vector<std::uint8_t>& buf, std::size_t n, std::string_view from) {
    // Both size checks come before memcmp, so it never reads beyond either buffer; a length longer
    // than either side simply compares false.
    return n <= buf.size() && n <= from.size() && std::memcmp(buf.data(), from.data(), n) == 0;
}

// Source trees and the images real tools make of them, built once for the
// whole program. The short-name tree fits plain ISO 9660 names, so its
// images need no Joliet; the long-name tree needs Joliet.
struct Images {
    // Holds the trees, images and raw dumps; it lives as long as the static Images, so every path
    // in made stays usable for the whole run.
    TempDir dir;
    std::map<std::string, std::string> short_files, long_files;  // relative path -> content
    struct Made {
        std::string name;
        fs::path path;
        // Points at short_files or long_files of this same object; it stays valid because the
        // object is only ever reached through the static in images().
        const std::map<std::string, std::string>* files;
        bool joliet;
    };
    // Order matters: indices 0 to 3 are the tool-made images in the order of the make calls below,
    // followed by the raw copies. TruncatedImages picks index 2, and the suite instantiation
    // expects 20 entries.
    std::vector<Made> made;

    Images() {
        short_files = {
            {"README.TXT", "read me\n"},
            {"FILE", "no extension"},
            {"DATA/MOVIE.MOV", random_bytes(100'000, 1)},
            {"DATA/SUB/EMPTY.BIN", ""},
            {"A/B/C/D/E/F/DEEP.DAT", random_bytes(5000, 2)},
        };
        long_files = {
            {"Karnex Data/Movies/Intro Movie (English Version).mov", random_bytes(300'000, 3)},
            {"\xC3\x9Cn\xC3\xAF" "code F\xC3\xAF" "le.txt", "unicode"},
            {"a/b/c/d/e/f/g/h/i/j/Deep File With A Rather Long Mixed-Case Name.Txt", random_bytes(4097, 4)},
            {"MixedCase.Hdb", random_bytes(2048, 5)},
            {"empty file", ""},
            {"MININST/Karnex.hdb", random_bytes(10'000, 6)},
        };
        // Writes each file of the map under dir/name and returns that root shell-quoted, ready to
        // paste into a command line.
        auto tree = [&](const char* name, const std::map<std::string, std::string>& files) {
            fs::path root = dir / name;
            for (const auto& [rel, content] : files) test::write_file(root / rel, content);
            return test::sh_quote(root.string());
        };
        std::string short_src = tree("short", short_files);
        std::string long_src = tree("long", long_files);
        // cmd is a format string whose single {} receives the quoted output path. Stderr is folded
        // into the output, and a non-zero status throws, so no entry is recorded for a failed
        // command.
        auto make = [&](std::string name, const std::string& cmd, const std::map<std::string, std::string>* files,
                        bool joliet) {
            fs::path out = dir / (name + ".iso");
            std::string full = fmt::format(fmt::runtime(cmd), test::sh_quote(out.string()));
            if (test::make_image_with(full + " 2>&1", out) != 0) throw std::runtime_error("failed: " + full);
            made.push_back({name, out, files, joliet});
        };
        make("genisoimage_plain", test::genisoimage_program() + " -quiet -o {} " + short_src, &short_files, false);
        make("xorriso_plain", "xorriso -outdev {} -rockridge off -joliet off -map " + short_src + " /", &short_files,
             false);
        make("genisoimage_joliet", test::genisoimage_program() + " -quiet -D -J -joliet-long -o {} " + long_src,
             &long_files, true);
        make("xorriso_joliet", "xorriso -outdev {} -joliet on -map " + long_src + " /", &long_files, true);
        // Every image also as the four raw dumps.
        std::size_t plain = made.size();
        for (std::size_t i = 0; i < plain; ++i) {
            for (const auto& l : test::raw_layouts) {
                // Copies the entry before push_back may reallocate made; the copy keeps files and
                // joliet, and only name and path change. made[i].path is read before the push.
                Made m = made[i];
                m.name += std::string("_") + l.name;
                m.path = dir / (m.name + ".bin");
                test::write_raw(made[i].path, m.path, l);
                made.push_back(m);
            }
        }
    }
};

// Built on the first call and then shared by every test; a function-local static is initialised
// only once, even when several threads reach it first together.
Images& images() {
    static Images made;
    return made;
}

// "a/b" of every node below start, files only, with their node indices.
void walk(const iso::Image& img, std::size_t node, const std::string& prefix,
          std::map<std::string, std::size_t>& out) {
    // Recurses into directories without recording them, so out holds files only, and an empty
    // directory leaves no key.
    for (std::size_t c : img.nodes[node].children) {
        std::string path = prefix.empty() ? img.nodes[c].name : prefix + "/" + img.nodes[c].name;
        if (img.nodes[c].dir) walk(img, c, path, out);
        else out[path] = c;
    }
}

// On failure the message becomes a non-fatal gtest failure and nullptr is returned, so callers
// follow with ASSERT_TRUE(img).
std::shared_ptr<iso::Image> open_ok(const fs::path& p) {
    auto img = iso::Image::open(p);
    if (!img) ADD_FAILURE() << img.error().message;
    return img ? *img : nullptr;
}

// Expects the open to fail. If it succeeds, the EXPECT records that, and a default-constructed
// Error is returned for the caller's checks.
Error open_err(const fs::path& p) {
    auto img = iso::Image::open(p);
    EXPECT_FALSE(img) << p;
    return img ? Error{} : img.error();
}

}  // namespace

// The parameter is an index into images().made.
class RealImage : public ::testing::TestWithParam<std::size_t> {};

// Every file of the source tree reads back byte for byte, under its exact
// name for Joliet images and its upper-case name otherwise, in every layout.
TEST_P(RealImage, EveryFileReadsBack) {
    const auto& m = images().made[GetParam()];
    auto img = open_ok(m.path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->joliet, m.joliet);
    EXPECT_TRUE(iso::is_image(m.path));

    std::map<std::string, std::size_t> listed;
    // Node 0 is the root. Comparing the key sets catches missing files as well as extra entries,
    // such as records the reader should have dropped.
    walk(*img, 0, "", listed);
    std::set<std::string> want, got;
    for (const auto& [rel, _] : *m.files) want.insert(rel);
    for (const auto& [rel, _] : listed) got.insert(rel);
    EXPECT_EQ(got, want);

    for (const auto& [rel, content] : *m.files) {
        // The map key is used as written: upper case for the plain images and exact mixed case for
        // Joliet.
        auto node = img->lookup(0, rel);
        ASSERT_TRUE(node) << rel;
        EXPECT_FALSE(img->nodes[*node].dir);
        EXPECT_EQ(img->nodes[*node].size, content.size()) << rel;
        auto bytes = img->read(*node);
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_TRUE(as_string(*bytes) == content) << rel;
        // A piece across a block boundary, and the tail past the end.
        if (content.size() > 5000) {
            std::vector<std::uint8_t> buf(3000);
            auto n = img->read_at(*node, 2000, buf);
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, buf.size());
            EXPECT_TRUE(same(buf, buf.size(), std::string_view(content).substr(2000)));
            // At size − 10 a 3000-byte buffer gets only the 10 bytes left. At exactly size the
            // result is 0, a normal end of file and not an error.
            n = img->read_at(*node, content.size() - 10, buf);
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, 10u);
            EXPECT_TRUE(same(buf, 10, std::string_view(content).substr(content.size() - 10)));
            n = img->read_at(*node, content.size(), buf);
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, 0u);
        }
        // Raw sectors are fetched in runs; a long read from inside a sector
        // crosses several of them.
        if (content.size() > 250'000) {
            std::vector<std::uint8_t> buf(200'000);
            auto n = img->read_at(*node, 1000, buf);
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, buf.size());
            EXPECT_TRUE(same(buf, buf.size(), std::string_view(content).substr(1000)));
        }
    }
}

// 20 is the size of made: four tool-made images plus four raw layouts of each. The name generator
// uses the image name, so every test name shows the tool and the layout.
INSTANTIATE_TEST_SUITE_P(Layouts, RealImage, ::testing::Range<std::size_t>(0, 20),
                         [](const auto& info) { return images().made[info.param].name; });

TEST(IsoOpen, LayoutIsRecognised) {
    struct Case {
        const char* suffix;
        std::uint64_t sector_size, data_offset;
    };
    // A Mode 2 dump must come out as layout 3: layout 2 would read its
    // subheader as data.
    constexpr Case cases[] = {
        {"", 2048, 0},
        {"_mode1_2352", 2352, 16},
        {"_mode2_2352", 2352, 24},
        {"_mode1_2448", 2448, 16},
        {"_mode2_2448", 2448, 24},
    };
    // Each case opens xorriso_joliet or one of its dumps: a suffix names a .bin file and the empty
    // suffix the .iso. In CD sectors, 12 sync bytes plus a 4-byte header give offset 16, and Mode
    // 2 adds an 8-byte subheader for 24. A 2448-byte sector is 2352 plus 96 bytes of subchannel.
    // The volume label must come out the same in every layout.
    for (const Case& c : cases) {
        auto img = open_ok(images().dir / (std::string("xorriso_joliet") + c.suffix + (*c.suffix ? ".bin" : ".iso")));
        ASSERT_TRUE(img) << c.suffix;
        EXPECT_EQ(img->sector_size, c.sector_size) << c.suffix;
        EXPECT_EQ(img->data_offset, c.data_offset) << c.suffix;
        EXPECT_EQ(img->label, "ISOIMAGE");
    }
}

TEST(IsoOpen, ProbeBoundaries) {
    TempDir t;
    // Block 16 starts at 16 × 2048 = 32768, and its "CD001" identifier starts at byte 32769. 32773
    // bytes leave room for only four of its five characters, so the probe fails.
    std::string shortest(32773, '\0');
    test::write_file(t / "short.iso", shortest);
    // 32774 bytes hold the identifier at 32769 to 32773, which is enough for is_image. Block 16
    // itself needs 34816 bytes, so open fails one step later with a different message.
    std::string probed(32774, '\0');
    std::memcpy(probed.data() + 32769, "CD001", 5);
    test::write_file(t / "probed.iso", probed);

    EXPECT_FALSE(iso::is_image(t / "short.iso"));
    Error e = open_err(t / "short.iso");
    EXPECT_EQ(e.kind, ErrorKind::invalid_data);
    EXPECT_EQ(e.message, (t / "short.iso").string() + ": not an ISO 9660 image");

    EXPECT_TRUE(iso::is_image(t / "probed.iso"));
    e = open_err(t / "probed.iso");
    EXPECT_EQ(e.kind, ErrorKind::invalid_data);
    EXPECT_EQ(e.message, (t / "probed.iso").string() + ": block 16 past the end");

    // Host errors pass through; is_image just says no.
    e = open_err(t / "missing.iso");
    // A host error keeps its own kind and carries the OS text alone, without the path prefix that
    // data errors get.
    EXPECT_EQ(e.kind, ErrorKind::not_found);
    EXPECT_EQ(e.message, test::os_text(ENOENT));
    EXPECT_FALSE(iso::is_image(t / "missing.iso"));
    // A directory, whether the temp root or one named like an image, is a plain no.
    EXPECT_FALSE(iso::is_image(t.path()));
    fs::create_directory(t / "dir.iso");
    EXPECT_FALSE(iso::is_image(t / "dir.iso"));
}

TEST(IsoOpen, DescriptorErrors) {
    TempDir t;
    // The root record's identifier is a single zero byte, the name ISO 9660 gives a directory's
    // own entry. It points at block 18 with one 2048-byte block.
    std::string root = dir_record(std::string_view("\0", 1), 0x02, 18, 2048);
    // The dot records are written right after the last descriptor, which is block 18 only for the
    // two-descriptor cases.
    std::string dots = dot_records(18, 2048, 18, 2048);
    struct Case {
        const char* name;
        std::vector<std::string> descriptors;  // from block 16 on
        std::string message;                   // after "{path}: ", or whole when it starts with '!'
    };
    std::vector<std::string> endless;
    // A hundred type 0 descriptors and no type 255 terminator, so the scan has to stop on its own
    // limit.
    for (int i = 0; i < 100; ++i) endless.push_back(test::volume_descriptor(0, ""));
    endless[70] = test::volume_descriptor(1, root);  // beyond the scanned 64
    // Type 1 is the primary, 2 another descriptor and 255 the set terminator. A terminator ahead
    // of the primary hides it, block512 sets the logical block size field, and bad_root gives a
    // 34-byte zero record.
    std::vector<Case> cases = {
        {"block512", {test::volume_descriptor(1, root, "T", 512), test::volume_descriptor(255, "")},
         "logical block size 512 (only 2048 is read)"},
        {"no_primary", {test::volume_descriptor(2, root), test::volume_descriptor(255, "")},
         "no primary volume descriptor"},
        {"primary_after_end", {test::volume_descriptor(255, ""), test::volume_descriptor(1, root)},
         "no primary volume descriptor"},
        {"endless", endless, "no primary volume descriptor"},
        {"bad_root", {test::volume_descriptor(1, std::string(34, '\0')), test::volume_descriptor(255, "")},
         "!bad root directory record"},
    };
    for (const Case& c : cases) {
        ImageBuilder b;
        // Descriptors fill consecutive blocks from 16, the order the reader scans them in.
        for (std::size_t i = 0; i < c.descriptors.size(); ++i) b.put(static_cast<std::uint32_t>(16 + i), c.descriptors[i]);
        b.put(static_cast<std::uint32_t>(16 + c.descriptors.size()), dots);
        fs::path p = t / (std::string(c.name) + ".iso");
        b.write(p);
        Error e = open_err(p);
        EXPECT_EQ(e.kind, ErrorKind::invalid_data) << c.name;
        // bad_root's message carries no path, so its expected text starts with '!' and is compared
        // whole.
        std::string want = c.message[0] == '!' ? c.message.substr(1) : p.string() + ": " + c.message;
        EXPECT_EQ(e.message, want) << c.name;
    }
}

TEST(IsoOpen, EndlessDescriptorSetStillFindsEarlyPrimary) {
    TempDir t;
    ImageBuilder b;
    // The root is at block 200, after 183 type 0 descriptors in blocks 17 to 199 with no
    // terminator. The primary found at 16 still decides, although the scan never meets an end.
    b.put(16, test::volume_descriptor(1, dir_record(std::string_view("\0", 1), 0x02, 200, 2048), "EARLY"));
    for (std::uint32_t i = 17; i < 200; ++i) b.put(i, test::volume_descriptor(0, ""));
    b.put(200, dot_records(200, 2048, 200, 2048) + dir_record("A.TXT;1", 0, 201, 3));
    b.put(201, "abc");
    b.write(t / "x.iso");
    auto img = open_ok(t / "x.iso");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->label, "EARLY");
    // Lower-case "a.txt" matches the record A.TXT;1, with the ";1" version stripped and case
    // ignored.
    ASSERT_TRUE(img->lookup(0, "a.txt"));
}

TEST(IsoRecord, Names) {
    struct Case {
        std::string name_bytes;
        std::uint8_t flags;
        bool joliet;
        std::optional<std::string> name;  // none: the record is dropped
    };
    // Flag 0x01 (hidden) keeps the record, 0x02 (directory) keeps the version suffix, and 0x04
    // (associated) drops the record. File names with a slash, a NUL or nothing before ";" are also
    // dropped. Joliet names are UTF-16BE and come out as UTF-8.
    const Case cases[] = {
        {"README.TXT;1", 0, false, "README.TXT"},
        {"FILE.;1", 0, false, "FILE"},
        {"A.B;1", 0x02, false, "A.B;1"},  // directories keep their whole name
        {"NOVERSION.", 0, false, "NOVERSION"},
        {"X..;1", 0, false, "X."},
        {"\xC9T\xC9.TXT;1", 0, false, "\xC3\x89T\xC3\x89.TXT"},  // ISO 8859-1
        {"HIDDEN;1", 0x01, false, "HIDDEN"},
        {"ASSOC;1", 0x04, false, std::nullopt},
        {";1", 0, false, std::nullopt},
        {"A/B;1", 0, false, std::nullopt},
        {std::string("A\0B", 3), 0, false, std::nullopt},
        {test::utf16be("Long Mixed Name.Txt;1"), 0, true, "Long Mixed Name.Txt"},
        {std::string("\xD8\x3D\xDE\x00", 4), 0, true, "\xF0\x9F\x98\x80"},    // surrogate pair
        {std::string("\xD8\x3D\x00\x41", 4), 0, true, "\xEF\xBF\xBD" "A"},    // unpaired
        {std::string("\x00\x41\x00", 3), 0, true, "A"},                        // odd byte dropped
        {std::string("\x00/", 2), 0x02, true, std::nullopt},
    };
    for (const Case& c : cases) {
        // Every record points at block 7 with size 9; both are checked below for each kept name.
        std::string r = dir_record(c.name_bytes, c.flags, 7, 9);
        auto rec = iso::parse_record(std::span(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()), c.joliet);
        ASSERT_EQ(rec.has_value(), c.name.has_value()) << c.name_bytes;
        if (!rec) continue;
        EXPECT_EQ(rec->name, *c.name);
        EXPECT_EQ(rec->lba, 7u);
        EXPECT_EQ(rec->size, 9u);
        EXPECT_EQ(rec->dir, (c.flags & 2) != 0);
        EXPECT_FALSE(rec->dot);
    }
    // A one-byte name of 0x01 parses with dot set and an empty name.
    std::string dot = dir_record(std::string_view("\1", 1), 0x02, 5, 2048);
    auto rec = iso::parse_record(std::span(reinterpret_cast<const std::uint8_t*>(dot.data()), dot.size()), false);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->dot);
    EXPECT_EQ(rec->name, "");
    // A name running past the record.
    std::string cut = dir_record("LONGNAME;1", 0, 5, 5);
    // Byte 32 of a directory record is the identifier length. 40 makes the name run past the
    // record, so parsing fails.
    cut[32] = 40;
    EXPECT_FALSE(iso::parse_record(std::span(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()), false));
    // A 33-byte span holds the fixed part of the record but none of its name, and that also fails.
    EXPECT_FALSE(iso::parse_record(std::span(reinterpret_cast<const std::uint8_t*>(cut.data()), 33), false));
}

TEST(IsoLookup, Paths) {
    // movie is the reference node that every accepted spelling below must reach.
    auto img = open_ok(images().dir / "genisoimage_joliet.iso");
    ASSERT_TRUE(img);
    auto movie = img->lookup(0, "Karnex Data/Movies/Intro Movie (English Version).mov");
    ASSERT_TRUE(movie);
    struct Case {
        const char* path;
        bool found;
    };
    // Case differences, a leading "./", and doubled or trailing slashes are accepted. An absolute
    // path, "..", a partial name and a component under a file are not.
    constexpr Case cases[] = {
        {"KARNEX DATA/movies/intro movie (english version).MOV", true},
        {"./Karnex Data//Movies/Intro Movie (English Version).mov/", true},
        {"/Karnex Data/Movies/Intro Movie (English Version).mov", false},
        {"Karnex Data/../Karnex Data/Movies/Intro Movie (English Version).mov", false},
        {"Karnex Data/Movies/Intro Movie", false},
        {"Karnex Data/Movies/Intro Movie (English Version).mov/x", false},
    };
    for (const Case& c : cases) {
        auto n = img->lookup(0, c.path);
        EXPECT_EQ(n.has_value(), c.found) << c.path;
        if (n) {
            EXPECT_EQ(*n, *movie) << c.path;
        }
    }
    // An empty path names the starting node itself, both from the root and from a subdirectory.
    EXPECT_EQ(img->lookup(0, ""), 0u);
    auto movies = img->lookup(0, "karnex data/MOVIES");
    ASSERT_TRUE(movies);
    EXPECT_EQ(img->lookup(*movies, ""), *movies);
    EXPECT_EQ(img->lookup(*movies, "INTRO MOVIE (ENGLISH VERSION).MOV"), *movie);
    // Full Unicode case folding of non-ASCII names.
    EXPECT_TRUE(img->lookup(0, "\xC3\xBCN\xC3\x8F" "CODE F\xC3\x8F" "LE.TXT"));
    // An index past the last node and a file node both give no child, rather than an error.
    EXPECT_FALSE(img->child(img->nodes.size(), "x"));
    EXPECT_FALSE(img->child(*movie, "x"));
}

// A small hand-built image: root at 20, with whatever records a test needs.
struct Built {
    TempDir t;
    fs::path path = t / "built.iso";
    // frame sets a root of root_size bytes at block 20, then the blocks are written to path and
    // opened through open_ok.
    std::shared_ptr<iso::Image> open(ImageBuilder& b, std::uint32_t root_size = 2048) {
        b.frame(20, root_size);
        b.write(path);
        return open_ok(path);
    }
};

TEST(IsoTree, CaseDuplicatesFirstWins) {
    Built built;
    ImageBuilder b;
    // Two records differ only in case. The tree keeps the first, at block 30, and drops the
    // second, so the root has one child and any spelling reads "first".
    b.put(20, dot_records(20, 2048, 20, 2048) + dir_record("DATA.TXT;1", 0, 30, 5) +
                  dir_record("data.txt;1", 0, 31, 5));
    b.put(30, "first");
    b.put(31, "other");
    auto img = built.open(b);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->nodes[0].children.size(), 1u);
    auto n = img->lookup(0, "Data.Txt");
    ASSERT_TRUE(n);
    EXPECT_EQ(img->nodes[*n].name, "DATA.TXT");
    EXPECT_EQ(as_string(*img->read(*n)), "first");
}

TEST(IsoTree, MultiExtentFile) {
    Built built;
    ImageBuilder b;
    std::string part1 = random_bytes(4096, 7), part2 = random_bytes(2048, 8), part3 = random_bytes(100, 9);
    // 0x80 marks a file that continues in the next record. BIG.DAT's extents are joined in record
    // order, blocks 40, 30 and 50, not in block order.
    b.put(20, dot_records(20, 2048, 20, 2048) + dir_record("BIG.DAT;1", 0x80, 40, 4096) +
                  dir_record("BIG.DAT;1", 0x80, 30, 2048) + dir_record("BIG.DAT;1", 0, 50, 100) +
                  // A multi-extent chain cut short by another name.
                  dir_record("CUT.DAT;1", 0x80, 30, 2048) + dir_record("NEXT.DAT;1", 0, 50, 100));
    b.put(40, part1);
    b.put(30, part2);
    b.put(50, part3);
    auto img = built.open(b);
    ASSERT_TRUE(img);
    ASSERT_EQ(img->nodes[0].children.size(), 3u);
    auto big = img->lookup(0, "big.dat");
    ASSERT_TRUE(big);
    const iso::Node& n = img->nodes[*big];
    ASSERT_EQ(n.extents.size(), 3u);
    EXPECT_EQ(n.size, 4096u + 2048 + 100);
    std::string all = part1 + part2 + part3;
    EXPECT_TRUE(as_string(*img->read(*big)) == all);
    std::vector<std::uint8_t> buf(3000);
    auto got = img->read_at(*big, 4000, buf);  // spans all three extents
    ASSERT_TRUE(got);
    // 6244 − 4000 = 2244 bytes remain: the last 96 of the 4096-byte first extent, all 2048 of the
    // second and the 100 of the third.
    EXPECT_EQ(*got, 2244u);
    EXPECT_TRUE(same(buf, 2244, std::string_view(all).substr(4000)));

    auto cut = img->lookup(0, "cut.dat");
    ASSERT_TRUE(cut);
    // CUT.DAT's 0x80 announced more, but the next record has another name. The chain stops at one
    // extent, NEXT.DAT stands alone, and the root has three children.
    EXPECT_EQ(img->nodes[*cut].extents.size(), 1u);
    ASSERT_TRUE(img->lookup(0, "next.dat"));
    EXPECT_EQ(img->nodes[*img->lookup(0, "next.dat")].size, 100u);
}

TEST(IsoTree, MultiExtentInEveryRawLayout) {
    Built built;
    ImageBuilder b;
    std::string part1 = random_bytes(6144, 10), part2 = random_bytes(3000, 11);
    b.put(20, dot_records(20, 2048, 20, 2048) + dir_record("BIG.DAT;1", 0x80, 30, 6144) +
                  dir_record("BIG.DAT;1", 0, 40, 3000));
    b.put(30, part1);
    b.put(40, part2);
    // Built::open is not used because the plain bytes are converted to each raw layout before
    // writing, so frame is called here directly.
    b.frame(20, 2048);
    std::string plain = b.bytes();
    for (const auto& l : test::raw_layouts) {
        fs::path p = built.t / (std::string(l.name) + ".bin");
        test::write_file(p, test::to_raw(plain, l));
        auto img = open_ok(p);
        ASSERT_TRUE(img) << l.name;
        auto n = img->lookup(0, "BIG.DAT");
        ASSERT_TRUE(n);
        EXPECT_TRUE(as_string(*img->read(*n)) == part1 + part2) << l.name;
        std::vector<std::uint8_t> buf(5000);
        // From offset 3000 the read takes the last 3144 bytes of the 6144-byte first extent and
        // 1856 of the second, crossing the extent boundary inside converted sectors.
        auto got = img->read_at(*n, 3000, buf);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, 5000u);
        EXPECT_TRUE(same(buf, buf.size(), std::string_view(part1 + part2).substr(3000))) << l.name;
    }
}

TEST(IsoTree, DamagedDirectories) {
    Built built;
    ImageBuilder b;
    // The root spans 4096 bytes, two blocks, and built.open below is given that size.
    std::string root = dot_records(20, 4096, 20, 4096) +
                       dir_record("LOOP", 0x02, 20, 2048) +        // points back at the root
                       dir_record("SUB", 0x02, 22, 2048) +
                       dir_record("TWICE", 0x02, 22, 2048) +       // second record for SUB's block
                       dir_record("HUGE", 0x02, 23, 0xFFFFFFFF) +  // far larger than the image
                       dir_record("PAST.DAT;1", 0, 25, 10'000) +   // runs past the end of the image
                       dir_record("BIGFILE.DAT;1", 0, 0, 0xFFFFFFFF) +
                       dir_record("CUTOFF", 0x02, 26, 100);        // its second record runs past 100 bytes
    // Padding to the end of the sector, then one more record in the next one.
    root.resize(2048, '\0');
    // The zero padding ends the records of the first block, and SECOND.TXT at the start of the
    // next block must still be found.
    root += dir_record("SECOND.TXT;1", 0, 24, 3);
    b.put(20, root);
    // A subdirectory whose loop record points at the root, then a record of
    // length 20 that ends its scan.
    std::string sub = dot_records(22, 2048, 20, 4096) + dir_record("UP", 0x02, 20, 4096) +
                      dir_record("SEEN.TXT;1", 0, 24, 3);
    std::string tiny = dir_record("NOTSEEN.TXT;1", 0, 24, 3);
    // Overwrites the record length byte with 20, too short for a directory record. The scan of SUB
    // stops there, so neither NOTSEEN.TXT nor AFTER.TXT appears.
    tiny[0] = 20;
    sub += tiny + dir_record("AFTER.TXT;1", 0, 24, 3);
    b.put(22, sub);
    b.put(23, dot_records(23, 2048, 20, 4096) + dir_record("INHUGE.TXT;1", 0, 24, 3));
    b.put(24, "abc");
    b.put(25, "past");
    b.put(26, dot_records(26, 100, 20, 4096) + dir_record("PASTEND.TXT;1", 0, 24, 3));
    auto img = built.open(b, 4096);
    ASSERT_TRUE(img);

    auto loop = img->lookup(0, "LOOP");
    ASSERT_TRUE(loop);
    EXPECT_TRUE(img->nodes[*loop].dir);
    // A directory whose block was already reached (the root through LOOP and UP, block 22 through
    // TWICE) shows up empty instead of being walked again, so a cycle cannot recurse without end.
    EXPECT_TRUE(img->nodes[*loop].children.empty());
    ASSERT_TRUE(img->lookup(0, "SUB/SEEN.TXT"));
    EXPECT_TRUE(img->lookup(0, "SUB/UP"));
    EXPECT_TRUE(img->nodes[*img->lookup(0, "SUB/UP")].children.empty());
    EXPECT_FALSE(img->lookup(0, "SUB/NOTSEEN.TXT"));
    EXPECT_FALSE(img->lookup(0, "SUB/AFTER.TXT"));
    EXPECT_TRUE(img->nodes[*img->lookup(0, "TWICE")].children.empty());
    EXPECT_TRUE(img->lookup(0, "SECOND.TXT"));
    ASSERT_TRUE(img->lookup(0, "CUTOFF"));
    EXPECT_FALSE(img->lookup(0, "CUTOFF/PASTEND.TXT"));

    // Records whose data runs past the end of the image (a folder far larger
    // than the image, a file that ends after it, a 4 GiB file in a small
    // image) are left out, each named once in the image's warnings, in
    // record order; nothing of them is read or allocated.
    EXPECT_FALSE(img->lookup(0, "HUGE"));
    EXPECT_FALSE(img->lookup(0, "PAST.DAT"));
    EXPECT_FALSE(img->lookup(0, "BIGFILE.DAT"));
    const std::string shown = built.path.string();
    EXPECT_EQ(img->warnings, (std::vector<std::string>{
                                 shown + ": HUGE/: recorded past the end of the image; left out",
                                 shown + ": PAST.DAT: recorded past the end of the image; left out",
                                 shown + ": BIGFILE.DAT: recorded past the end of the image; left out",
                             }));
    // None of these damaged records marks the image as cut short; the warnings alone report them.
    EXPECT_FALSE(img->cut_short);
}

// An image that loses its end after it was opened (the file was replaced or
// cut meanwhile): a read that reaches the missing part is an error, never a
// short count that a reader could take for the end of the file.
TEST(IsoTree, ReadPastTheEndOfTheImageIsAnError) {
    // Runs once on a plain 2048-byte image (nullptr) and once on the first raw layout.
    for (const auto* layout : {static_cast<const RawLayout*>(nullptr), &raw_layouts[0]}) {
        SCOPED_TRACE(layout ? layout->name : "plain");
        TempDir t;
        ImageBuilder b;
        b.frame(20, 2048);
        b.put(20, dot_records(20, 2048, 20, 2048) + dir_record("DATA.BIN;1", 0, 21, 6000));
        b.put(21, std::string(6000, 'd'));
        const std::string plain = b.bytes();
        const std::string whole = layout ? to_raw(plain, *layout) : plain;
        const fs::path p = t / "image.bin";
        test::write_file(p, whole);
        auto img = open_ok(p);
        ASSERT_TRUE(img);
        auto node = img->lookup(0, "DATA.BIN");
        ASSERT_TRUE(node);
        EXPECT_TRUE(img->warnings.empty());
        // Keep the first 4096 bytes of the file's data.
        const std::size_t sector = layout ? layout->sector_size : 2048;
        // The file's 6000 bytes start at block 21 and fill blocks 21, 22 and part of 23. Keeping
        // 23 sectors keeps blocks 0 to 22, so 2 × 2048 = 4096 bytes of the file survive.
        fs::resize_file(p, 23 * sector);
        std::vector<std::uint8_t> buf(6000);
        auto got = img->read_at(*node, 0, buf);
        // Open saw the full image, so a read that now meets the missing tail must fail instead of
        // returning 4096.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ErrorKind::unexpected_eof);
        EXPECT_EQ(got.error().message,
                  p.string() + ": DATA.BIN: the image ends 4096 bytes into the file (read past its end)");
        // A whole-file read fails the same way.
        EXPECT_FALSE(img->read(*node));
        // What is still there reads as before.
        std::vector<std::uint8_t> head(4096);
        auto first = img->read_at(*node, 0, head);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, 4096u);
    }
}

TEST(IsoTree, TruncatedImages) {
    // Cutting a real image anywhere gives an error or a tree that reads short,
    // never a crash.
    const auto& m = images().made[2];  // genisoimage, Joliet
    std::string whole = test::read_file(m.path);
    TempDir t;
    // The cuts fall before block 16 (0 and 32768), just after it (34816 = 17 blocks), inside later
    // blocks, on a block edge (40960), at half the image and one byte short of it. Each cut must
    // either fail to open as invalid data or give files that read without error and no longer than
    // their recorded size.
    for (std::size_t len : {std::size_t{0}, std::size_t{32768}, std::size_t{34816}, std::size_t{38000},
                            std::size_t{40960}, std::size_t{45000}, whole.size() / 2, whole.size() - 1}) {
        fs::path p = t / fmt::format("cut{}.iso", len);
        test::write_file(p, std::string_view(whole).substr(0, len));
        auto img = iso::Image::open(p);
        if (!img) {
            EXPECT_EQ(img.error().kind, ErrorKind::invalid_data) << len << img.error().message;
            continue;
        }
        for (std::size_t i = 0; i < (*img)->nodes.size(); ++i) {
            if ((*img)->nodes[i].dir) continue;
            auto bytes = (*img)->read(i);
            ASSERT_TRUE(bytes);
            EXPECT_LE(bytes->size(), (*img)->nodes[i].size);
        }
    }
}

TEST(IsoRead, ConcurrentReadersSeeTheirOwnBytes) {
    // One image is read through 2048-byte sectors and one through 2448-byte Mode 2 raw sectors;
    // each single Image is shared by eight threads.
    for (const char* name : {"xorriso_joliet.iso", "xorriso_joliet_mode2_2448.bin"}) {
        auto img = open_ok(images().dir / name);
        ASSERT_TRUE(img);
        const auto& files = images().long_files;
        std::vector<std::thread> threads;
        std::atomic<int> bad{0};
        for (int t = 0; t < 8; ++t) {
            // Each thread seeds mt19937 with its index, so every run repeats. Each of the 200
            // rounds picks a file, an offset and a buffer of 1 to 9000 bytes.
            threads.emplace_back([&, t] {
                std::mt19937 rng(t);
                for (int round = 0; round < 200; ++round) {
                    auto it = files.begin();
                    std::advance(it, rng() % files.size());
                    // Empty files are skipped because the offset is taken modulo the content size.
                    if (it->second.empty()) continue;
                    auto node = img->lookup(0, it->first);
                    std::size_t off = rng() % it->second.size();
                    std::vector<std::uint8_t> buf(1 + rng() % 9000);
                    auto n = img->read_at(*node, off, buf);
                    // The expected count is the buffer size or the bytes left after off, whichever
                    // is smaller. Any error, wrong count or wrong byte bumps the shared atomic.
                    std::size_t want = std::min(buf.size(), it->second.size() - off);
                    if (!n || *n != want || !same(buf, want, std::string_view(it->second).substr(off)))
                        ++bad;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad.load(), 0) << name;
    }
}

// A cue sheet leads to the binary file of its first data track, relative to
// the sheet's folder; audio tracks and files before it do not count.
TEST(IsoCue, FirstDataTrackFile) {
    // These files make every expected target exist; gone.bin is left absent for the missing-file
    // case.
    TempDir t;
    test::write_file(t / "a b.bin", "x");
    test::write_file(t / "plain.bin", "x");
    test::write_file(t / "sub/inner.bin", "x");
    test::write_file(t / "audio.bin", "x");
    struct Case {
        const char* what;
        std::string cue;
        std::string found;  // relative to t; empty: an error
        std::string error;  // after "{cue}: "
    };
    const Case cases[] = {
        {"quoted name", "FILE \"a b.bin\" BINARY\n  TRACK 01 MODE1/2352\n", "a b.bin", ""},
        {"bare name, CRLF, BOM", "\xEF\xBB\xBF" "FILE plain.bin BINARY\r\n  TRACK 01 MODE2/2352\r\n", "plain.bin", ""},
        {"lower-case keywords", "file plain.bin binary\n track 1 mode1/2048\n", "plain.bin", ""},
        {"backslashes", "FILE \"sub\\inner.bin\" BINARY\n TRACK 01 MODE1/2352\n", "sub/inner.bin", ""},
        {"audio first", "FILE audio.bin BINARY\n TRACK 01 AUDIO\nFILE plain.bin BINARY\n TRACK 02 MODE1/2352\n",
         "plain.bin", ""},
        {"only audio", "FILE audio.bin BINARY\n TRACK 01 AUDIO\n TRACK 02 AUDIO\n", "",
         "no data track (MODE1/2352, MODE2/2352 or MODE1/2048) in this cue sheet"},
        {"another mode", "FILE plain.bin BINARY\n TRACK 01 MODE2/2336\n", "",
         "no data track (MODE1/2352, MODE2/2352 or MODE1/2048) in this cue sheet"},
        {"track before any file", "TRACK 01 MODE1/2352\n", "",
         "no data track (MODE1/2352, MODE2/2352 or MODE1/2048) in this cue sheet"},
        {"missing file", "FILE gone.bin BINARY\n TRACK 01 MODE1/2352\n", "",
         "looked for " + (t / "gone.bin").string() + " (the file of its data track): " + test::os_text(ENOENT)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // disc.cue is overwritten for each case, so no case sees another's sheet.
        test::write_file(t / "disc.cue", k.cue);
        auto found = iso::cue_data_file(t / "disc.cue");
        if (k.found.empty()) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().message, (t / "disc.cue").string() + ": " + k.error);
        } else {
            ASSERT_TRUE(found) << found.error().message;
            // A found path is joined to the sheet's folder, with the sheet's backslash turned into
            // a path separator.
            EXPECT_EQ(*found, t / k.found);
        }
    }
    // is_cue_name looks only at the final extension, ignores its case and requires a name before
    // it.
    EXPECT_TRUE(iso::is_cue_name("Game.CUE"));
    EXPECT_TRUE(iso::is_cue_name("dir/x.cue"));
    EXPECT_FALSE(iso::is_cue_name("x.cue.bin"));
    EXPECT_FALSE(iso::is_cue_name(".cue"));
}
