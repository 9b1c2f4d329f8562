// Installer archives as layers of a data set: the archive on the host and
// inside a disc image, looked up, read, sized and listed case-insensitively.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "support/gentee_archive.hpp"
#include "support/ppmd_vectors.hpp"
#include "support/game_discs.hpp"
#include "support/tmpdir.hpp"
#include "zq/gentee/gentee.hpp"
#include "zq/iso/iso.hpp"
#include "zq/vfs/vfs.hpp"

using namespace zq;
using test::SetupItem;
namespace fs = std::filesystem;

namespace {

// Copies the bytes into a std::string for comparison and printing.
std::string str(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }
// Loads a reference file from the PPMd vectors and returns it as a string.
std::string fixture(const std::string& name) {
    auto b = test::ppmd_file(name);
    return str(b);
}

// Entry 6 is not part of the game: the layer's members leave it out.
std::vector<SetupItem> items() {
    // Two entries are compressed streams from the vector files, each with the decoded size
    // recorded for it, and the rest are stored. The folder name with byte 0xC9 is looked up and
    // listed below as the UTF-8 bytes C3 89. Only entries 0..5 become layer members.
    return {
        test::stored_item("MININST\\Karnex.hdb", "database"),
        test::packed_item("MININST\\License.txt", fixture("s01_single.stream"), 237320),
        test::stored_item("Sub\\a.dat", "aaa"),
        test::packed_item("Sub\\Deep\\b.dat", fixture("s03_solid_count.stream"), 98210),
        test::stored_item("Top.dat", "top"),
        test::stored_item("CAF\xc9\\Menu.txt", "menu"),
        test::stored_item("Extra\\NotGame.dat", "hidden"),
    };
}

// The same setup program on the host and inside a disc image.
struct Archives {
    // Built once and shared by all tests in this file: a temporary folder holding cd/SETUP.EXE and
    // cd.iso, the archive opened from each, and the image's description.
    test::TempDir dir;
    std::shared_ptr<gentee::Setup> host, image;
    std::string image_desc;
    Archives() {
        test::SetupOptions opt;
        // A nonzero rotation, so that reads from both sources go through a rotated data area.
        opt.rotation = 4321;
        test::write_file(dir / "cd/SETUP.EXE", test::setup_program(items(), opt));
        const fs::path iso_path = dir / "cd.iso";
        // Builds the disc image from the cd folder with xorriso under the volume label
        // KARNEX_SETUP; the label then appears in image_desc.
        test::make_image(dir / "cd", iso_path, "KARNEX_SETUP", test::IsoTool::xorriso, false);
        auto file = gentee::FileSource::open(dir / "cd/SETUP.EXE");
        if (!file) throw std::runtime_error(file.error().message);
        auto a = gentee::Setup::open(*file);
        if (!a) throw std::runtime_error(a.error().message);
        host = *a;
        auto img = iso::Image::open(iso_path);
        if (!img) throw std::runtime_error(img.error().message);
        auto node = (*img)->lookup(0, "setup.exe");
        if (!node) throw std::runtime_error("setup.exe not in the image");
        auto b = gentee::Setup::open(std::make_shared<gentee::IsoSource>(*img, *node));
        if (!b) throw std::runtime_error(b.error().message);
        image = *b;
        // Gives "<iso path> [<label>]/SETUP.EXE", which DescribesWhereTheArchiveLies expects as
        // the start of the layer's description.
        image_desc = fmt::format("{} [{}]/SETUP.EXE", iso_path.string(), (*img)->label);
    }
};

// A function-local static, so it is built on first use and shared afterwards. If the constructor
// throws, that call fails and the next call tries to build it again.
Archives& archives() {
    static Archives a;
    return a;
}

// A data set with a single installer layer over members 0..5, so entry 6 is not part of it. Paths
// are resolved against `root`, which is also used to build error messages and entry paths.
vfs::DataSet data_set(std::shared_ptr<gentee::Setup> setup, std::string desc, fs::path root) {
    vfs::DataSet set;
    set.root = std::move(root);
    auto members = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{0, 1, 2, 3, 4, 5});
    set.layers.push_back(vfs::Layer{vfs::Layer::Setup{std::move(setup), members, std::move(desc)}});
    return set;
}

