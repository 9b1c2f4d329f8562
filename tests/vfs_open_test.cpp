// Opening the player's game data from disc images (made by xorriso and
// genisoimage, plain and raw), folders of images, copied discs, installed
// game folders and installer archives: the scans that find game roots, the
// language choice, the layer order, the completeness check, mounting with its
// log lines, and language data sets.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/gentee_archive.hpp"
#include "support/iso_image.hpp"
#include "support/os_text.hpp"
#include "support/tmpdir.hpp"
#include "support/env.hpp"
#include "zq/gentee/gentee.hpp"
#include "zq/vfs/lang.hpp"
#include "zq/vfs/vfs.hpp"

using namespace zq;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
namespace lang = zq::vfs;

namespace {

// Copies the bytes one for one into a std::string, so file contents read through the data set or
// through the mount can be compared with expected text in EXPECT_EQ.
std::string str(const vfs::Bytes& b) { return {b.begin(), b.end()}; }

// A path as the data set names it: with every link resolved, the temporary
// folder's too (on macOS it is a link into /private).
std::string real(const fs::path& p) { return fs::canonical(p).string(); }

// Ending the completeness check puts on a finding for a disc image when no installer archive is in
// reach. Tests compare whole messages against it, so it must match the library's wording character
// for character.
const char* hint_first =
    " — on a CD set it is on the first disc (in MININST): give the image of disc 1 too";
// Ending used in place of hint_first when has_cab accepts a DATA1.CAB on the image. The cases in
// Check.CabinetHint pin down which archives count.
const char* hint_cab =
    " — it is not on the discs as a plain file (only inside the installer's .CAB archive): install the game once "
    "and pass the installed folder first, e.g. --data INSTALLED --data CD1.iso …";

// The seven CDs (folders, xorriso images, a raw copy of disc 1) and the DVD,
// made once for the whole program.
struct Discs {
    // Owns every generated file. It lives inside the static Discs, so all tests share the same
    // discs until the program ends.
    TempDir dir;
    // The arrays hold eight slots so that disc n sits at index n for n from 1 to 7; index 0 stays
    // empty. copies is the common parent of the CD1…CD7 folders, which lets one source name every
    // copied disc.
    fs::path cds[8], images[8], raw1, dvd, dvd_image, copies;
    // Builds each disc's folder first, then its image from that folder. Odd discs go through
    // xorriso and even ones through genisoimage (n % 2 is nonzero for odd n), so disc 1 comes from
    // xorriso and disc 2 from genisoimage, and both tools' output is covered.
    Discs() {
        copies = dir / "copies";
        for (int n = 1; n <= 7; ++n) {
            cds[n] = copies / fmt::format("CD{}", n);
            test::write_cd(cds[n], n);
            images[n] = dir / fmt::format("images/CD{}.iso", n);
            fs::create_directories(images[n].parent_path());
            test::make_image(cds[n], images[n], test::cd_label(n), n % 2 ? test::IsoTool::xorriso
                                                                       : test::IsoTool::genisoimage);
        }
        // The raw dump is made after the loop because it is cut from images[1], which only exists
        // once the loop has run.
        raw1 = dir / "raw/CD1.bin";
        fs::create_directories(raw1.parent_path());
        test::write_raw(images[1], raw1, test::raw_layouts[1]);
        dvd = dir / "dvd";
        test::write_dvd(dvd);
        dvd_image = dir / "DVD.iso";
        // The label KARNEX_DVD is the one the layer descriptions and log lines in the DVD tests
        // expect inside the brackets.
        test::make_image(dvd, dvd_image, "KARNEX_DVD");
    }
};

// A function-local static, built on the first call and then shared by every test in the program.
// Tests must not change these files; a test that needs to rename, overwrite or mount one copies it
// into its own TempDir first.
Discs& discs() {
    static Discs d;
    return d;
}

// One description per layer, in the set's layer order. That order is the lookup order, so
// comparing these lists checks which layer wins when a name exists in several.
std::vector<std::string> described(const vfs::DataSet& set) {
    std::vector<std::string> out;
    for (const auto& l : set.layers) out.push_back(l.describe());
    return out;
}

// Turns a failed read into the text "error: " plus the message. A missing file then shows up as a
// readable mismatch in EXPECT_EQ instead of stopping the test.
std::string read(const vfs::DataSet& set, const char* path) {
    auto b = set.read(path);
    return b ? str(*b) : "error: " + b.error().message;
}

// Walks three levels deep, the depth whose limit HostWalk checks: a marker three folders down is
// found, one four down is not.
std::vector<fs::path> roots_of(const fs::path& folder) {
    std::vector<fs::path> out;
    vfs::dir_roots::walk(folder, 3, out);
    return out;
}

// Gives an empty list when opening succeeds and a one-element list with the message when it fails.
// A case that expects an error therefore also fails visibly if the open unexpectedly works.
std::vector<std::string> open_error(const std::vector<fs::path>& paths, vfs::Lang lang = std::nullopt) {
    auto r = vfs::DataSet::open_lang(paths, lang);
    if (r) return {};
    return {r.error().message};
}

}  // namespace

// --- Game roots, language folders and installer archives ----------------------

TEST(Roots, HostWalk) {
    TempDir t;
    // A copied disc: its top and its installer folder are both roots.
    write_file(t / "disc/Karnex.hdb", "x");
    write_file(t / "disc/MININST/Karnex.hdb", "x");
    EXPECT_EQ(roots_of(t / "disc"), (std::vector<fs::path>{t / "disc", t / "disc/MININST"}));
    EXPECT_FALSE(vfs::is_installed(t / "disc", roots_of(t / "disc")));
    // An installed game: nothing below its top is searched.
    write_file(t / "inst/KARNEX.HDB", "x");
    // The GAME/KV folder below the installed root is never reached, so only the top is listed and
    // is_installed holds.
    write_file(t / "inst/GAME/KV/a", "x");
    EXPECT_EQ(roots_of(t / "inst"), std::vector<fs::path>{t / "inst"});
    EXPECT_TRUE(vfs::is_installed(t / "inst", roots_of(t / "inst")));
    // A folder that is no root goes on down, whatever its depth.
    write_file(t / "plain/GAME/KV/a", "x");
    // Neither plain nor GAME/kv2 is a root; GAME is one because it holds the folder KV.
    write_file(t / "plain/GAME/kv2/x", "x");
    EXPECT_EQ(roots_of(t / "plain"), std::vector<fs::path>{t / "plain/GAME"});
    EXPECT_FALSE(vfs::is_installed(t / "plain", roots_of(t / "plain")));
    // Three levels down are examined, four are not; data folders and hidden
    // folders are never entered; folders are taken by name.
    write_file(t / "deep/b/c/d/NAV1.NMV", "x");
    write_file(t / "deep/b/c/d/e/NAV1.NMV", "x");
    write_file(t / "deep/a/KV/NAV2.NMV", "x");
    write_file(t / "deep/.hidden/NAV3.NMV", "x");
    write_file(t / "deep/a/x/NAV6.NMV", "x");  // no marker
    write_file(t / "deep/a/y/Karnex.exe", "x");
    EXPECT_EQ(roots_of(t / "deep"), (std::vector<fs::path>{t / "deep/a", t / "deep/a/y", t / "deep/b/c/d"}));
    // A folder marker must be a folder, a file marker a file.
    write_file(t / "kinds/kv", "a file");
    fs::create_directories(t / "kinds/Karnex.hdb");
    EXPECT_TRUE(roots_of(t / "kinds").empty());
}

