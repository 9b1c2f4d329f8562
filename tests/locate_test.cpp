// The game data search: the candidates and their order, judging without
// mounting, the scan next to the program with its ranking and notes, the
// folder and image tests, and remembering the choice in the settings file.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/os_text.hpp"
#include "support/pe_file.hpp"
#include "support/tmpdir.hpp"
#include "zq/front/settings/settings.hpp"
#include "zq/locate/locate.hpp"
#include "zq/vfs/vfs.hpp"

using namespace zq;
using namespace zq::test;
namespace fs = std::filesystem;
using locate::Found;
using locate::Kind;

namespace {

// Candidates that open are mounted; the game data file access must be the
// process's before anything reads through it.
class InstallVfs : public ::testing::Environment {
public:
    // Runs once before any test in the program, so every mount that a candidate makes goes through
    // the game data file access that the process has installed.
    void SetUp() override { ASSERT_TRUE(vfs::install()); }
};
// The pointer is kept only so that the registration runs during static initialisation; gtest owns
// the environment once it is added.
const auto* const install_vfs = ::testing::AddGlobalTestEnvironment(new InstallVfs);

// Gathers each note that the locate code reports, in order, so a test can compare the exact
// sequence of lines.
struct Notes {
    std::vector<std::string> lines;
    // The callback captures this, so the Notes object has to outlive every call made through the
    // returned function.
    locate::Note fn() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
};

// Resolves symlinks and dot components the way the settings line and the disc notes show paths. It
// throws if the path does not exist.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

// A copy of the CD images in folder.
void copy_cds(const fs::path& folder) {
    // The folder is made first because copy_file needs the target folder to exist; with default
    // options it also throws if an image is already there.
    fs::create_directories(folder);
    for (const auto& img : cd_images()) fs::copy_file(img, folder / img.filename());
}

// The game executable of the EN DVD Edition and of the two other builds,
// made to match each build's size, time stamp and hash.
std::string en_dvd_exe() { return pe_file(3379200, 0x378cfe55, 0x7752e441ea656257); }
std::string ru_exe() { return pe_file(3360768, 0x356109e8, 0xed9a5dbb96ba0e25); }

}  // namespace

// host_path_less compares component by component and byte by byte, unsigned. Take "/g/b/c" against
// "/g/b-c": the second components are "b" and "b-c", and a prefix sorts first. A plain string
// compare would put "/g/b-c" first, because '-' (0x2D) is below '/' (0x2F).
TEST(Locate, HostPathOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"/g/b/c", "/g/b-c", true},  // component by component: "b" before "b-c"
        {"/g/b-c", "/g/b/c", false},
        {"/g/B", "/g/a", true},      // bytes: upper case first
        {"/g/a", "/g/\xc3\xa4", true},
        {"/g/\xff", "/g/z", false},  // bytes compare unsigned
        {"/g", "/g/a", true},
        {"/g/a", "/g/a", false},
    };
    // Streaming both paths makes a failed case name the pair it was checking.
    for (const auto& c : cases) EXPECT_EQ(locate::host_path_less(c.a, c.b), c.less) << c.a << " " << c.b;
}

// The program's folder comes first, then the current folder. The current folder is dropped when it
// is HOME, a file system root or the program's folder again, and an absent value simply
// contributes nothing.
TEST(Locate, DirsToScan) {
    using O = std::optional<fs::path>;
    struct Case {
        O exe, cwd, home;
        std::vector<fs::path> dirs;
    };
    const Case cases[] = {
        {"/app", "/work", "/home/p", {"/app", "/work"}},
        {"/app", "/home/p", "/home/p", {"/app"}},  // started from HOME
        {"/app", "/", "/home/p", {"/app"}},        // a file system root
        {"/app", "/app", "/home/p", {"/app"}},
        {std::nullopt, "/work", std::nullopt, {"/work"}},
        {"/app", std::nullopt, "/home/p", {"/app"}},
    };
    for (const auto& c : cases) EXPECT_EQ(locate::dirs_to_scan(c.exe, c.cwd, c.home), c.dirs);
}

