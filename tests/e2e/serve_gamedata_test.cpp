// The real zq-serve started on the player's real kinds of game data: the
// seven CDs as images (xorriso and genisoimage, one raw dump), as a folder of
// images and as copied folders; a DVD with English and French folders; an
// installed game with and without discs; a disc whose game database lies only
// in the installer archive; a root behind a link; and broken inputs. Every
// answer is checked over HTTP, every start-up line as printed.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/iso_image.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

// Builds the shared set of discs once, for every test. Disc n is written as a copied folder under
// copies/CDn and then as an image under images/CDn.iso, so index 0 of both arrays stays empty.
// Beside them it writes a raw dump of disc 3 and the DVD, first as a folder and then as DVD.iso.
struct Discs {
    TempDir dir;
    fs::path cds[8], images[8], dvd_image;
    Discs() {
        for (int n = 1; n <= 7; ++n) {
            cds[n] = dir / fmt::format("copies/CD{}", n);
            write_cd(cds[n], n);
            images[n] = dir / fmt::format("images/CD{}.iso", n);
            fs::create_directories(images[n].parent_path());
            // Odd discs are made with xorriso and even ones with genisoimage. The last argument is
            // false only for disc 4, which is the one disc whose start-up line in
            // SevenCdsImageByImage has no "(Joliet)".
            make_image(cds[n], images[n], cd_label(n), n % 2 ? IsoTool::xorriso : IsoTool::genisoimage, n != 4);
        }
        // Disc 3 as a raw Mode 1 dump beside the plain images' folder.
        fs::create_directories(dir / "raw");
        // The dump is made from disc 3's finished image rather than its folder.
        // SevenCdsImageByImage passes this raw/CD3.bin in place of images/CD3.iso.
        write_raw(images[3], dir / "raw/CD3.bin", raw_layouts[0]);
        fs::create_directories(dir / "dvd");
        write_dvd(dir / "dvd");
        dvd_image = dir / "DVD.iso";
        make_image(dir / "dvd", dvd_image, "KARNEX_DVD");
    }
};

// The function-local static is built on the first call and shared by every later test in the
// process. Tests must therefore leave its files unchanged and write their own inputs under
// tree.dir.
Discs& discs() {
    static Discs d;
    return d;
}

// Web, cache, saves and fonts folders of a ServeTree, with the given data paths.
std::vector<std::string> args_with(const ServeTree& tree, std::vector<std::string> data) {
    data.insert(data.end(), {"--web", tree.web.string(), "--cache", tree.cache.string(), "--saves",
                             tree.saves.string(), "--fonts", tree.fonts.string()});
    return data;
}

// Any answer other than 200 or 206 is turned into a text such as "status 404", and a missing
// answer into "no answer". One EXPECT_EQ can then check bytes and expected failures alike, and a
// wrong status shows up in the failure message.
std::string body(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
    auto r = get(port, target, headers);
    if (!r) return "no answer";
    if (r->status != 200 && r->status != 206) return fmt::format("status {}", r->status);
    return r->body;
}

// The lines of the log that are about the game data (the disc, layer,
// language and warning lines).
std::string data_lines(const std::string& log) {
    // The three-space prefix catches the indented layer lines, both "game files from" and "left
    // out". Lines such as "zq-serve: data …" are left out, so tests check those separately with
    // find.
    return lines_starting(log, {"zq-serve: disc image", "zq-serve:   ", "zq-serve: warning: NAV", "zq-serve: language",
                                "zq-serve: --en-data", "zq-serve: the disc"});
}

// std::filesystem::canonical resolves links and throws for a path that does not exist. It is used
// only where the server prints resolved paths.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

}  // namespace