TEST(Roots, LinkLoopsStayBounded) {
    TempDir t;
    fs::create_directories(t / "a");
    fs::create_directories(t / "b");
    // a/to_b and b/to_a form a loop and a/self points back at a. The same b can then be reached by
    // several paths within three levels, and the marker Karnex.gam in b makes each of them a root.
    fs::create_directory_symlink(t / "b", t / "a/to_b");
    fs::create_directory_symlink(t / "a", t / "b/to_a");
    fs::create_directory_symlink(t / "a", t / "a/self");
    write_file(t / "b/Karnex.gam", "x");
    auto roots = roots_of(t / "a");
    // Found through every way that fits in three levels, and nothing more.
    EXPECT_FALSE(roots.empty());
    // The upper bound shows the walk ends despite the loops. The exact count is left open because
    // it depends on how many link paths fit in three levels.
    EXPECT_LE(roots.size(), 10u);
    // Opening must also cope with the same folder reached under several names.
    auto r = vfs::DataSet::open_lang({t / "a"}, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
}

TEST(Roots, ImageWalk) {
    auto img = iso::Image::open(discs().images[1]);
    ASSERT_TRUE(img);
    std::vector<vfs::IsoRoot> roots;
    // Starts at node 0 with an empty path prefix and a depth of three. Node 0 is where lookup(0,
    // "INSTALL") starts below, so it is the image's top. The paths are sorted before comparing
    // because the walk's order is not what is being checked.
    vfs::iso_roots::walk(**img, 0, "", 3, roots);
    std::vector<std::string> paths;
    for (const auto& r : roots) paths.push_back(r.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"", "MEDINST", "MININST"}));

    TempDir t;
    // NAV6.NMV alone marks nothing, and K.PFF is a folder carrying a file marker's name. So this
    // image yields no root, just as the host walk rejects markers of the wrong kind.
    write_file(t / "six/NAV6.NMV", "x");
    write_file(t / "six/NAV6/K.PFF/x", "a folder named like a marker");
    test::make_image(t / "six", t / "six.iso", "SIX");
    auto six = iso::Image::open(t / "six.iso");
    ASSERT_TRUE(six);
    roots.clear();
    vfs::iso_roots::walk(**six, 0, "", 3, roots);
    EXPECT_TRUE(roots.empty());
}

TEST(Roots, ImageCandidates) {
    TempDir t;
    // image_candidates accepts .iso, .mdf, .bin and .img in any case, only as the last extension
    // and only on regular files. So e.iso.txt, the extension-less "iso", the folder dir.iso and
    // the pipe pipe.iso are all dropped, and the rest come back in name order.
    write_file(t / "f/a.ISO", "x");
    write_file(t / "f/b.Mdf", "x");
    write_file(t / "f/c.bin", "x");
    write_file(t / "f/d.img", "x");
    write_file(t / "f/e.iso.txt", "x");
    write_file(t / "f/iso", "x");
    fs::create_directories(t / "f/dir.iso");
    ASSERT_EQ(::mkfifo((t / "f/pipe.iso").c_str(), 0600), 0);
    EXPECT_EQ(vfs::image_candidates(t / "f"),
              (std::vector<fs::path>{t / "f/a.ISO", t / "f/b.Mdf", t / "f/c.bin", t / "f/d.img"}));

    // sub_images looks exactly one folder down and skips hidden folders. CD2 in images is found,
    // while CD1 under .hidden and CD3 two levels down are not.
    write_file(t / "g/.hidden/CD1.iso", "x");
    write_file(t / "g/images/CD2.ISO", "x");
    write_file(t / "g/images/deeper/CD3.iso", "x");
    EXPECT_EQ(vfs::sub_images(t / "g"), std::vector<fs::path>{t / "g/images/CD2.ISO"});
}

TEST(Languages, Families) {
    struct Case {
        const char* path;
        const char* family;
    };
    // family drops a trailing MININST or MEDINST, so FRENCH/MININST belongs to FRENCH and a bare
    // MININST falls to the top "". Other paths, such as a/b, come back unchanged.
    for (auto [path, family] : {Case{"FRENCH", "FRENCH"}, Case{"FRENCH/MININST", "FRENCH"},
                                Case{"FRENCH/MEDINST", "FRENCH"}, Case{"", ""}, Case{"MININST", ""},
                                Case{"a/b", "a/b"}})
        EXPECT_EQ(vfs::family(path), family) << path;
    // family_names gives the lower-case folder names of a language, given by code or by name, in
    // sorted order. An empty or unknown language such as "ru" yields english, the fallback.
    EXPECT_EQ(vfs::family_names("FR"), (std::vector<std::string>{"francais", "french", "fran\u00e7ais"}));
    EXPECT_EQ(vfs::family_names("german"), (std::vector<std::string>{"deutsch", "german"}));
    EXPECT_EQ(vfs::family_names(""), std::vector<std::string>{"english"});
    EXPECT_EQ(vfs::family_names("ru"), std::vector<std::string>{"english"});
}