// Image names are judged by their last extension in any letter case. A bare ".iso" has no stem,
// and "x.iso.txt" ends in ".txt", so neither counts.
TEST(Locate, NamesAndFolders) {
    struct Case {
        const char* name;
        bool image;
    };
    const Case cases[] = {{"CD1.ISO", true}, {"a.Mdf", true}, {"x.bin", true}, {"x.img", true},
                          {".iso", false},   {"x.iso.txt", false}, {"iso", false}, {"x.\xff", false}};
    for (const auto& c : cases) EXPECT_EQ(locate::is_image_name(c.name), c.image) << c.name;

    TempDir t;
    // is_install_dir matches the database name in any case. It needs a file rather than a folder
    // of that name, and it follows a symlink to the file.
    write_file(t / "upper/KARNEX.HDB", "db");
    fs::create_directories(t / "folder/karnex.hdb");
    write_file(t / "elsewhere/db", "db");
    fs::create_directories(t / "linked");
    fs::create_symlink(t / "elsewhere/db", t / "linked/Karnex.Hdb");
    EXPECT_TRUE(locate::is_install_dir(t / "upper"));
    EXPECT_FALSE(locate::is_install_dir(t / "folder"));
    EXPECT_TRUE(locate::is_install_dir(t / "linked"));
    EXPECT_FALSE(locate::is_install_dir(t / "missing"));
    EXPECT_FALSE(locate::has_file(t / "upper", "KARNEX.HDB"));  // the name asked for is lower case

    // show joins paths with ", " and replaces a byte that is not valid UTF-8 instead of dropping
    // it.
    EXPECT_EQ(locate::show(std::vector<fs::path>{"/a", "/b\xff"}), "/a, /b\xef\xbf\xbd");
    // Empty entries between, before or after the ':' separators are dropped, so an empty string
    // gives an empty list.
    EXPECT_EQ(locate::split_list("/a::/b:"), (std::vector<fs::path>{"/a", "/b"}));
    EXPECT_EQ(locate::split_list(""), std::vector<fs::path>{});
}

// absolute keeps size and order. It canonicalises a path that exists, following the link and "..",
// returns a missing path unchanged and keeps an empty path empty.
TEST(Locate, Absolute) {
    TempDir t;
    write_file(t / "real/x", "x");
    fs::create_directory_symlink(t / "real", t / "link");
    std::vector<fs::path> in{t / "link/../link/x", t / "missing/y", ""};
    auto out = locate::absolute(in);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], fs::canonical(t / "real/x"));
    EXPECT_EQ(out[1], t / "missing/y");
    EXPECT_EQ(out[2], fs::path());
}

// Precedence runs data, then env, then given, then dev together with remembered. Given paths join
// data and are listed after it. Env silences given with a note. The dev folder counts only when it
// holds the database, and remembered paths are offered only when all of them still exist.
TEST(Locate, CandidatesInTheirOrder) {
    TempDir t;
    write_file(t / "dev/karnex.hdb", "db");
    write_file(t / "kept/x", "x");
    struct Case {
        locate::Search search;
        std::vector<std::pair<Kind, std::vector<fs::path>>> found;
        std::vector<std::string> notes;
    };
    // Builds a Search from the five lists; every other member keeps its default, so beside is
    // empty and no scan happens.
    auto s = [&](std::vector<fs::path> data, std::vector<fs::path> env, std::vector<fs::path> given,
                 std::vector<fs::path> remembered, fs::path dev) {
        locate::Search x;
        x.data = data;
        x.env = env;
        x.given = given;
        x.remembered = remembered;
        x.dev = dev;
        return x;
    };
    // dev holds karnex.hdb so it qualifies, kept exists, gone and nodev are never created.
    const fs::path dev = t / "dev", kept = t / "kept", gone = t / "gone";
    const Case cases[] = {
        {s({"/A"}, {"/E"}, {"/B"}, {kept}, dev), {{Kind::data, {"/A", "/B"}}}, {}},
        {s({}, {"/E"}, {"/B", "/C"}, {kept}, dev),
         {{Kind::env, {"/E"}}},
         {"ZQ_DATA is set: the paths given (/B, /C) are not used"}},
        {s({}, {}, {"/B"}, {kept}, dev), {{Kind::given, {"/B"}}}, {}},
        {s({}, {}, {}, {kept}, dev), {{Kind::dev, {dev}}, {Kind::remembered, {kept}}}, {}},
        {s({}, {}, {}, {kept, gone}, t / "nodev"),
         {},
         {fmt::format("the remembered game data {}, {} is gone", kept.string(), gone.string())}},
        {s({}, {}, {}, {}, t / "nodev"), {}, {}},
    };
    for (const auto& c : cases) {
        Notes notes;
        auto found = c.search.candidates(notes.fn());
        ASSERT_EQ(found.size(), c.found.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].kind, c.found[i].first);
            EXPECT_EQ(found[i].paths, c.found[i].second);
            // Each candidate's display text is show() of its own paths, whatever its kind.
            EXPECT_EQ(found[i].text, locate::show(found[i].paths));
        }
        EXPECT_EQ(notes.lines, c.notes);
    }
}

