/*
 * Tests the virtual file system that serves game data from layered sources: host folders, disc
 * images, raw image dumps and installer layers. One game tree is built once in all three on-disk
 * forms, and parameterized tests run the same lookups, reads and listings against each form. Other
 * tests cover layer precedence, symlink containment, the name helpers, and the global mount table
 * that maps host paths to data sets. The installable file access uses a process-wide slot that is
 * fixed on first use, so those checks run in child processes through death tests. A final test
 * reads mounted images from several threads while another thread keeps mounting.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/iso_image.hpp"
#include "support/tmpdir.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

using namespace zq;
using zq::test::TempDir;
using zq::test::random_bytes;
namespace fs = std::filesystem;

namespace {

// Copies the bytes into a string so contents can be compared with the expected text and printed
// when they differ.
std::string str(const vfs::Bytes& b) { return {b.begin(), b.end()}; }

// One game tree, as a host folder, as a Joliet image made by xorriso and as a
// raw Mode 1 dump of that image; built once for the whole program.
struct Game {
    // Owns the temporary folder that holds the source tree, the image and the raw dump.
    TempDir dir;
    fs::path folder, image, raw;
    // The two random files use different seeds, so a read at the wrong offset or from the wrong
    // file shows up. Intro.mov is 70,000 bytes long so that reads near its end get cut short.
    // MININST and MEDINST are the installer copies that top-level listings hide.
    std::map<std::string, std::string> files = {
        {"Karnex.hdb", random_bytes(5000, 1)},
        {"MININST/Inst.dat", "min"},
        {"MEDINST/Med.dat", "med"},
        {"Movies/Intro.mov", random_bytes(70'000, 2)},
        {"Sub/Deep/Long Mixed-Case Name.Txt", "deep"},
        {"NAV1.NMV", "nav"},
    };
    // The order matters: the files must exist before the image is made, and the raw dump is
    // converted from the finished image. The folder is canonicalized so that it compares equal to
    // the path that dir_layer and describe produce.
    Game() {
        for (const auto& [rel, content] : files) test::write_file(dir / "src" / rel, content);
        folder = fs::canonical(dir / "src");
        image = dir / "game.iso";
        raw = dir / "game.bin";
        test::make_image(folder, image, "KARNEX_1");
        test::write_raw(image, raw, test::raw_layouts[0]);
    }
};

// The function-local static builds the fixture lazily, on first use, and reuses it for every test
// in the program.
Game& game() {
    static Game g;
    return g;
}

vfs::Layer dir_layer(const fs::path& p) { return {vfs::Layer::Dir{fs::canonical(p)}}; }

// Throws instead of returning an error so that a broken fixture fails the test at once. An empty
// sub gives the image's top folder; otherwise the layer starts at that subfolder and keeps the sub
// string for describe.
vfs::Layer iso_layer(const fs::path& image, const std::string& sub = "") {
    auto img = iso::Image::open(image);
    if (!img) throw std::runtime_error(img.error().message);
    auto node = (*img)->lookup(0, sub);
    if (!node) throw std::runtime_error("no " + sub);
    return {vfs::Layer::Iso{*node, *img, sub}};
}

// Each image layer's opened image is also added to the set's image list.
vfs::DataSet data_set(fs::path root, std::vector<vfs::Layer> layers) {
    vfs::DataSet d;
    d.root = std::move(root);
    d.layers = std::move(layers);
    for (const auto& l : d.layers)
        if (auto* i = std::get_if<vfs::Layer::Iso>(&l.kind)) d.images.push_back(i->image);
    return d;
}

// Appends "/" to folder names, so one string vector shows both the name and the kind, for example
// "Movies/".
std::vector<std::string> names(const std::vector<io::Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.dir ? "/" : ""));
    return out;
}

// A data set of one layer of each kind that holds the game tree.
struct LayerCase {
    const char* name;
    std::function<vfs::Layer()> make;
};
// Each EveryLayer test runs once for each entry here, named after its name field.
const LayerCase layer_cases[] = {
    {"folder", [] { return dir_layer(game().folder); }},
    {"image", [] { return iso_layer(game().image); }},
    {"raw_image", [] { return iso_layer(game().raw); }},
};

}  // namespace

class EveryLayer : public ::testing::TestWithParam<LayerCase> {
protected:
    // The root is a virtual path that does not exist on the host. Error messages and listed entry
    // paths are built from it.
    vfs::DataSet set = data_set("/virtual/game", {GetParam().make()});
};

// Letter case, a leading "./", a trailing slash and a doubled slash must all resolve to the same
// file.
TEST_P(EveryLayer, FindsFilesInAnyLetterCase) {
    const std::string& hdb = game().files.at("Karnex.hdb");
    for (const char* path : {"Karnex.hdb", "karnex.HDB", "./Karnex.hdb", "KARNEX.hdb/"}) {
        auto bytes = set.read(path);
        ASSERT_TRUE(bytes) << path << ": " << bytes.error().message;
        EXPECT_TRUE(str(*bytes) == hdb) << path;
        auto size = set.size(path);
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, hdb.size());
    }
    const std::string& movie = game().files.at("Movies/Intro.mov");
    std::vector<std::uint8_t> buf(10'000);
    // The file is 70,000 bytes, so a 10,000-byte read at 65,000 is cut to 70,000 - 65,000 = 5,000
    // bytes.
    auto n = set.read_at("movies//INTRO.MOV", 65'000, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5000u);
    EXPECT_EQ(std::memcmp(buf.data(), movie.data() + 65'000, 5000), 0);
    EXPECT_TRUE(set.file("sub/deep/LONG MIXED-CASE NAME.TXT"));
}

// Absolute paths and any ".." component are refused, even ones like "Movies/../Karnex.hdb" that
// would land back inside the tree.
TEST_P(EveryLayer, RefusesPathsThatLeaveTheDataSet) {
    for (const char* path : {"/Karnex.hdb", "../x", "Movies/../Karnex.hdb", "./../Karnex.hdb"})
        EXPECT_TRUE(set.hits(path).empty()) << path;
    // A folder ("Movies") and the top folder ("") are not files either, so they fail the same way
    // as a missing name.
    for (const char* path : {"/Karnex.hdb", "../x", "Movies/../Karnex.hdb", "Missing.dat", "Movies", ""}) {
        auto r = set.read(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        // An empty path shows the bare root, because joining "" onto a path would add a trailing
        // slash.
        std::string shown = *path ? (fs::path("/virtual/game") / path).string() : "/virtual/game";
        EXPECT_EQ(r.error().message, shown + ": not in the game data");
        EXPECT_FALSE(set.size(path));
        std::vector<std::uint8_t> buf(4);
        EXPECT_FALSE(set.read_at(path, 0, buf));
    }
}

// The top listing leaves out MININST and MEDINST, but they can still be opened by name. Each
// entry's path is the virtual root joined with the name as it is stored.
TEST_P(EveryLayer, ListsFoldersAndHidesInstallerCopiesAtTheTop) {
    auto top = set.read_dir("");
    ASSERT_TRUE(top) << top.error().message;
    auto got = names(*top);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"Karnex.hdb", "Movies/", "NAV1.NMV", "Sub/"}));
    for (const auto& e : *top) EXPECT_EQ(e.path, fs::path("/virtual/game") / e.name);

    auto inst = set.read_dir("mininst");
    ASSERT_TRUE(inst);
    EXPECT_EQ(names(*inst), std::vector<std::string>{"Inst.dat"});
    EXPECT_EQ(inst->front().path, fs::path("/virtual/game/mininst/Inst.dat"));

    auto deep = set.read_dir("SUB/deep/");
    ASSERT_TRUE(deep);
    EXPECT_EQ(names(*deep), std::vector<std::string>{"Long Mixed-Case Name.Txt"});

    // A file, a missing name and a ".." path all give the directory error instead of the file
    // error.
    for (const char* path : {"Karnex.hdb", "Nothing", "../src"}) {
        auto r = set.read_dir(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind, ErrorKind::not_found);
        EXPECT_EQ(r.error().message, (fs::path("/virtual/game") / path).string() + ": no such directory in the game data");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryLayer, ::testing::ValuesIn(layer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three layers hold Karnex.hdb in different letter cases, so hits finds all three, and read
// returns the first layer's copy.
TEST(DataSet, FirstLayerWins) {
    TempDir t;
    test::write_file(t / "one/Karnex.hdb", "first");
    test::write_file(t / "one/Movies/a.mov", "a");
    test::write_file(t / "two/KARNEX.HDB", "second");
    test::write_file(t / "two/MOVIES/b.mov", "b");
    test::write_file(t / "two/MOVIES/A.MOV", "A");
    test::write_file(t / "three/karnex.hdb/inside", "x");
    auto set = data_set(t.path(), {dir_layer(t / "one"), dir_layer(t / "two"), iso_layer(game().image)});
    EXPECT_EQ(set.hits("karnex.hdb").size(), 3u);
    EXPECT_EQ(str(*set.read("karnex.hdb")), "first");

    // Listings merge the layers; a name in another letter case is listed once,
    // as the first layer has it.
    auto movies = set.read_dir("movies");
    ASSERT_TRUE(movies);
    // The listing keeps layer order: a.mov from the first layer, b.mov from the second, then
    // Intro.mov from the image. A.MOV is dropped because it only differs from a.mov in letter
    // case.
    EXPECT_EQ(names(*movies), (std::vector<std::string>{"a.mov", "b.mov", "Intro.mov"}));
    auto top = set.read_dir("");
    ASSERT_TRUE(top);
    auto top_names = names(*top);
    EXPECT_EQ(std::count(top_names.begin(), top_names.end(), "Movies/"), 1);
    EXPECT_EQ(std::count(top_names.begin(), top_names.end(), "NAV1.NMV"), 1);

    // A folder in an earlier layer hides the files of later ones.
    auto hidden = data_set(t.path(), {dir_layer(t / "three"), dir_layer(t / "one")});
    auto r = hidden.file("Karnex.hdb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (t / "Karnex.hdb").string() + ": not in the game data");
    EXPECT_EQ(hidden.hits("Karnex.hdb").size(), 2u);
}

// Links that point outside the layer's folder are refused for files and folders, in any letter
// case. A link to a target inside the tree still works.
TEST(DataSet, LinksCannotLeaveAGameFolder) {
    TempDir t;
    test::write_file(t / "outside/secret.txt", "secret");
    test::write_file(t / "game/real.txt", "real");
    fs::create_symlink(t / "outside/secret.txt", t / "game/Leak.txt");
    fs::create_symlink(t / "outside", t / "game/LeakDir");
    fs::create_symlink(t / "game/real.txt", t / "game/Alias.txt");
    auto set = data_set(t / "game", {dir_layer(t / "game")});
    EXPECT_FALSE(set.read("Leak.txt"));
    EXPECT_FALSE(set.read("leak.txt"));
    EXPECT_FALSE(set.read("LeakDir/secret.txt"));
    EXPECT_FALSE(set.read_dir("LeakDir"));
    EXPECT_EQ(str(*set.read("alias.TXT")), "real");
    // dir_lookup returns the canonical host path of the link's target. An empty name yields the
    // folder itself, and a missing name yields no value.
    EXPECT_EQ(vfs::dir_lookup(fs::canonical(t / "game"), "ALIAS.txt"), fs::canonical(t / "game/real.txt"));
    EXPECT_EQ(vfs::dir_lookup(fs::canonical(t / "game"), ""), fs::canonical(t / "game"));
    EXPECT_FALSE(vfs::dir_lookup(fs::canonical(t / "game"), "nothing"));
}

// An installer layer with no archive and no members still answers its top folder with a single
// SetupDir hit whose key is empty. "." lists that folder as empty, and any other name misses.
TEST(DataSet, InstallerLayerTopIsAFolder) {
    auto members = std::make_shared<const std::vector<std::size_t>>();
    vfs::Layer setup{vfs::Layer::Setup{nullptr, members, "/cd/SETUP.EXE"}};
    auto set = data_set("/virtual/setup", {setup});
    auto top = set.hits("");
    ASSERT_EQ(top.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<vfs::Hit::SetupDir>(top[0].kind));
    EXPECT_EQ(std::get<vfs::Hit::SetupDir>(top[0].kind).key, "");
    auto listed = set.read_dir(".");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_TRUE(set.hits("x").empty());
}

// An image layer is described by its path, its volume label in brackets, and then its subfolder,
// or "/" for the image's top. A folder layer is its path. An installer layer adds " (inside the
// installer)" after its own text.
TEST(DataSet, DescribesLayers) {
    auto root = iso_layer(game().image);
    auto sub = iso_layer(game().image, "Sub/Deep");
    std::string img = game().image.string();
    vfs::Layer setup{vfs::Layer::Setup{nullptr, nullptr, "/cd/game.iso [KARNEX_1]/SETUP.EXE"}};
    EXPECT_EQ(root.describe(), img + " [KARNEX_1]/");
    EXPECT_EQ(sub.describe(), img + " [KARNEX_1]/Sub/Deep");
    EXPECT_EQ(dir_layer(game().folder).describe(), game().folder.string());
    EXPECT_EQ(setup.describe(), "/cd/game.iso [KARNEX_1]/SETUP.EXE (inside the installer)");
}

// prio gives 0 for MININST and 1 for MEDINST in any letter case when it is the last path
// component; anything else, including the empty name, gets 2.
TEST(Vfs, NamesAndOrder) {
    struct Prio {
        const char* name;
        int prio;
    };
    constexpr Prio prios[] = {{"MININST", 0}, {"cd1/MinInst", 0}, {"medinst", 1}, {"a/b/MEDINST", 1},
                              {"MININST/x", 2}, {"Data", 2}, {"", 2}};
    for (const auto& c : prios) EXPECT_EQ(vfs::prio(c.name), c.prio) << c.name;
    struct Junk {
        const char* name;
        bool junk;
    };
    // Only whole recycle-bin names count as junk; "recycle" and a longer path with a recycle-bin
    // first component do not.
    constexpr Junk junk[] = {{"$RECYCLE.BIN", true}, {"Recycled", true}, {"RECYCLER", true},
                             {"recycle", false}, {"$recycle.bin/x", false}, {"Trash", false}};
    for (const auto& c : junk) EXPECT_EQ(vfs::is_junk_dir(c.name), c.junk) << c.name;
    // slash_lower drops "./", collapses doubled and trailing slashes, and lowercases non-ASCII
    // UTF-8 text as well as ASCII.
    EXPECT_EQ(vfs::slash_lower("./Sub//DEEP/\xC3\x84rger.TXT/"), "sub/deep/\xC3\xA4rger.txt");
    EXPECT_EQ(unicode_lower("\xC4\xB0STANBUL \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91"),
              "i\xCC\x87stanbul \xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1");
}

// Mounts are global and persist across tests, so each test uses its own base under /zq-vfs-test.
TEST(MountTable, InnermostRootWins) {
    const fs::path base = "/zq-vfs-test/find";
    auto outer = vfs::mount(data_set(base / "g/DVD.iso", {}));
    auto inner = vfs::mount(data_set(base / "g/DVD.iso/fr.lang", {}));
    struct Case {
        fs::path path;
        const vfs::DataSet* set;
        const char* rest;
    };
    // The innermost root that contains the path wins, and the rest of the path comes back
    // normalized. Roots match whole components, so "DVD.isox" does not match "DVD.iso".
    const Case cases[] = {
        {base / "g/DVD.iso/fr.lang/x", inner.get(), "x"},
        {base / "g/DVD.iso/fr.lang", inner.get(), ""},
        {base / "g/DVD.iso/./Movies//a.mov", outer.get(), "Movies/a.mov"},
        {base / "g/DVD.iso", outer.get(), ""},
        {base / "g/DVD.isox", nullptr, ""},
        {base / "g", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const Case& c : cases) {
        auto f = vfs::find(c.path);
        ASSERT_EQ(f.has_value(), c.set != nullptr) << c.path;
        if (!f) continue;
        EXPECT_EQ(f->first.get(), c.set) << c.path;
        EXPECT_EQ(f->second, fs::path(c.rest)) << c.path;
    }
    // Relative paths are taken from the current folder.
    auto here = vfs::mount(data_set(fs::current_path() / "zq-vfs-test-rel", {}));
    auto f = vfs::find("zq-vfs-test-rel/./a/b");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, here);
    EXPECT_EQ(f->second, fs::path("a/b"));
}

// Roots are compared after normalization, so "./game/" replaces "game". The replaced set stays
// valid for as long as the test holds its pointer.
TEST(MountTable, EqualRootReplaces) {
    auto first = vfs::mount(data_set("/zq-vfs-test/replace/game", {}));
    auto second = vfs::mount(data_set("/zq-vfs-test/replace/./game/", {}));
    auto f = vfs::find("/zq-vfs-test/replace/game/x");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, second);
    EXPECT_EQ(first->root, fs::path("/zq-vfs-test/replace/game"));  // the old one lives on
}

// Everything a reader does through the installed file access, checked in a
// child process (the slot is fixed once per process).
int installed_checks() {
    // Failures are counted and printed rather than asserted, because the child process reports
    // only through its exit code and stderr.
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    // install succeeds twice as long as the file access has not been used yet.
    check(vfs::install().has_value(), "install");
    check(vfs::install().has_value(), "second install");
    check(dynamic_cast<const vfs::VfsFs*>(&io::fs()) != nullptr, "VfsFs in force");
    // Mounting at the image file's own path turns that path into the top folder of the data set.
    const fs::path root = game().image;  // the image file acts as a folder
    vfs::mount(data_set(root, {iso_layer(game().image)}));

    auto hdb = io::read(root / "KARNEX.HDB");
    check(hdb && str(*hdb) == game().files.at("Karnex.hdb"), "read");
    auto size = io::fs().size(root / "movies/intro.mov");
    check(size && *size == 70'000, "size");
    // 69,990 + 100 runs past the 70,000-byte end, so only 10 bytes come back.
    auto range = io::read_range(io::fs(), root / "Movies/Intro.mov", 69'990, 100);
    check(range && range->size() == 10, "read_range");
    check(io::is_file(root / "nav1.nmv"), "is_file");
    check(!io::is_file(root / "Movies"), "folder is no file");
    check(!io::is_file(root / "missing"), "missing is no file");
    auto listed = io::read_dir(root / "movies");
    check(listed && listed->size() == 1 && listed->front().path == root / "movies/Intro.mov", "read_dir");
    auto again = io::read(listed->front().path);
    check(again.has_value(), "listed path reads back");

    const std::uint8_t one[] = {'x'};
    // Writes under a mounted root are refused with permission_denied.
    auto denied = io::fs().write(root / "save.dat", one);
    check(!denied && denied.error().kind == ErrorKind::permission_denied &&
              denied.error().message == (root / "save.dat").string() + ": the game data is read-only",
          "write refused");
    // Outside every mounted root, the host answers.
    const fs::path outside = game().dir / "host.txt";
    const std::uint8_t text[] = {'o', 'k'};
    check(io::fs().write(outside, text).has_value(), "host write");
    auto back = io::read(outside);
    check(back && str(*back) == "ok", "host read");
    // The image file itself now reads as the data set's top folder.
    check(!io::is_file(game().image), "image path is a folder");
    auto top = io::read_dir(game().image);
    // The four entries are Karnex.hdb, Movies, NAV1.NMV and Sub; the installer copies are hidden.
    check(top && top->size() == 4, "top listing");
    return failures == 0 ? 0 : 1;
}

TEST(VfsFsDeathTest, InstalledFileAccessServesMountedData) {
    // The child process passes only when every check succeeds; the failure lines it printed show
    // up in the test's output.
    EXPECT_EXIT(std::exit(installed_checks()), ::testing::ExitedWithCode(0), "");
}

// Calling io::fs() first fixes the slot to the standard host access, so a later install must fail
// and leave it in place.
TEST(VfsFsDeathTest, LateInstallIsRefused) {
    EXPECT_EXIT(
        {
            (void)io::fs();
            bool refused = !vfs::install();
            bool still_std = dynamic_cast<const io::StdFs*>(&io::fs()) != nullptr;
            std::exit(refused && still_std ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VfsFs, ConcurrentReadsWhileMounting) {
    // A local instance is used directly, without installing it, and resolves paths through the
    // global mount table.
    vfs::VfsFs vfs_fs;
    const fs::path plain_root = "/zq-vfs-test/concurrent/plain.iso";
    const fs::path raw_root = "/zq-vfs-test/concurrent/raw.bin";
    vfs::mount(data_set(plain_root, {iso_layer(game().image)}));
    vfs::mount(data_set(raw_root, {iso_layer(game().raw)}));
    const std::string& movie = game().files.at("Movies/Intro.mov");
    std::atomic<int> bad{0};
    std::atomic<bool> stop{false};
    std::thread mounter([&] {
        // Keeps replacing seven other roots, so the mount table changes while the readers look up
        // the two image roots.
        for (int i = 0; !stop; ++i) vfs::mount(data_set(fmt::format("/zq-vfs-test/concurrent/other{}", i % 7), {}));
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            // Seeding each reader with its own index makes the random offsets and buffer sizes the
            // same on every run.
            std::mt19937 rng(t);
            for (int i = 0; i < 300; ++i) {
                const fs::path& root = (i % 2) ? plain_root : raw_root;
                std::size_t off = rng() % movie.size();
                std::vector<std::uint8_t> buf(1 + rng() % 8000);
                auto n = vfs_fs.read_at(root / "MOVIES/INTRO.MOV", off, buf);
                // Reads are clipped at the file's end: at offset 69,000 with a 5,000-byte buffer,
                // 1,000 bytes are expected.
                std::size_t want = std::min(buf.size(), movie.size() - off);
                if (!n || *n != want || std::memcmp(buf.data(), movie.data() + off, want) != 0) ++bad;
            }
        });
    }
    for (auto& r : readers) r.join();
    // stop is set only after every reader has joined, so mounting goes on for the whole time the
    // reads run.
    stop = true;
    mounter.join();
    EXPECT_EQ(bad.load(), 0);
}