TEST(Languages, OneFamily) {
    struct Case {
        std::vector<std::string> roots;
        std::optional<std::string> lang;
        std::vector<std::size_t> kept;
        std::vector<std::string> left_out;
    };
    // kept holds indexes into roots; left_out holds family names. In the first case "fr" keeps
    // FRENCH at index 2 and leaves out ENGLISH, whose MININST is folded into the same family. With
    // "de" absent, English is kept. The top "" stays beside FRENCH. With no language asked,
    // DEUTSCH at index 0 is kept over FRANCAIS. Beside GAME/FRENCH, the folder OTHER is left out
    // too.
    const Case cases[] = {
        {{"ENGLISH", "ENGLISH/MININST", "FRENCH"}, "fr", {2}, {"ENGLISH"}},
        {{"ENGLISH", "ENGLISH/MININST", "FRENCH"}, "de", {0, 1}, {"FRENCH"}},
        {{"ENGLISH", "ENGLISH/MININST", "FRENCH"}, std::nullopt, {0, 1}, {"FRENCH"}},
        {{"", "FRENCH"}, "fr", {0, 1}, {}},
        {{"DEUTSCH", "FRANCAIS"}, std::nullopt, {0}, {"FRANCAIS"}},
        {{"DEUTSCH", "FRAN\u00c7AIS"}, "fr", {1}, {"DEUTSCH"}},  // full Unicode lower case
        {{"GAME/ENGLISH", "GAME/FRENCH", "OTHER"}, "fr", {1}, {"GAME/ENGLISH", "OTHER"}},
        // Copied discs side by side are no language folders: all stay.
        {{"CD1", "CD1/MININST", "CD2", "CD3"}, std::nullopt, {0, 1, 2, 3}, {}},
    };
    for (const auto& k : cases) {
        // An unset optional in the case means no language is asked. The failure output names the
        // first root and the language, or "-" when none is asked.
        auto c = vfs::one_family(k.roots, k.lang ? vfs::Lang(*k.lang) : std::nullopt);
        EXPECT_EQ(c.kept, k.kept) << k.roots[0] << " " << k.lang.value_or("-");
        EXPECT_EQ(c.left_out, k.left_out) << k.roots[0] << " " << k.lang.value_or("-");
    }
}

TEST(Installer, SetupProgramsAreTriedFrom65536Bytes) {
    TempDir t;
    const std::string program = test::game_setup_program();
    ASSERT_GE(program.size(), 65536u);
    write_file(t / "cd/SETUP.EXE", program);
    auto finds = vfs::dir_setups(t / "cd", {});
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].path, "SETUP.EXE");
    const auto& entries = finds[0].setup->entries();
    std::vector<std::string> names;
    // members holds indexes into the archive's entries. They name the game files chosen from it,
    // in this order.
    for (std::size_t i : *finds[0].members) names.push_back(entries[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{"Karnex.hdb", "Karnex.gam", "License.txt"}));

    // The same archive cut to sizes around the threshold, and foreign
    // programs of every size around it: no find, no failure.
    for (std::size_t size : {65535u, 65536u, 65537u}) {
        TempDir u;
        test::SetupOptions small;
        std::vector<test::SetupItem> items = {test::stored_item("Karnex.hdb", "db")};
        std::string bare = test::setup_program(items, small);
        // The stub becomes "MZ" padded with spaces so the whole program has exactly the wanted
        // size. Suppose bare is B bytes with an s-byte stub. The new stub is size − B + s bytes
        // long, and the program becomes B − s + (size − B + s) = size. This assumes the program
        // grows one for one with its stub, which the ASSERT_EQ below confirms.
        small.stub = "MZ" + std::string(size - bare.size() + small.stub.size() - 2, ' ');
        std::string sized = test::setup_program(items, small);
        ASSERT_EQ(sized.size(), size);
        write_file(u / "setup.exe", sized);
        // Random bytes seeded by the size, and a file that merely starts with "MZ", are foreign
        // programs. Scanning them must give no find and no error.
        write_file(u / "sub/FOREIGN.EXE", test::random_bytes(size, static_cast<unsigned>(size)));
        write_file(u / "sub/MZ.exe", "MZ" + test::random_bytes(size - 2, 3));
        // The limit is inclusive: 65535 bytes gives no find, while 65536 and 65537 give one.
        EXPECT_EQ(vfs::dir_setups(u.path(), {}).size(), size >= 65536 ? 1u : 0u) << size;
        EXPECT_TRUE(vfs::dir_setups(u / "sub", {}).empty()) << size;
    }
}

TEST(Installer, ImageSetupsAndGameEntries) {
    TempDir t;
    write_file(t / "cd/NAV1.NMV", "nav");
    write_file(t / "cd/INSTALL/SETUP.EXE", test::game_setup_program());
    test::make_image(t / "cd", t / "cd.iso", "SETUP_CD");
    auto img = iso::Image::open(t / "cd.iso");
    ASSERT_TRUE(img);
    // With no folders listed, only the image's top is searched. SETUP.EXE lies in INSTALL, so
    // nothing is found.
    EXPECT_TRUE(vfs::iso_setups(*img, {}).empty());  // not at the top
    auto node = (*img)->lookup(0, "INSTALL");
    ASSERT_TRUE(node);
    // The INSTALL node is passed with its path, so the find reports the full path
    // INSTALL/SETUP.EXE.
    auto finds = vfs::iso_setups(*img, {{*node, "INSTALL"}});
    ASSERT_EQ(finds.size(), 1u);
    EXPECT_EQ(finds[0].path, "INSTALL/SETUP.EXE");
    EXPECT_EQ(*finds[0].members, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(vfs::game_entries(*finds[0].setup, 3), std::vector<std::size_t>{3});
}

// --- Completeness check -------------------------------------------------------

TEST(Check, FindingsAndHints) {
    TempDir t;
    // Disc 2 alone: none of the five files, most discs missing.
    auto cd2 = vfs::DataSet::open_lang({discs().images[2]}, std::nullopt);
    ASSERT_TRUE(cd2) << cd2.error().message;
    auto f = cd2->check();
    // Six findings. Only the first two are fatal: the database, and the initial state named in the
    // DataRoot test. f[2] is the exe's tables, which data_root logs as a warning. Among the files,
    // only those that are found on disc 1 get hint_first.
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[0], (vfs::Finding{true, std::string("Karnex.hdb (the game database) not found in the game data") +
                                            hint_first}));
    EXPECT_EQ(f[1].fatal, true);
    EXPECT_EQ(f[2].fatal, false);
    EXPECT_EQ(f[4], (vfs::Finding{false, std::string("Jrn.ttr (the journal / document fonts (Jrn.ttr, Hcd.ttr)) "
                                                     "not found in the game data") +
                                             hint_first}));
    // The movie finding lists every missing NAVn.NMV and the disc numbers they come from. Only
    // disc 2's movie is present here.
    EXPECT_EQ(f[5].message,
              "NAV1.NMV, NAV3.NMV, NAV4.NMV, NAV5.NMV, NAV6.NMV, NAV7.NMV not found: the movies of disc(s) 1, 3, 4, "
              "5, 6, 7 are missing (those scenes stay black) — give every disc's image, e.g. --data CD1.iso … "
              "--data CD7.iso");

    // Every disc but 2 and 5.
    std::vector<fs::path> some;
    // With discs 1, 3, 4, 6 and 7, only the movie finding is left, and it is non-fatal.
    for (int n : {1, 3, 4, 6, 7}) some.push_back(discs().images[n]);
    auto most = vfs::DataSet::open_lang(some, std::nullopt);
    ASSERT_TRUE(most);
    EXPECT_EQ(most->check(),
              (std::vector<vfs::Finding>{{false, "NAV2.NMV, NAV5.NMV not found: the movies of disc(s) 2, 5 are missing "
                                                 "(those scenes stay black) — give every disc's image, e.g. --data "
                                                 "CD1.iso … --data CD7.iso"}}));
    // Pointer arithmetic over the array: images + 1 up to images + 8 takes indexes 1 to 7, every
    // disc.
    std::vector<fs::path> all(discs().images + 1, discs().images + 8);
    auto whole = vfs::DataSet::open_lang(all, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->check().empty());

    // Host folders only: no hint, no movie finding.
    write_file(t / "inst/Karnex.hdb", "x");
    write_file(t / "inst/Karnex.gam", "x");
    write_file(t / "inst/Karnex.exe", "x");
    write_file(t / "inst/KarnexT.dll", "x");
    auto inst = vfs::DataSet::open_lang({t / "inst"}, std::nullopt);
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->check(), (std::vector<vfs::Finding>{{false, "Jrn.ttr (the journal / document fonts (Jrn.ttr, "
                                                                "Hcd.ttr)) not found in the game data"}}));
}