// An explicitly given place that fails is final. The error comes back even though beside holds a
// complete install, and the scan never runs.
TEST(Locate, UserPathsThatFailEndTheSearch) {
    TempDir t;
    write_installed(t / "beside/Karnex");
    locate::Search s;
    s.data = {t / "missing"};
    s.beside = {t / "beside"};
    Notes notes;
    auto r = s.resolve(notes.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (t / "missing").string() + ": not found");
    EXPECT_TRUE(notes.lines.empty());  // no scan

    // With data cleared the given list is used; notes still holds nothing, so it is reused.
    s.data.clear();
    write_file(t / "nogam/Karnex.hdb", "db");
    s.given = {t / "nogam"};
    r = s.resolve(notes.fn());
    ASSERT_FALSE(r);
    // Here the database is present, so the error names the missing initial game state instead.
    EXPECT_EQ(r.error().text(), (t / "nogam").string() + ": no game data here (Karnex.gam not found)");
}

// A remembered place that fails is not final: it is noted with its reason and the search goes on
// to the scan next to the program.
TEST(Locate, RememberedPlaceWithoutTheGameStateThenTheScan) {
    TempDir t;
    write_file(t / "old/Karnex.hdb", "db");
    write_installed(t / "beside/Karnex");
    locate::Search s;
    s.remembered = {t / "old"};
    s.beside = {t / "beside"};
    // A dev folder that does not exist keeps a dev candidate from being tried before the scan.
    s.dev = t / "nodev";
    Notes notes;
    auto r = s.resolve(notes.fn());
    // The result has two layers, an error or an optional find; the message prints whichever
    // explains a failure.
    ASSERT_TRUE(r && *r) << (r ? "nothing found" : r.error().text());
    EXPECT_EQ((*r)->found.kind, Kind::beside);
    EXPECT_EQ((*r)->root, t / "beside/Karnex");
    EXPECT_EQ((*r)->found.text, "complete, an installed game");
    EXPECT_EQ(notes.lines,
              (std::vector<std::string>{
                  fmt::format("{} (remembered from the last run): {}: no game data here (Karnex.gam not found)",
                              (t / "old").string(), (t / "old").string()),
                  fmt::format("next to the program: {} (complete, an installed game)",
                              (t / "beside/Karnex").string())}));
}

// A rejected candidate does not stay mounted: mounted at its root it would
// hide the host folder from every candidate after it.
TEST(Locate, RejectedCandidatesAreNotMounted) {
    TempDir t;
    // A folder holding disc 2 alone: it opens, but the game database is missing.
    fs::create_directories(t / "games");
    // Only disc 2 is copied, so the set opens but lacks the game database and the candidate is
    // rejected after mounting.
    fs::copy_file(cd_images()[1], t / "games/CD2.iso");
    write_installed(t / "games/Karnex");
    // Candidates built by hand as paths, display text and kind, skipping the search order.
    std::vector<Found> candidates{{{t / "games"}, "", Kind::remembered},
                                  {{t / "games/Karnex"}, "", Kind::beside}};
    Notes notes;
    auto r = locate::resolve(candidates, notes.fn());
    ASSERT_TRUE(r && *r) << (r ? "nothing found" : r.error().text());
    EXPECT_EQ((*r)->root, t / "games/Karnex");
    // vfs::find finds nothing at the rejected folder, so its mount was undone before the second
    // candidate was tried.
    EXPECT_FALSE(vfs::find(t / "games"));
    ASSERT_FALSE(notes.lines.empty());
    EXPECT_TRUE(notes.lines.back().starts_with((t / "games").string() +
                                               " (remembered from the last run): Karnex.hdb (the game database) not "
                                               "found in the game data"))
        << notes.lines.back();
    // The first candidate was still shown as it was opened.
    EXPECT_EQ(notes.lines.front(), "disc image " + canon(t / "games/CD2.iso") + " — volume KARNEX_CD2 (Joliet)");
}