// Gives each directory item as (name, is-directory) in the order read_dir returns them, and throws
// on error so that the test fails with the message.
std::vector<std::pair<std::string, bool>> listing(const vfs::DataSet& set, const fs::path& path) {
    auto items = set.read_dir(path);
    if (!items) throw std::runtime_error(items.error().message);
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& e : *items) out.emplace_back(e.name, e.dir);
    return out;
}

class SetupLayer : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the source: true gives the archive inside the disc image, with a root
    // path that does not exist on disk, and false gives the host file, rooted at its cd folder.
    vfs::DataSet set() {
        auto& a = archives();
        return GetParam() ? data_set(a.image, a.image_desc, "/virtual/disc.iso")
                          : data_set(a.host, (a.dir / "cd/SETUP.EXE").string(), a.dir.path() / "cd");
    }
};

}  // namespace

// Shown by the cases: matching ignores case; "", ".", "./", doubled and trailing slashes are all
// accepted; a prefix of a name never matches; absolute paths and any ".." are refused, even when
// they would resolve inside; and the hidden entry 6 and its folder do not exist.
TEST_P(SetupLayer, LooksUpEntriesAndFolders) {
    auto s = set();
    struct Case {
        const char* path;
        const char* kind;  // "file", "dir" or "" for no hit
    };
    const Case cases[] = {
        {"", "dir"},
        {".", "dir"},
        {"top.DAT", "file"},
        {"./Top.dat", "file"},
        {"sub", "dir"},
        {"SUB/", "dir"},
        {"sub//DEEP", "dir"},
        {"Sub/deep/B.DAT", "file"},
        {"su", ""},
        {"sub/a", ""},
        {"mininst/KARNEX.HDB", "file"},
        {"caf\xc3\xa9/menu.TXT", "file"},
        {"CAF\xc3\x89", "dir"},
        {"extra/notgame.dat", ""},
        {"extra", ""},
        {"/Top.dat", ""},
        {"../Top.dat", ""},
        {"sub/../Top.dat", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto hits = s.hits(c.path);
        if (std::string(c.kind).empty()) {
            EXPECT_TRUE(hits.empty());
            continue;
        }
        ASSERT_EQ(hits.size(), 1u);
        if (std::string(c.kind) == "file")
            EXPECT_TRUE(std::holds_alternative<vfs::Hit::SetupFile>(hits[0].kind));
        else
            EXPECT_TRUE(std::holds_alternative<vfs::Hit::SetupDir>(hits[0].kind));
    }
    // A folder hit carries a lower-case key made from the path, so "SUB/Deep" gives "sub/deep".
    EXPECT_EQ(std::get<vfs::Hit::SetupDir>(s.hits("SUB/Deep")[0].kind).key, "sub/deep");
}

// For each entry, the size, a whole read and a 1000-byte read from a third of the way in are
// checked. Near the end, read_at returns only what is left; for "aaa" the offset is 1 and 2 bytes
// come back.
TEST_P(SetupLayer, ReadsAndSizesStoredAndCompressedEntries) {
    auto s = set();
    struct Case {
        const char* path;
        std::string content;
    };
    const Case cases[] = {
        {"MININST/karnex.HDB", "database"},
        {"mininst/license.txt", fixture("out_licenses.bin")},
        {"sub/A.dat", "aaa"},
        {"SUB/DEEP/b.dat", fixture("out_s03_solid_count.bin")},
        {"Top.dat", "top"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto size = s.size(c.path);
        ASSERT_TRUE(size) << size.error().message;
        EXPECT_EQ(*size, c.content.size());
        auto whole = s.read(c.path);
        ASSERT_TRUE(whole) << whole.error().message;
        EXPECT_EQ(str(*whole), c.content);
        std::vector<std::uint8_t> buf(1000);
        const std::uint64_t off = c.content.size() / 3;
        auto n = s.read_at(c.path, off, buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(str(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))),
                  c.content.substr(off, 1000));
    }
    // A folder, the hidden entry, a missing name and a ".." path all fail alike as not_found. The
    // message joins the root with the path as it was given, not with the entry's own spelling.
    for (const char* missing : {"sub", "extra/NotGame.dat", "nothing.dat", "../x"}) {
        SCOPED_TRACE(missing);
        auto r = s.read(missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        EXPECT_EQ(r.error().message, fmt::format("{}: not in the game data", (s.root / missing).string()));
        EXPECT_FALSE(s.size(missing));
    }
}

// Names keep the archive's spelling and come in order of first appearance in the archive, not
// sorted; "Sub" appears before "Top.dat" because entry 2 precedes entry 4.
TEST_P(SetupLayer, ListsFoldersInArchiveOrder) {
    auto s = set();
    using L = std::vector<std::pair<std::string, bool>>;
    // The installer's own copy of the game folder is hidden at the top.
    EXPECT_EQ(listing(s, ""), (L{{"Sub", true}, {"Top.dat", false}, {"CAF\xc3\x89", true}}));
    // Deep comes after a.dat because entry 3 (Sub\Deep\b.dat) follows entry 2 (Sub\a.dat).
    EXPECT_EQ(listing(s, "SUB"), (L{{"a.dat", false}, {"Deep", true}}));
    EXPECT_EQ(listing(s, "sub/deep"), (L{{"b.dat", false}}));
    EXPECT_EQ(listing(s, "MinInst"), (L{{"Karnex.hdb", false}, {"License.txt", false}}));
    // A folder whose name has letters beyond A-Z in another case.
    EXPECT_EQ(listing(s, "caf\xc3\xa9"), (L{{"Menu.txt", false}}));
    auto items = s.read_dir("Sub");
    ASSERT_TRUE(items);
    // An item's path joins the root, the folder as the caller spelled it and the name as stored.
    EXPECT_EQ((*items)[0].path, s.root / "Sub" / "a.dat");
    // A file, a prefix of a name and a folder that holds only hidden entries all fail in the same
    // way.
    for (const char* not_dir : {"Top.dat", "su", "extra"}) {
        auto r = s.read_dir(not_dir);
        ASSERT_FALSE(r) << not_dir;
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        EXPECT_EQ(r.error().message, fmt::format("{}: no such directory in the game data", (s.root / not_dir).string()));
    }
}

TEST_P(SetupLayer, DescribesWhereTheArchiveLies) {
    auto s = set();
    auto& a = archives();
    EXPECT_EQ(s.layers[0].describe(),
              (GetParam() ? a.image_desc : (a.dir / "cd/SETUP.EXE").string()) + " (inside the installer)");
}

// Names the two instantiations OnHost and InsideImage in the test output.
INSTANTIATE_TEST_SUITE_P(HostAndImage, SetupLayer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InsideImage" : "OnHost"; });

// An installer layer behind a folder layer: the folder's copy wins, the
// archive fills in what the folder lacks, and listings merge both. Read
// through the mounted data set and the installed file access.
TEST(SetupLayerMounted, FolderFirstThenArchive) {
    // The folder layer comes first, so its copy of Top.dat wins over the archive's "top". Entries
    // the folder lacks, such as MININST/License.txt with its 237320 decoded bytes, come from the
    // archive. Lookups through io::fs() ignore case, and the listing of SUB merges the folder's
    // c.dat with the archive's a.dat and Deep, the folder's names first.
    auto& a = archives();
    test::TempDir dir;
    test::write_file(dir / "game/Top.dat", "from the folder");
    test::write_file(dir / "game/sub/c.dat", "ccc");
    vfs::DataSet set;
    set.root = dir / "game";
    // fs::canonical needs the folder to exist, which is why the files are written before this
    // line.
    set.layers.push_back(vfs::Layer{vfs::Layer::Dir{fs::canonical(dir / "game")}});
    auto members = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{0, 1, 2, 3, 4, 5});
    set.layers.push_back(vfs::Layer{vfs::Layer::Setup{a.host, members, "SETUP.EXE"}});
    // The file access layer is installed before the set is mounted; the reads below go through
    // io::fs() rather than through the data set directly.
    ASSERT_TRUE(vfs::install());
    vfs::mount(std::move(set));

    const auto& fs = io::fs();
    auto top = fs.read(dir / "game/TOP.DAT");
    ASSERT_TRUE(top);
    EXPECT_EQ(str(*top), "from the folder");
    auto license = fs.size(dir / "game/MININST/License.TXT");
    ASSERT_TRUE(license);
    EXPECT_EQ(*license, 237320u);
    std::vector<std::uint8_t> buf(5);
    auto n = fs.read_at(dir / "game/sub/deep/B.dat", 0, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
    EXPECT_TRUE(fs.is_file(dir / "game/sub/A.DAT"));
    auto sub = fs.read_dir(dir / "game/SUB");
    ASSERT_TRUE(sub);
    std::vector<std::string> names;
    for (const auto& e : *sub) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"c.dat", "a.dat", "Deep"}));
}