TEST(Check, CabinetHint) {
    struct Case {
        const char* cab;
        std::size_t size;
        bool counts;
    };
    // DATA1.CAB counts in any case when larger than 4096 bytes (4097 counts, 4096 does not). It
    // may sit at the top or up to two folders down, so A/B counts but A/B/C does not. A .TXT in a
    // folder named CAB never counts.
    const Case cases[] = {
        {"DATA1.CAB", 4097, true},         {"A/data1.cab", 5000, true},      {"A/B/Data1.Cab", 5000, true},
        {"DATA1.CAB", 4096, false},        {"A/B/C/DATA1.CAB", 5000, false}, {"CAB/DATA1.TXT", 5000, false},
    };
    for (const auto& k : cases) {
        TempDir t;
        write_file(t / "dvd/NAV1.NMV", "x");
        // The image holds just one movie and the archive, so the first finding is one that carries
        // a hint. Its ending shows which hint has_cab selected.
        write_file(t / "dvd" / k.cab, std::string(k.size, 'c'));
        test::make_image(t / "dvd", t / "dvd.iso", "DVD");
        auto img = iso::Image::open(t / "dvd.iso");
        ASSERT_TRUE(img);
        EXPECT_EQ(vfs::has_cab(**img), k.counts) << k.cab << " " << k.size;
        auto set = vfs::DataSet::open_lang({t / "dvd.iso"}, std::nullopt);
        ASSERT_TRUE(set);
        auto f = set->check();
        ASSERT_FALSE(f.empty());
        EXPECT_TRUE(f[0].message.ends_with(k.counts ? hint_cab : hint_first)) << f[0].message;
    }
}

// --- Opening the game data ------------------------------------------------------

TEST(Open, SevenCdImagesInLayerOrder) {
    // Given last disc first, in both image tools' output and a raw dump: the
    // installer folders come first, then the discs by volume label.
    std::vector<fs::path> paths;
    // The discs are given backwards, with both tools' images and a raw dump for disc 1. The layer
    // order must still come out of the discs themselves, not out of the order given.
    for (int n = 7; n >= 2; --n) paths.push_back(discs().images[n]);
    paths.push_back(discs().raw1);
    // Disc 3 is named a second time. It is not opened again, so the set holds seven images for
    // eight sources.
    paths.push_back(discs().images[3]);  // a second mention opens nothing more
    auto set = vfs::DataSet::open_lang(paths, std::nullopt);
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(set->images.size(), 7u);
    // Disc 1's installer folders MININST and MEDINST come first, then disc 1's top, then discs 2
    // to 7 in label order. The raw dump is described by its real path.
    std::vector<std::string> want = {
        fmt::format("{} [KARNEX_CD1]/MININST", fs::canonical(discs().raw1).string()),
        fmt::format("{} [KARNEX_CD1]/MEDINST", fs::canonical(discs().raw1).string()),
        fmt::format("{} [KARNEX_CD1]/", fs::canonical(discs().raw1).string()),
    };
    for (int n = 2; n <= 7; ++n)
        want.push_back(fmt::format("{} [KARNEX_CD{}]/", fs::canonical(discs().images[n]).string(), n));
    EXPECT_EQ(described(*set), want);
    // "shared.dat" is found although the disc stores SHARED.DAT, so lookups ignore case. MININST
    // answers first because it is the first layer.
    EXPECT_EQ(read(*set, "shared.dat"), test::disc_bytes("CD1", "MININST/SHARED.DAT"));
    EXPECT_EQ(read(*set, "MED.DAT"), test::disc_bytes("CD1", "MEDINST/MED.DAT"));
    EXPECT_EQ(read(*set, "COMMON.DAT"), test::disc_bytes("CD1", "COMMON.DAT"));
    EXPECT_EQ(read(*set, "nav5.nmv"), test::disc_bytes("CD5", "NAV5.NMV"));
    EXPECT_EQ(read(*set, "KV/SCENE6.DAT"), test::disc_bytes("CD6", "KV/SCENE6.DAT"));
    EXPECT_TRUE(set->check().empty());
    // sources keeps the paths exactly as given, the duplicate included. root is the first source,
    // disc 7's image.
    EXPECT_EQ(set->sources, paths);
    EXPECT_EQ(set->root, discs().images[7]);
}