// The strict test finds the database in any letter case, as the scan did
// when it chose the folder.
TEST(Locate, StrictTestIgnoresLetterCaseOnTheHost) {
    // Both names are upper case on disk. The strict open and the scan followed by resolve must
    // agree that the folder holds the game.
    TempDir t;
    write_file(t / "upper/KARNEX.HDB", "db");
    write_file(t / "upper/KARNEX.GAM", "gam");
    Notes notes;
    std::vector<fs::path> paths{t / "upper"};
    // The true argument selects the strict test, and success returns the root that was found.
    auto r = locate::open(paths, true, notes.fn());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, t / "upper");
    auto found = locate::scan(std::vector<fs::path>{t.path()}, notes.fn());
    ASSERT_EQ(found.size(), 1u);
    // value() throws on an error, which gtest reports as a failure of this test.
    EXPECT_TRUE(locate::resolve(found, notes.fn()).value().has_value());
}

// The complete installed folder outranks seven images with one file missing, and only the first
// note is marked as taken.
TEST(Locate, ScanRanksTheMostCompleteFirst) {
    TempDir t;
    copy_cds(t / "here/cds");
    write_installed(t / "here/Karnex");
    // A 70000-byte file with an image extension that is not a disc image: the scan neither lists
    // it nor writes a note for it.
    write_file(t / "here/notes.img", std::string(70000, 'x'));  // not a disc image
    // A database inside a hidden folder is not picked up and gets no note either.
    write_file(t / "here/.hidden/Karnex.hdb", "db");
    Notes notes;
    auto found = locate::scan(std::vector<fs::path>{t / "here"}, notes.fn());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].paths, std::vector<fs::path>{t / "here/Karnex"});
    EXPECT_EQ(found[0].text, "complete, an installed game");
    std::vector<fs::path> cds;
    // The images are expected in disc order CD1 to CD7, the order that host_path_less gives these
    // names.
    for (int n = 1; n <= 7; ++n) cds.push_back(t / fmt::format("here/cds/CD{}.iso", n));
    EXPECT_EQ(found[1].paths, cds);
    EXPECT_EQ(found[1].text, "1 file(s) missing, 7 disc image(s)");
    EXPECT_EQ(notes.lines, (std::vector<std::string>{
                               "next to the program: " + (t / "here/Karnex").string() +
                                   " (complete, an installed game) — taken: the most complete",
                               "next to the program: " + locate::show(cds) + " (1 file(s) missing, 7 disc image(s))"}));
    auto r = locate::resolve(found, notes.fn());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->found.kind, Kind::beside);
}

TEST(Locate, TiesGoToTheEnglishEditionThenMoreImagesThenThePath) {
    TempDir t;
    // All three folders are complete, so only the tie rules order them. The English build wins,
    // and then a before c falls to the path because both have no images.
    write_installed(t / "a", ru_exe());
    write_installed(t / "b", en_dvd_exe());
    write_installed(t / "c", "not a program");
    Notes notes;
    auto found = locate::scan(std::vector<fs::path>{t.path()}, notes.fn());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].paths.front(), t / "b");
    EXPECT_EQ(found[0].text, "complete, the English DVD Edition, an installed game");
    EXPECT_EQ(found[1].paths.front(), t / "a");
    EXPECT_EQ(found[2].paths.front(), t / "c");

    // A DVD's English folder tells its edition without the executable.
    write_dvd(t / "dvd");
    // Builds an ISO from the dvd folder with that volume label; the language argument of open_lang
    // selects the set.
    make_image(t / "dvd", t / "DVD.iso", "KARNEX_DVD");
    auto set = vfs::DataSet::open_lang({t / "DVD.iso"}, std::nullopt);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_TRUE(locate::is_english(*set));
    // Opening the same image in another language makes is_english false, so the judgment follows
    // the chosen language folder.
    auto fr = vfs::DataSet::open_lang({t / "DVD.iso"}, "fr");
    ASSERT_TRUE(fr);
    EXPECT_FALSE(locate::is_english(*fr));
}

// Groups the scan leaves out are noted with the file they lack, and only the complete install
// comes back. Disc 2 alone gets the hint about disc 1.
TEST(Locate, ScanNotesGroupsItLeavesOut) {
    TempDir t;
    fs::create_directories(t / "two");
    fs::copy_file(cd_images()[1], t / "two/CD2.iso");
    write_file(t / "odd/Karnex.hdb", "db");  // an installed folder without the rest
    write_installed(t / "whole");
    Notes notes;
    auto found = locate::scan(std::vector<fs::path>{t.path()}, notes.fn());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].paths, std::vector<fs::path>{t / "whole"});
    const std::string hint = " — on a CD set it is on the first disc (in MININST): give the image of disc 1 too";
    EXPECT_EQ(notes.lines,
              (std::vector<std::string>{
                  "next to the program: " + (t / "odd").string() +
                      " left out (no game database: Karnex.gam (the initial game state (New Game)) not found in the "
                      "game data)",
                  "next to the program: " + (t / "two/CD2.iso").string() +
                      " left out (no game database: Karnex.hdb (the game database) not found in the game data" + hint +
                      ")",
                  "next to the program: " + (t / "whole").string() + " (complete, an installed game)"}));
}