// Images are given out of order, 7, 6, 5, 4, 2, 1, followed by the raw disc 3. The image lines
// follow that argument order. The layer lines instead go by disc number, with disc 1's MININST and
// MEDINST layers ahead of its root.
TEST(GameData, SevenCdsImageByImage) {
    ServeTree tree;
    std::vector<std::string> args;
    for (int n : {7, 6, 5, 4, 2, 1}) args.insert(args.end(), {"--data", discs().images[n].string()});
    args.insert(args.end(), {"--data", (discs().dir / "raw/CD3.bin").string()});
    Server server(args_with(tree, args), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    auto img = [](int n) { return canon(discs().images[n]); };
    std::string expected;
    for (int n : {7, 6, 5, 4, 2, 1})
        expected += fmt::format("zq-serve: disc image {} — volume KARNEX_CD{}{}\n", img(n), n, n == 4 ? "" : " (Joliet)");
    const std::string raw3 = canon(discs().dir / "raw/CD3.bin");
    expected += "zq-serve: disc image " + raw3 + " — volume KARNEX_CD3 (Joliet)\n";
    expected += "zq-serve:   game files from " + img(1) + " [KARNEX_CD1]/MININST\n";
    expected += "zq-serve:   game files from " + img(1) + " [KARNEX_CD1]/MEDINST\n";
    expected += "zq-serve:   game files from " + img(1) + " [KARNEX_CD1]/\n";
    expected += "zq-serve:   game files from " + img(2) + " [KARNEX_CD2]/\n";
    expected += "zq-serve:   game files from " + raw3 + " [KARNEX_CD3]/\n";
    for (int n = 4; n <= 7; ++n) expected += fmt::format("zq-serve:   game files from {} [KARNEX_CD{}]/\n", img(n), n);
    EXPECT_EQ(data_lines(server.log()), expected) << server.log();
    // The data root is the first image's own path.
    EXPECT_NE(server.log().find("zq-serve: data " + discs().images[7].string() + "  web "), std::string::npos);

    const int port = server.port();
    // The lowercase name still finds MININST/SHARED.DAT, so lookup ignores case and reaches into
    // the installer layers.
    EXPECT_EQ(body(port, "/data/shared.dat"), disc_bytes("CD1", "MININST/SHARED.DAT"));
    EXPECT_EQ(body(port, "/data/MED.DAT"), disc_bytes("CD1", "MEDINST/MED.DAT"));
    EXPECT_EQ(body(port, "/data/COMMON.DAT"), disc_bytes("CD1", "COMMON.DAT"));
    EXPECT_EQ(body(port, "/data/Karnex.gam"), disc_bytes("CD1", "MININST/Karnex.gam"));
    EXPECT_EQ(body(port, "/data/NAV3.NMV"), disc_bytes("CD3", "NAV3.NMV"));
    // An open-ended range from offset 4 answers 206 with everything after the first four bytes.
    EXPECT_EQ(body(port, "/data/kv/scene6.dat", {"Range: bytes=4-"}), disc_bytes("CD6", "KV/SCENE6.DAT").substr(4));
    // The label is the first --data path's file name plus "+6" for the other six data paths given.
    EXPECT_EQ(body(port, "/langs"), "data\tCD7.iso +6\n");
    // The index lists served files such as NAV5.NMV but not the layer folder names.
    auto index = body(port, "/data-index");
    EXPECT_NE(index.find("NAV5.NMV"), std::string::npos) << index;
    EXPECT_EQ(index.find("MININST"), std::string::npos) << index;
}

// Both a folder of images and a folder of copied discs must serve the same bytes. With all seven
// discs present there is no NAV warning. /langs names only the folder given, with no +N, because
// there is a single data path.
TEST(GameData, SevenCdsAsAFolderOfImagesAndAsCopiedFolders) {
    ServeTree tree;
    for (const fs::path& folder : {discs().images[1].parent_path(), discs().cds[1].parent_path()}) {
        Server server(args_with(tree, {"--data", folder.string()}), tree.home);
        ASSERT_TRUE(server.ok()) << server.log();
        const int port = server.port();
        EXPECT_EQ(body(port, "/data/SHARED.DAT"), disc_bytes("CD1", "MININST/SHARED.DAT")) << folder;
        EXPECT_EQ(body(port, "/data/med.dat"), disc_bytes("CD1", "MEDINST/MED.DAT")) << folder;
        EXPECT_EQ(body(port, "/data/COMMON.DAT"), disc_bytes("CD1", "COMMON.DAT")) << folder;
        EXPECT_EQ(body(port, "/data/NAV7.NMV"), disc_bytes("CD7", "NAV7.NMV")) << folder;
        EXPECT_EQ(server.log().find("warning: NAV"), std::string::npos) << server.log();
        EXPECT_EQ(body(port, "/langs"), "data\t" + folder.filename().string() + "\n");
    }
    // The copied folders list their layers by name; disc 1's installer folders first.
    Server server(args_with(tree, {"--data", discs().cds[1].parent_path().string()}), tree.home);
    ASSERT_TRUE(server.ok());
    // For folders the layer lines carry the host path only, with no volume tag: MININST, then
    // MEDINST, then each disc's root in order.
    std::string expected = "zq-serve:   game files from " + canon(discs().cds[1] / "MININST") + "\n" +
                           "zq-serve:   game files from " + canon(discs().cds[1] / "MEDINST") + "\n";
    for (int n = 1; n <= 7; ++n) expected += "zq-serve:   game files from " + canon(discs().cds[n]) + "\n";
    EXPECT_EQ(data_lines(server.log()), expected);
}

// The ENGLISH folder becomes the game layer. FRENCH is left out of it and becomes language data
// set 0, which the log prints under the DVD path as fr.lang with 13 files.
TEST(GameData, DvdWithLanguageFolders) {
    ServeTree tree;
    const std::string dvd = discs().dvd_image.string();
    Server server(args_with(tree, {"--data", dvd}), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string c = canon(discs().dvd_image);
    EXPECT_EQ(data_lines(server.log()),
              "zq-serve: disc image " + c + " — volume KARNEX_DVD (Joliet)\n" +
                  "zq-serve:   game files from " + c + " [KARNEX_DVD]/ENGLISH\n" +
                  "zq-serve:   left out " + c + " [KARNEX_DVD]/FRENCH (another language's folder on the disc)\n" +
                  "zq-serve: language data set 0: DVD.iso, FRENCH — " + dvd + "/fr.lang (13 files)\n");
    const int port = server.port();
    // Only set 0 exists, so /lang/1 answers 404.
    EXPECT_EQ(body(port, "/langs"), "data\tDVD.iso\n0\tDVD.iso, FRENCH\n");
    EXPECT_EQ(body(port, "/data/Karnex.hdb"), disc_bytes("DVD/ENGLISH", "ENGLISH/Karnex.hdb"));
    EXPECT_EQ(body(port, "/lang/0/karnex.hdb"), disc_bytes("DVD/FRENCH", "FRENCH/Karnex.hdb"));
    // Without --en-data, /en serves the French folder, and /en-index below equals /lang-index/0.
    EXPECT_EQ(body(port, "/en/NAV2.NMV"), disc_bytes("DVD/FRENCH", "FRENCH/NAV2.NMV"));
    EXPECT_EQ(body(port, "/lang/1/karnex.hdb"), "status 404");
    auto index = body(port, "/lang-index/0");
    // Index lines hold the file's size, a tab and its uppercase path relative to the set. The
    // expected size is taken from the French SCENE.DAT bytes.
    EXPECT_NE(index.find(fmt::format("{}\tKV/SCENE.DAT\n", disc_bytes("DVD/FRENCH", "FRENCH/KV/SCENE.DAT").size())),
              std::string::npos)
        << index;
    EXPECT_EQ(body(port, "/en-index"), index);
}

TEST(GameData, EnglishDataGivenBesides) {
    ServeTree tree;
    // The same DVD as English data: the game data's own data set is reused,
    // not replaced, and its French folder is listed once.
    const std::string dvd = discs().dvd_image.string();
    {
        Server server(args_with(tree, {"--data", dvd, "--en-data", dvd}), tree.home);
        ASSERT_TRUE(server.ok()) << server.log();
        const int port = server.port();
        // Set 0 is the reused DVD as English data, and the French folder appears once, as set 1.
        EXPECT_EQ(body(port, "/langs"), "data\tDVD.iso\n0\tDVD.iso\n1\tDVD.iso, FRENCH\n");
        EXPECT_EQ(body(port, "/data/Karnex.hdb"), disc_bytes("DVD/ENGLISH", "ENGLISH/Karnex.hdb"));
        EXPECT_EQ(body(port, "/en/Karnex.hdb"), disc_bytes("DVD/ENGLISH", "ENGLISH/Karnex.hdb"));
        EXPECT_EQ(body(port, "/lang/1/Karnex.hdb"), disc_bytes("DVD/FRENCH", "FRENCH/Karnex.hdb"));
    }
    // An English installed folder through ZQ_EN_DATA, a CD set as the game
    // data: the English folder is served from the host as it is.
    write_file(tree.dir / "English/Karnex.hdb", "english db");
    {
        // The ENV value wraps the English folder in colons. The expectations show a single set 0
        // named English, read as it is from the host with its one file.
        Server server(args_with(tree, {"--data", discs().images[1].parent_path().string()}), tree.home,
                      {{"ZQ_EN_DATA", ":" + (tree.dir / "English").string() + ":"}});
        ASSERT_TRUE(server.ok()) << server.log();
        const int port = server.port();
        EXPECT_EQ(body(port, "/langs"), "data\timages\n0\tEnglish\n");
        EXPECT_EQ(body(port, "/en/Karnex.hdb"), "english db");
        EXPECT_NE(server.log().find("zq-serve: language data set 0: English — " + canon(tree.dir / "English") +
                                    " (1 files)\n"),
                  std::string::npos)
            << server.log();
    }
    // English data that needs a data set: its lines carry the option's name.
    {
        // The game data here is the English folder, which holds only Karnex.hdb. The DVD given to
        // --en-data has to be opened as an image, so its log lines start with "--en-data: ".
        Server server(args_with(tree, {"--data", (tree.dir / "English").string(), "--en-data", dvd}), tree.home);
        ASSERT_TRUE(server.ok()) << server.log();
        const std::string c = canon(discs().dvd_image);
        EXPECT_NE(server.log().find("zq-serve: --en-data: disc image " + c + " — volume KARNEX_DVD (Joliet)\n"),
                  std::string::npos)
            << server.log();
        EXPECT_EQ(body(server.port(), "/langs"), "data\tEnglish\n0\tDVD.iso\n1\tDVD.iso, FRENCH\n");
    }
    // run_serve runs the program to its exit instead of keeping it serving, and port 0 lets it
    // bind any free port. Disc 2 holds neither Karnex.hdb nor Karnex.gam, so both are reported,
    // each followed by the hint and joined by "; ". The exit status is 2.
    auto r = run_serve(args_with(tree, {"--data", dvd, "--en-data", discs().images[2].string(), "--listen",
                                        "127.0.0.1:0"}),
                       tree.home);
    EXPECT_EQ(r.status, 2);
    const std::string hint = " — on a CD set it is on the first disc (in MININST): give the image of disc 1 too";
    // ends_with is used because warnings printed earlier come before the final message on stderr.
    EXPECT_TRUE(r.err.ends_with("zq-serve: --en-data: Karnex.hdb (the game database) not found in the game data" +
                                hint + "; Karnex.gam (the initial game state (New Game)) not found in the game data" +
                                hint + "\n"))
        << r.err;
}

TEST(GameData, InstalledFolderWithAndWithoutDiscs) {
    ServeTree tree;
    write_file(tree.dir / "Karnex/Karnex.hdb", "installed db");
    write_file(tree.dir / "Karnex/COMMON.DAT", "installed common");
    const std::string inst = (tree.dir / "Karnex").string();
    {
        // Alone: straight from the host, nothing mounted or announced.
        Server server(args_with(tree, {"--data", inst}), tree.home);
        ASSERT_TRUE(server.ok()) << server.log();
        // An installed folder alone produces no disc, layer or language lines. Its root line,
        // unlike the image case, prints the canonical path.
        EXPECT_EQ(data_lines(server.log()), "");
        EXPECT_NE(server.log().find("zq-serve: data " + canon(tree.dir / "Karnex") + "  web "), std::string::npos);
        EXPECT_EQ(body(server.port(), "/data/COMMON.DAT"), "installed common");
        // The folder has no movies and no disc supplies one, so NAV1.NMV answers 404.
        EXPECT_EQ(body(server.port(), "/data/NAV1.NMV"), "status 404");
        EXPECT_EQ(body(server.port(), "/langs"), "data\tKarnex\n");
    }
    // The installed folder is given as a bare argument, ahead of the seven --data images.
    std::vector<std::string> args = {inst};
    for (int n = 1; n <= 7; ++n) args.insert(args.end(), {"--data", discs().images[n].string()});
    Server server(args_with(tree, args), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    // Files in the installed folder win over the discs' copies, whatever the case of the request.
    // Karnex.gam, which the folder lacks, still comes from disc 1's MININST.
    EXPECT_EQ(body(port, "/data/karnex.hdb"), "installed db");
    EXPECT_EQ(body(port, "/data/COMMON.DAT"), "installed common");
    EXPECT_EQ(body(port, "/data/Karnex.gam"), disc_bytes("CD1", "MININST/Karnex.gam"));
    EXPECT_EQ(body(port, "/langs"), "data\tCD1.iso +7\n");
    // The installed folder comes first although it was named last.
    auto log = data_lines(server.log());
    // The installed folder's layer line comes straight after the last image line. It therefore
    // precedes every disc layer.
    EXPECT_NE(log.find("zq-serve: disc image " + canon(discs().images[7]) + " — volume KARNEX_CD7 (Joliet)\n"
                       "zq-serve:   game files from " + canon(tree.dir / "Karnex") + "\n"),
              std::string::npos)
        << log;
}

// The disc holds only the seven movies and an installer. The game database is read from inside
// SETUP.EXE, and that layer is listed above the disc root.
TEST(GameData, DatabaseOnlyInTheInstaller) {
    ServeTree tree;
    for (int n = 1; n <= 7; ++n) write_file(tree.dir / fmt::format("cd/NAV{}.NMV", n), fmt::format("nav{}", n));
    write_file(tree.dir / "cd/SETUP.EXE", game_setup_program());
    make_image(tree.dir / "cd", tree.dir / "SETUP.iso", "KARNEX_SETUP");
    Server server(args_with(tree, {"--data", (tree.dir / "SETUP.iso").string()}), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string c = canon(tree.dir / "SETUP.iso");
    EXPECT_EQ(data_lines(server.log()),
              "zq-serve: disc image " + c + " — volume KARNEX_SETUP (Joliet)\n" +
                  "zq-serve:   game files from " + c + " [KARNEX_SETUP]/SETUP.EXE (inside the installer)\n" +
                  "zq-serve:   game files from " + c + " [KARNEX_SETUP]/\n");
    const int port = server.port();
    EXPECT_EQ(body(port, "/data/KARNEX.HDB"), disc_bytes("SETUP", "Karnex.hdb"));
    const std::string license = setup_license_text();
    EXPECT_EQ(body(port, "/data/License.txt"), license);
    // The range starts at offset 200000, so the license text is at least 200100 bytes long. The
    // range is cut from the file inside the installer.
    EXPECT_EQ(body(port, "/data/license.TXT", {"Range: bytes=200000-200099"}), license.substr(200000, 100));
    EXPECT_EQ(body(port, "/data/Tools/Other.dat"), "status 404");
    EXPECT_EQ(body(port, "/data/NAV4.NMV"), "nav4");
    // The installer provides the database but not Karnex.exe, so start-up still warns about it,
    // with the same disc-1 hint.
    EXPECT_NE(server.log().find("zq-serve: warning: Karnex.exe (the exe's tables (computer searches, phone, cheats, "
                                "e-mail replies) and cursors) not found in the game data — on a CD set it is on the "
                                "first disc (in MININST): give the image of disc 1 too\n"),
              std::string::npos)
        << server.log();
}

// link-to-set points to a folder of two links, one to disc 1's copy and one to disc 2's. Files
// resolve through both levels of links, while the root line keeps the link path as given.
TEST(GameData, RootBehindALink) {
    ServeTree tree;
    fs::create_directories(tree.dir / "set");
    fs::create_directory_symlink(discs().cds[1], tree.dir / "set/First");
    fs::create_directory_symlink(discs().cds[2], tree.dir / "set/Second");
    fs::create_directory_symlink(tree.dir / "set", tree.dir / "link-to-set");
    Server server(args_with(tree, {"--data", (tree.dir / "link-to-set").string()}), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    EXPECT_EQ(body(port, "/data/Karnex.hdb"), disc_bytes("CD1", "MININST/Karnex.hdb"));
    EXPECT_EQ(body(port, "/data/nav2.nmv"), disc_bytes("CD2", "NAV2.NMV"));
    EXPECT_NE(server.log().find("zq-serve: data " + (tree.dir / "link-to-set").string() + "  web "),
              std::string::npos)
        << server.log();
}

TEST(GameData, MissingDiscsAndMissingDatabase) {
    ServeTree tree;
    std::vector<std::string> args;
    // Only discs 1 to 4 are given. The server still starts but warns about the movies of discs 5
    // to 7 in one line.
    for (int n = 1; n <= 4; ++n) args.insert(args.end(), {"--data", discs().images[n].string()});
    {
        Server server(args_with(tree, args), tree.home);
        ASSERT_TRUE(server.ok()) << server.log();
        EXPECT_NE(server.log().find("zq-serve: warning: NAV5.NMV, NAV6.NMV, NAV7.NMV not found: the movies of disc(s) "
                                    "5, 6, 7 are missing (those scenes stay black) — give every disc's image, e.g. "
                                    "--data CD1.iso … --data CD7.iso\n"),
                  std::string::npos)
            << server.log();
    }
    struct Case {
        std::vector<std::string> args;
        std::string tail;
    };
    // This disc holds a movie and an installer cabinet under INSTALL but no plain database. The
    // expected message therefore points to installing the game rather than to disc 1.
    write_file(tree.dir / "dvd/NAV1.NMV", "x");
    write_file(tree.dir / "dvd/INSTALL/DATA1.CAB", std::string(5000, 'c'));
    make_image(tree.dir / "dvd", tree.dir / "CABS.iso", "CABS");
    const Case cases[] = {
        {{"--data", discs().images[2].string(), "--data", discs().images[3].string()},
         "zq-serve: Karnex.hdb (the game database) not found in the game data — on a CD set it is on the first disc "
         "(in MININST): give the image of disc 1 too; Karnex.gam (the initial game state (New Game)) not found in the "
         "game data — on a CD set it is on the first disc (in MININST): give the image of disc 1 too\n"},
        {{"--data", (tree.dir / "CABS.iso").string()},
         "zq-serve: Karnex.hdb (the game database) not found in the game data — it is not on the discs as a plain "
         "file (only inside the installer's .CAB archive): install the game once and pass the installed folder "
         "first, e.g. --data INSTALLED --data CD1.iso …; Karnex.gam (the initial game state (New Game)) not found in "
         "the game data — it is not on the discs as a plain file (only inside the installer's .CAB archive): install "
         "the game once and pass the installed folder first, e.g. --data INSTALLED --data CD1.iso …\n"},
    };
    for (const auto& k : cases) {
        auto a = args_with(tree, k.args);
        a.insert(a.end(), {"--listen", "127.0.0.1:0"});
        auto r = run_serve(a, tree.home);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(r.err.ends_with(k.tail)) << r.err;
        // Each failing case also warns about KarnexT.dll before the final message.
        EXPECT_NE(r.err.find("zq-serve: warning: KarnexT.dll"), std::string::npos) << r.err;
    }
}

// Each bad input must end the server with status 2 and the expected last line within five seconds.
// The time check catches a hang, such as a read from a FIFO that waits for a writer that never
// comes.
TEST(GameData, BadInputEndsCleanly) {
    ServeTree tree;
    const fs::path t = tree.dir.path();
    ASSERT_EQ(::mkfifo((t / "pipe.iso").c_str(), 0600), 0);
    fs::create_directories(t / "pipes");
    ASSERT_EQ(::mkfifo((t / "pipes/CD1.iso").c_str(), 0600), 0);
    // The fake image is 100000 bytes of 'x' in a folder, so the folder case reports "no game files
    // found" rather than the longer no_files text.
    write_file(t / "fake/CD1.iso", std::string(100000, 'x'));
    write_file(t / "fake.bin", std::string(100000, '\0'));
    write_file(t / "exes/CD/SETUP.EXE", random_bytes(65536, 5));
    write_file(t / "exes/CD/NAV1.NMV", "nav");
    fs::create_directories(t / "loop/a");
    // The link back makes loop/a/back/a/back… endless, and the walk of sub-folders must still end.
    fs::create_directory_symlink(t / "loop", t / "loop/a/back");
    const std::string no_files =
        ": no game files (Karnex.hdb) and no disc images (.iso / .mdf / .bin / .img) here or in its sub-folders\n";
    struct Case {
        std::string path, tail;
    };
    const Case cases[] = {
        {(t / "missing").string(), (t / "missing").string() + ": not found\n"},
        {(t / "pipe.iso").string(), canon(t / "pipe.iso") + no_files},
        {(t / "pipes").string(), canon(t / "pipes") + no_files},
        {(t / "fake").string(), (t / "fake").string() + ": no game files found\n"},
        {(t / "fake.bin").string(), canon(t / "fake.bin") + ": not an ISO 9660 image\n"},
        {(t / "loop").string(), canon(t / "loop") + no_files},
        // A foreign program where the database is missing: warnings, then the database message.
        {(t / "exes").string(), "not found in the game data\n"},
    };
    for (const auto& k : cases) {
        auto started = std::chrono::steady_clock::now();
        auto r = run_serve(args_with(tree, {"--data", k.path, "--listen", "127.0.0.1:0"}), tree.home, {}, 5000);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << k.path;
        EXPECT_EQ(r.status, 2) << k.path << r.err;
        EXPECT_TRUE(r.err.ends_with(k.tail)) << r.err;
    }
}