TEST(Open, FolderOfImagesAndCopiedDiscs) {
    // The folder holding the seven images opens all of them. "Shared.Dat" shows once more that the
    // case of a name does not matter.
    auto images = vfs::DataSet::open_lang({discs().images[1].parent_path()}, std::nullopt);
    ASSERT_TRUE(images) << images.error().message;
    EXPECT_EQ(images->images.size(), 7u);
    EXPECT_EQ(read(*images, "Shared.Dat"), test::disc_bytes("CD1", "MININST/SHARED.DAT"));

    // The copied discs side by side: every disc's folder is a layer, the
    // installer folders first, the rest by name.
    auto copies = vfs::DataSet::open_lang({discs().copies}, std::nullopt);
    ASSERT_TRUE(copies) << copies.error().message;
    // Disc 1's two installer folders lead, then CD1 to CD7 in name order. Each layer is described
    // by its real path.
    std::vector<std::string> want = {real(discs().cds[1] / "MININST"), real(discs().cds[1] / "MEDINST")};
    for (int n = 1; n <= 7; ++n) want.push_back(real(discs().cds[n]));
    EXPECT_EQ(described(*copies), want);
    EXPECT_EQ(read(*copies, "COMMON.DAT"), test::disc_bytes("CD1", "COMMON.DAT"));
    EXPECT_EQ(read(*copies, "MED.DAT"), test::disc_bytes("CD1", "MEDINST/MED.DAT"));
    EXPECT_TRUE(copies->skipped.empty());
    EXPECT_TRUE(copies->check().empty());

    // A folder with images and a copied disc beside them: only the images count.
    TempDir t;
    fs::copy(discs().images[2], t / "CD2.iso");
    fs::copy(discs().cds[1], t / "CD1", fs::copy_options::recursive);
    // A copied disc beside an image is ignored: only CD2.iso becomes a layer.
    auto mixed = vfs::DataSet::open_lang({t.path()}, std::nullopt);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(described(*mixed), std::vector<std::string>{real(t / "CD2.iso") + " [KARNEX_CD2]/"});

    // Images one folder down are found when nothing lies at the top; two down are not.
    TempDir u;
    fs::create_directories(u / "images/deeper");
    fs::copy(discs().images[4], u / "images/CD4.iso");
    fs::copy(discs().images[5], u / "images/deeper/CD5.iso");
    // Images are searched one folder down only because the top has none. CD5, two folders down,
    // stays unseen.
    auto down = vfs::DataSet::open_lang({u.path()}, std::nullopt);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->images.size(), 1u);
    EXPECT_EQ(down->images[0]->label, "KARNEX_CD4");

    // The demo's layout: an installed game without its database beside a
    // folder of disc images. The images one folder down are taken as well,
    // since the game folders lack the database; with it they are not.
    TempDir v;
    write_file(v / "InstalledGame/Karnex.gam", "state");
    write_file(v / "InstalledGame/COMMON.DAT", "installed common");
    fs::create_directories(v / "discs");
    fs::copy(discs().images[1], v / "discs/CD1.iso");
    // The installed folder lacks Karnex.hdb, so discs/CD1.iso is taken as well and supplies the
    // database.
    auto beside = vfs::DataSet::open_lang({v.path()}, std::nullopt);
    ASSERT_TRUE(beside) << beside.error().text();
    ASSERT_EQ(beside->images.size(), 1u);
    EXPECT_EQ(beside->images[0]->label, "KARNEX_CD1");
    EXPECT_TRUE(beside->file(vfs::database_file));
    // The installed COMMON.DAT wins over the one on the image, so the installed folder's layer
    // comes first.
    EXPECT_EQ(read(*beside, "common.dat"), "installed common");
    write_file(v / "InstalledGame/Karnex.hdb", "installed db");
    auto own = vfs::DataSet::open_lang({v.path()}, std::nullopt);
    ASSERT_TRUE(own);
    // Once the installed folder holds the database, the images one folder down are no longer
    // looked for.
    EXPECT_TRUE(own->images.empty());
}

// Folders given beside images: the folders are listed and looked through at
// the same time, and every image given or found in them is opened with the
// others at once; the images, the layers and the start-up lines still come
// in the order of the sources, whatever finishes first.
TEST(Open, FoldersAndImagesOpenedSideBySideKeepTheirOrder) {
    TempDir t;
    // A folder of discs, one of them with no extension, among many files
    // that are not images (enough to be looked through side by side).
    fs::create_directories(t / "discs");
    fs::create_directories(t / "raw");
    fs::copy(discs().images[3], t / "discs/CD3.iso");
    fs::copy(discs().images[5], t / "discs/disc5");
    // Six hundred text files, 100 to 699 bytes long, so the folder is big enough to be scanned in
    // parallel with the other sources.
    for (int i = 0; i < 600; ++i) write_file(t / fmt::format("discs/note{:03}.txt", i), std::string(100 + i, 'n'));
    fs::copy(discs().raw1, t / "raw/CD1");
    // Copied discs, a folder of images, a plain image and a folder holding a raw dump, mixed in
    // one list. Each kind takes its own path through opening.
    const std::vector<fs::path> paths = {discs().cds[7], t / "discs", discs().images[4], discs().cds[6],
                                         t / "raw", discs().cds[2]};
    const std::string cd1 = real(t / "raw/CD1"), cd3 = real(t / "discs/CD3.iso"), cd4 = real(discs().images[4]),
                      cd5 = real(t / "discs/disc5");
    // One line per image, in source order. t/discs comes second and gives CD3 before disc5, a file
    // with no extension that is found all the same. CD4 comes third as given, and the raw dump
    // from t/raw comes last.
    const std::vector<std::string> images = {"disc image " + cd3 + " — volume KARNEX_CD3 (Joliet)",
                                             "disc image " + cd5 + " — volume KARNEX_CD5 (Joliet)",
                                             "disc image " + cd4 + " — volume KARNEX_CD4 (Joliet)",
                                             "disc image " + cd1 + " — volume KARNEX_CD1 (Joliet)"};
    // Copied discs given as they are count as installed folders and come
    // first, as given; then the discs' installer folders and the discs.
    const std::vector<std::string> layers = {
        real(discs().cds[7]),          real(discs().cds[6]),          real(discs().cds[2]),
        cd1 + " [KARNEX_CD1]/MININST", cd1 + " [KARNEX_CD1]/MEDINST", cd1 + " [KARNEX_CD1]/",
        cd3 + " [KARNEX_CD3]/",        cd4 + " [KARNEX_CD4]/",        cd5 + " [KARNEX_CD5]/",
    };
    // Three rounds, because the order must not depend on which parallel scan finishes first. One
    // lucky run would prove little.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto set = vfs::DataSet::open_lang(paths, std::nullopt);
        ASSERT_TRUE(set) << set.error().message;
        EXPECT_EQ(described(*set), layers);
        std::vector<std::string> log;
        // announce writes the image lines first and then one "game files from" line per layer.
        // More lines may follow, hence ASSERT_GE and not an exact count.
        vfs::announce(*set, {}, [&](std::string_view l) { log.emplace_back(l); });
        ASSERT_GE(log.size(), images.size() + layers.size());
        EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4), images);
        for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(log[4 + i], "  game files from " + layers[i]);
        EXPECT_EQ(read(*set, "nav5.nmv"), test::disc_bytes("CD5", "NAV5.NMV"));
    }
}

TEST(Open, InstalledFolderComesFirst) {
    TempDir t;
    write_file(t / "Karnex/Karnex.hdb", "installed db");
    write_file(t / "Karnex/COMMON.DAT", "installed common");
    // The canonical path is used so data_root's result can be compared exactly.
    const fs::path inst = fs::canonical(t / "Karnex");
    // A single installed folder needs no virtual file system. data_root returns it unchanged, logs
    // nothing, and find reports nothing mounted there.
    EXPECT_FALSE(vfs::needs_vfs({inst}));
    std::vector<std::string> log;
    auto same = vfs::data_root({inst}, [&](std::string_view l) { log.emplace_back(l); });
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, inst);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(vfs::find(inst));

    EXPECT_TRUE(vfs::needs_vfs({inst, discs().images[1]}));
    // The installed folder is given second, yet it becomes the first layer. Its database and
    // COMMON.DAT win over the disc's, while Karnex.gam, which it lacks, still comes from disc 1's
    // MININST.
    auto set = vfs::DataSet::open_lang({discs().images[1], inst}, std::nullopt);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->layers.front().describe(), inst.string());
    EXPECT_EQ(read(*set, "karnex.hdb"), "installed db");
    EXPECT_EQ(read(*set, "common.dat"), "installed common");
    EXPECT_EQ(read(*set, "Karnex.gam"), test::disc_bytes("CD1", "MININST/Karnex.gam"));
}