namespace settings = zq::front::settings;

TEST(Locate, RememberWritesOnlyTheDataLine) {
    TempDir t;
    write_installed(t / "game");
    const fs::path file = t / "conf/settings.txt";
    std::vector<fs::path> chosen{t / "game"};
    // With no settings file yet, the folder is created and the file is written as the default
    // settings plus the two values set below.
    ASSERT_TRUE(locate::remember(file, chosen));
    auto fresh = settings::Settings::defaults();
    ASSERT_TRUE(fresh.set("pause_hidden", "off"));
    ASSERT_TRUE(fresh.set("data", canon(t / "game")));
    EXPECT_EQ(read_file(file), fresh.to_text());

    // The same place given relative to the current folder: nothing written.
    struct stat before{};
    ::stat(file.c_str(), &before);
    // Nothing is written because the relative path resolves to the same canonical place. An
    // unchanged inode shows that the file was not replaced.
    fs::path here = fs::current_path();
    fs::current_path(t.path());
    std::vector<fs::path> relative{"game"};
    auto again = locate::remember(file, relative);
    // The current folder is restored before the assertion, so a failure cannot leave later tests
    // running inside the temporary folder.
    fs::current_path(here);
    ASSERT_TRUE(again);
    struct stat after{};
    ::stat(file.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The player's own file: comments, unknown keys and bad values stay.
    const std::string mine =
        "# my settings\n"
        "volume = loud\n"
        "colour = red\n"
        "data = /old/place\n"
        "   # indented comment\n"
        "scale = smooth\n";
    write_file(t / "real.txt", mine);
    fs::create_symlink(t / "real.txt", t / "link.txt");
    // Writing through a link keeps the link and edits its target.
    ASSERT_TRUE(locate::remember(t / "link.txt", chosen));
    EXPECT_TRUE(fs::is_symlink(t / "link.txt"));
    std::string expected = mine;
    // 17 is the length of "data = /old/place" (4 + 3 + 10), so only that line is swapped; every
    // other line stays byte for byte and the missing key is appended.
    expected.replace(expected.find("data = /old/place"), 17, "data = " + canon(t / "game"));
    EXPECT_EQ(read_file(t / "real.txt"), expected + "pause_hidden = off\n");
}

TEST(Locate, RememberLeavesFilesItCannotReadAlone) {
    TempDir t;
    write_installed(t / "game");
    std::vector<fs::path> chosen{t / "game"};
    write_file(t / "latin1.txt", "volume = 5\n# caf\xe9\n");
    // 1100000 bytes is over the 1048576-byte limit, so the file is refused before any edit.
    write_file(t / "huge.txt", "volume = 5\n" + std::string(1100000, '#'));
    // A folder with a file-like name gives the operating system's EISDIR text.
    fs::create_directories(t / "folder.txt");
    struct Case {
        fs::path file;
        std::string message;
    };
    const Case cases[] = {
        {t / "latin1.txt", (t / "latin1.txt").string() + ": not UTF-8 text"},
        {t / "huge.txt", (t / "huge.txt").string() + ": larger than 1048576 bytes, not a settings file"},
        {t / "folder.txt", (t / "folder.txt").string() + ": " + os_text(EISDIR)},
    };
    for (const auto& c : cases) {
        // The old content is kept so the test can show that a refused file is left untouched.
        std::string old = fs::is_regular_file(c.file) ? read_file(c.file) : "";
        auto r = locate::remember(c.file, chosen);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().text(), c.message);
        if (fs::is_regular_file(c.file)) {
            EXPECT_EQ(read_file(c.file), old);
        }
    }
    // Paths the file cannot hold: the separator, a line feed.
    write_file(t / "ok.txt", "volume = 5\n");
    // ':' is the list separator that split_list cuts on and a line feed would end the line, so
    // such a path cannot be stored; the error is prefixed "data: ".
    for (const char* bad : {"with:colon", "with\nline"}) {
        write_installed(t / bad);
        std::vector<fs::path> p{t / bad};
        auto r = locate::remember(t / "ok.txt", p);
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().text().starts_with("data: ")) << r.error().text();
        EXPECT_EQ(read_file(t / "ok.txt"), "volume = 5\n");
    }
}