TEST(Open, LanguagesOfADvd) {
    const fs::path image = fs::canonical(discs().dvd_image);
    // An empty code means no language is asked, because *lang tests the first character. Both that
    // and the unknown "ru" fall back to ENGLISH, and the other language's folder is listed in
    // skipped.
    for (auto [lang, used, left] : {std::tuple{"fr", "FRENCH", "ENGLISH"}, std::tuple{"", "ENGLISH", "FRENCH"},
                                    std::tuple{"ru", "ENGLISH", "FRENCH"}}) {
        auto set = vfs::DataSet::open_lang({discs().dvd_image}, *lang ? vfs::Lang(lang) : std::nullopt);
        ASSERT_TRUE(set) << set.error().message;
        EXPECT_EQ(described(*set), std::vector<std::string>{fmt::format("{} [KARNEX_DVD]/{}", image.string(), used)});
        EXPECT_EQ(set->skipped, std::vector<std::string>{fmt::format("{} [KARNEX_DVD]/{}", image.string(), left)});
        EXPECT_EQ(read(*set, "Karnex.hdb"), test::disc_bytes(std::string("DVD/") + used, std::string(used) + "/Karnex.hdb"));
    }
    // The same DVD copied to a folder.
    auto folder = vfs::DataSet::open_lang({discs().dvd}, "french");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->skipped, std::vector<std::string>{real(discs().dvd) + "/ENGLISH"});
    EXPECT_EQ(read(*folder, "NAV3.NMV"), test::disc_bytes("DVD/FRENCH", "FRENCH/NAV3.NMV"));
}

TEST(Open, InstallerOnlyDisc) {
    TempDir t;
    write_file(t / "cd/NAV1.NMV", "nav");
    write_file(t / "cd/SETUP.EXE", test::game_setup_program());
    test::make_image(t / "cd", t / "cd.iso", "SETUP_CD");
    auto set = vfs::DataSet::open_lang({t / "cd.iso"}, std::nullopt);
    ASSERT_TRUE(set) << set.error().message;
    // The installer's entries sort with the installer folders, ahead of the disc's top.
    EXPECT_EQ(described(*set), (std::vector<std::string>{
                                   real(t / "cd.iso") + " [SETUP_CD]/SETUP.EXE (inside the installer)",
                                   real(t / "cd.iso") + " [SETUP_CD]/"}));
    EXPECT_EQ(read(*set, "KARNEX.HDB"), test::disc_bytes("SETUP", "Karnex.hdb"));
    EXPECT_EQ(read(*set, "license.txt"), test::setup_license_text());
    // Only the members chosen from the archive are served, so this name is not found in the set.
    EXPECT_FALSE(set->file("Tools/Other.dat"));

    // The same as a copied disc (which looks installed), and as an installed
    // game lacking its database.
    auto copied = vfs::DataSet::open_lang({t / "cd"}, std::nullopt);
    ASSERT_TRUE(copied);
    EXPECT_EQ(described(*copied), (std::vector<std::string>{real(t / "cd"),
                                                            real(t / "cd/SETUP.EXE") + " (inside the installer)"}));
    EXPECT_EQ(read(*copied, "Karnex.gam"), test::disc_bytes("SETUP", "Karnex.gam"));
    write_file(t / "inst/Karnex.exe", "exe");
    write_file(t / "inst/SETUP.EXE", test::game_setup_program());
    auto inst = vfs::DataSet::open_lang({t / "inst"}, std::nullopt);
    ASSERT_TRUE(inst);
    EXPECT_EQ(described(*inst), (std::vector<std::string>{real(t / "inst"),
                                                          real(t / "inst/SETUP.EXE") + " (inside the installer)"}));
    EXPECT_EQ(read(*inst, "Karnex.hdb"), test::disc_bytes("SETUP", "Karnex.hdb"));

    // A root that holds the database is not searched for archives.
    write_file(t / "both/Karnex.hdb", "plain");
    write_file(t / "both/MININST/Karnex.gam", "x");
    write_file(t / "both/SETUP.EXE", test::game_setup_program());
    auto both = vfs::DataSet::open_lang({t / "both"}, std::nullopt);
    ASSERT_TRUE(both);
    EXPECT_EQ(both->layers.size(), 2u);
}

TEST(Open, RootsBehindLinksAndRelativePaths) {
    TempDir t;
    fs::create_directories(t / "set");
    fs::create_directory_symlink(discs().cds[1], t / "set/Disc1");
    fs::create_directory_symlink(discs().cds[2], t / "set/Disc2");
    auto set = vfs::DataSet::open_lang({t / "set"}, std::nullopt);
    ASSERT_TRUE(set) << set.error().message;
    // The layers serve the real folders; the walk's paths order them.
    EXPECT_EQ(described(*set), (std::vector<std::string>{real(discs().cds[1] / "MININST"),
                                                         real(discs().cds[1] / "MEDINST"), real(discs().cds[1]),
                                                         real(discs().cds[2])}));
    EXPECT_EQ(read(*set, "Karnex.hdb"), test::disc_bytes("CD1", "MININST/Karnex.hdb"));
    EXPECT_EQ(read(*set, "nav2.nmv"), test::disc_bytes("CD2", "NAV2.NMV"));

    // A root is the absolute path as given, "." parts and trailing separators dropped.
    const fs::path cwd = fs::current_path();
    // The working folder is restored before any ASSERT, since a failing ASSERT returns early and
    // would leave later tests in the wrong folder.
    fs::current_path(t.path());
    auto rel = vfs::DataSet::open_lang({"./set/"}, std::nullopt);
    fs::current_path(cwd);
    ASSERT_TRUE(rel);
    // The current folder is known by its real path only.
    EXPECT_EQ(rel->root.string(), real(t / "set"));
    EXPECT_EQ(rel->sources, std::vector<fs::path>{"./set/"});
}

TEST(Open, Messages) {
    TempDir t;
    struct Case {
        std::vector<fs::path> paths;
        std::string message;
    };
    // The setups behind the cases: a folder with only a text file, a 40000-byte junk file named
    // .iso, a valid image with no game files, a pipe named CD1.iso inside a folder and one given
    // directly, and a foreign file.
    write_file(t / "empty/readme.txt", "x");
    write_file(t / "junk/a.iso", std::string(40000, 'x'));
    write_file(t / "plain/readme.txt", "x");
    test::make_image(t / "plain", t / "plain.iso", "PLAIN_DISC");
    fs::create_directories(t / "fifo");
    ASSERT_EQ(::mkfifo((t / "fifo/CD1.iso").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((t / "pipe.iso").c_str(), 0600), 0);
    write_file(t / "foreign.iso", std::string(40000, 'x'));
    // Paths that do not exist and junk images are reported as given. The rest are reported by
    // their real paths. A pipe is treated like an empty folder. A good image given with a missing
    // path does not hide the missing one.
    const Case cases[] = {
        {{}, "no data source"},
        {{""}, ": cannot make an empty path absolute"},
        {{t / "missing"}, (t / "missing").string() + ": " + test::os_text(ENOENT)},
        {{discs().images[1], t / "missing"}, (t / "missing").string() + ": " + test::os_text(ENOENT)},
        {{t / "empty"}, real(t / "empty") +
                            ": no game files (Karnex.hdb) and no disc images (.iso / .mdf / .bin / .img) here or in "
                            "its sub-folders"},
        {{t / "junk"}, (t / "junk").string() + ": no game files found"},
        {{t / "fifo"}, real(t / "fifo") +
                           ": no game files (Karnex.hdb) and no disc images (.iso / .mdf / .bin / .img) here or in "
                           "its sub-folders"},
        {{t / "pipe.iso"}, real(t / "pipe.iso") +
                               ": no game files (Karnex.hdb) and no disc images (.iso / .mdf / .bin / .img) here or "
                               "in its sub-folders"},
        {{t / "plain.iso"}, real(t / "plain.iso") + " (volume PLAIN_DISC): no game files on this disc image"},
        {{t / "foreign.iso"}, real(t / "foreign.iso") + ": not an ISO 9660 image"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(open_error(k.paths), std::vector<std::string>{k.message}) << k.message;
}

TEST(Open, DataRootLogsMountsAndFailsOnFatalFindings) {
    TempDir t;
    fs::copy(discs().images[2], t / "CD2.iso");
    fs::copy(discs().dvd_image, t / "DVD.iso");
    std::vector<std::string> log;
    auto logger = [&](std::string_view l) { log.emplace_back(l); };
    // data_root mounts the set, then fails on its fatal findings. The message joins them with ";
    // ", each with its disc hint.
    auto r = vfs::data_root({t / "CD2.iso"}, logger);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              std::string("Karnex.hdb (the game database) not found in the game data") + hint_first +
                  "; Karnex.gam (the initial game state (New Game)) not found in the game data" + hint_first);
    const std::string cd2 = real(t / "CD2.iso");
    // Six lines: the image, its one layer, then the findings as warnings, starting with the exe's
    // tables.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "disc image " + cd2 + " — volume KARNEX_CD2 (Joliet)");
    EXPECT_EQ(log[1], "  game files from " + cd2 + " [KARNEX_CD2]/");
    EXPECT_TRUE(log[2].starts_with("warning: Karnex.exe (the exe's tables"));
    // Mounted all the same.
    auto nav = io::read(t / "CD2.iso/nav2.nmv");
    ASSERT_TRUE(nav);
    EXPECT_EQ(str(*nav), test::disc_bytes("CD2", "NAV2.NMV"));

    log.clear();
    // With "fr", data_root_lang returns the image path itself. The log ends with the left-out
    // ENGLISH folder and its reason.
    auto dvd = vfs::data_root_lang({t / "DVD.iso"}, "fr", logger);
    ASSERT_TRUE(dvd) << dvd.error().message;
    EXPECT_EQ(*dvd, t / "DVD.iso");
    const std::string d = real(t / "DVD.iso");
    EXPECT_EQ(log, (std::vector<std::string>{"disc image " + d + " — volume KARNEX_DVD (Joliet)",
                                             "  game files from " + d + " [KARNEX_DVD]/FRENCH",
                                             "  left out " + d +
                                                 " [KARNEX_DVD]/ENGLISH (another language's folder on the disc)"}));
    auto hdb = io::read(t / "DVD.iso/KARNEX.HDB");
    ASSERT_TRUE(hdb);
    EXPECT_EQ(str(*hdb), test::disc_bytes("DVD/FRENCH", "FRENCH/Karnex.hdb"));
}

// --- Language data sets -------------------------------------------------------------

TEST(Lang, NamesAndSources) {
    // family_lang looks at the last part of the path, with either slash or backslash as separator.
    // Spanish is unknown. a/german/MININST ends in MININST and gives no code, because it is not
    // folded back the way family does.
    for (auto [text, code] : {std::pair{"/x/DVD.iso [L]/FRENCH", "fr"}, std::pair{"C:\\a\\Deutsch", "de"},
                              std::pair{"ENGLISH", "en"}, std::pair{"x/FRAN\u00c7AIS", "fr"}, std::pair{"Spanish", ""},
                              std::pair{"a/german/MININST", ""}})
        EXPECT_EQ(lang::family_lang(text).value_or(""), code) << text;

    // With no sources, the language name alone. Two sources give the first file's name and "+1",
    // seven give "+6". One source with a language gives "file, LANG". A trailing separator is
    // dropped, and an empty language counts as none.
    EXPECT_EQ(lang::source_name({}, "FRENCH"), "FRENCH");
    EXPECT_EQ(lang::source_name({"a.iso", "b.iso"}, std::nullopt), "a.iso +1");
    EXPECT_EQ(lang::source_name({"/g/DVD.iso"}, "FRENCH"), "DVD.iso, FRENCH");
    EXPECT_EQ(lang::source_name({"/games/Karnex/"}, ""), "Karnex");
    std::vector<fs::path> seven;
    for (int n = 1; n <= 7; ++n) seven.push_back(fmt::format("CD{}.iso", n));
    EXPECT_EQ(lang::source_name(seven, std::nullopt), "CD1.iso +6");
    EXPECT_EQ(lang::source_name({"."}, std::nullopt), fs::current_path().filename().string());

    // A path with nothing mounted on it is its own only source.
    EXPECT_EQ(lang::sources_of("/not/mounted"), std::vector<fs::path>{"/not/mounted"});
    {
        zq::test::ScopedEnv env("ZQ_TEST_SOURCES", "/a::/b:");
        // The variable is split at ':' and empty parts are dropped, so "/a::/b:" gives /a and /b.
        // An unset variable gives an empty list.
        EXPECT_EQ(lang::env_sources("ZQ_TEST_SOURCES"), (std::vector<fs::path>{"/a", "/b"}));
    }
    zq::test::ScopedEnv unset("ZQ_TEST_SOURCES", nullptr);
    EXPECT_TRUE(lang::env_sources("ZQ_TEST_SOURCES").empty());
}

TEST(Lang, SetsOfADvd) {
    TempDir t;
    fs::copy(discs().dvd_image, t / "DVD.iso");
    auto main_root = vfs::data_root({t / "DVD.iso"}, [](std::string_view) {});
    ASSERT_TRUE(main_root);
    // find reports the set mounted at this root. With no language asked, English is used and
    // French is its one skipped language.
    auto found = vfs::find(*main_root);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first->skipped_langs(), std::vector<std::string>{"fr"});

    std::vector<std::string> log;
    // Each skipped language is mounted at <root>/<code>.lang and named by source_name. Nothing is
    // logged when it mounts.
    auto sets = lang::lang_sets(*main_root, std::nullopt, [&](std::string_view l) { log.emplace_back(l); });
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].root, t / "DVD.iso/fr.lang");
    EXPECT_EQ(sets[0].name, "DVD.iso, FRENCH");
    EXPECT_TRUE(log.empty());
    auto fr = io::read(t / "DVD.iso/fr.lang/karnex.hdb");
    ASSERT_TRUE(fr);
    EXPECT_EQ(str(*fr), test::disc_bytes("DVD/FRENCH", "FRENCH/Karnex.hdb"));
    auto en = io::read(t / "DVD.iso/karnex.hdb");
    ASSERT_TRUE(en);
    EXPECT_EQ(str(*en), test::disc_bytes("DVD/ENGLISH", "ENGLISH/Karnex.hdb"));

    // An English data set given besides: its pair first, then its discs'
    // other languages; the main discs' French set is the same root, listed once.
    auto en_root = vfs::data_root({t / "DVD.iso"}, [](std::string_view) {});
    ASSERT_TRUE(en_root);
    sets = lang::lang_sets(*main_root, *en_root, [&](std::string_view l) { log.emplace_back(l); });
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].root, t / "DVD.iso");
    EXPECT_EQ(sets[0].name, "DVD.iso");
    EXPECT_EQ(sets[1].name, "DVD.iso, FRENCH");

    // No language folders on a CD set: nothing to add.
    auto cd = vfs::data_root({discs().images[1].parent_path()}, [](std::string_view) {});
    ASSERT_TRUE(cd);
    EXPECT_TRUE(lang::lang_sets(*cd, std::nullopt, [&](std::string_view l) { log.emplace_back(l); }).empty());
    // A CD set has no language folders, so asking for French there is refused with a message
    // naming the code.
    auto none = lang::mount_lang({discs().images[1].parent_path()}, "fr");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "fr: not a language folder of these discs");
}

TEST(Lang, OnlyTheAskedLanguageIsMounted) {
    TempDir t;
    write_file(t / "dvd/ENGLISH/Karnex.hdb", "en");
    write_file(t / "dvd/SPANISH/Karnex.hdb", "es");
    write_file(t / "dvd/Deutsch/Karnex.hdb", "de");
    auto set = vfs::DataSet::open_lang({t / "dvd"}, std::nullopt);
    ASSERT_TRUE(set);
    // SPANISH has no known code and is not listed. English is kept as the fallback, so Deutsch is
    // the only skipped language.
    EXPECT_EQ(set->skipped_langs(), std::vector<std::string>{"de"});
    // No French folder: the English one would be kept, which is no French data set.
    auto fr = lang::mount_lang({t / "dvd"}, "fr");
    ASSERT_FALSE(fr);
    EXPECT_EQ(fr.error().message, "fr: not a language folder of these discs");
    auto de = lang::mount_lang({t / "dvd"}, "de");
    ASSERT_TRUE(de) << de.error().message;
    EXPECT_EQ(*de, t / "dvd/de.lang");
    auto bytes = io::read(t / "dvd/de.lang/KARNEX.HDB");
    ASSERT_TRUE(bytes);
    EXPECT_EQ(str(*bytes), "de");

    // A failing language is logged and left out.
    auto main_root = vfs::data_root({t / "dvd"}, [](std::string_view) {});
    // Without Karnex.gam, data_root fails but leaves the mount in place. mount_skipped_all works
    // from that mount.
    ASSERT_FALSE(main_root);  // no Karnex.gam: mounted all the same
    std::vector<std::string> log;
    auto mounted = lang::mount_skipped_all(t / "dvd", [&](std::string_view l) { log.emplace_back(l); });
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(mounted[0].folder, "Deutsch");
    EXPECT_EQ(mounted[0].code, "de");
    // On a language folder itself there are no skipped languages, so nothing is mounted.
    EXPECT_TRUE(lang::mount_skipped_all(t / "dvd/ENGLISH", [](std::string_view) {}).empty());
}

TEST(Open, ImagesHeldByADataSetAreNotReadAgain) {
    TempDir t;
    fs::copy(discs().dvd_image, t / "DVD.iso");
    auto first = vfs::DataSet::open_lang({t / "DVD.iso"}, std::nullopt);
    ASSERT_TRUE(first);
    auto french = vfs::DataSet::open_lang({t / "DVD.iso"}, "fr");
    ASSERT_TRUE(french);
    // Both sets share one opened image as long as either of them holds it.
    EXPECT_EQ(first->images[0], french->images[0]);
    // Once nothing holds it, or when the file has changed, the image is read anew.
    first->images.clear();
    first->layers.clear();
    french->images.clear();
    french->layers.clear();
    auto again = vfs::DataSet::open_lang({t / "DVD.iso"}, std::nullopt);
    ASSERT_TRUE(again);
    // Overwriting the file with disc 1's image changes it. The next open must read the image anew,
    // which the new label shows, and not reuse the one "again" still holds.
    fs::copy(discs().images[1], t / "DVD.iso", fs::copy_options::overwrite_existing);
    auto changed = vfs::DataSet::open_lang({t / "DVD.iso"}, std::nullopt);
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_NE(changed->images[0], again->images[0]);
    EXPECT_EQ(changed->images[0]->label, "KARNEX_CD1");
}

TEST(Open, DataRootLogged) {
    TempDir t;
    fs::copy(discs().images[2], t / "CD2.iso");
    const std::string cd2 = real(t / "CD2.iso");
    // Each line carries the label; the failure comes back for the program to
    // report (zq-prep then ends with status 2, see its end-to-end test).
    ::testing::internal::CaptureStderr();
    auto failed = vfs::data_root_logged("zq-prep: --en-subs", {t / "CD2.iso"});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("zq-prep: --en-subs: disc image " + cd2 + " — volume KARNEX_CD2 (Joliet)\n")) << log;
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().text().starts_with("Karnex.hdb (the game database) not found in the game data"))
        << failed.error().text();
    // A set with no fatal finding returns the image path exactly as given.
    auto root = vfs::data_root_logged("zq-prep: --en-subs", {discs().dvd_image});
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(*root, discs().dvd_image);
}
