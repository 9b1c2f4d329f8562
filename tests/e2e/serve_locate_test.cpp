// How the real zq-serve finds its game data: options, ZQ_DATA, the place
// remembered in the settings file, and what lies in the current folder;
// the notes it prints, what it takes, and what it writes into the player's
// settings file. Every run gets its own HOME, ZQ_CONFIG and current folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/os_text.hpp"
#include "support/pe_file.hpp"
#include "support/tmpdir.hpp"
#include "zq/locate/locate.hpp"
#include "zq/sys/sys.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

// The exact text is checked by the start-up tests; here it is the program's.
const std::string not_found_text(zq::locate::not_found_text);

// Resolves the folder to an absolute path with symlinks and dot parts removed, and throws if it
// does not exist. Expected lines use it for paths the program found, remembered or stores, while
// paths from --data and ZQ_DATA are expected exactly as they were given.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

// A player's machine: HOME, the settings file's place and the folder the
// program is started from.
struct Place {
    TempDir dir;
    // The constructor creates home and cwd but not the conf folder, so a settings file found there
    // afterwards must have been written by the program itself.
    fs::path home = dir / "home", cwd = dir / "here", conf = dir / "conf/settings.txt";
    Place() {
        fs::create_directories(home);
        fs::create_directories(cwd);
    }
    // Only ZQ_CONFIG is set here. HOME and the current folder are passed to the runners as
    // separate arguments.
    EnvChanges env() const { return {{"ZQ_CONFIG", conf.string()}}; }
    // For runs that are expected to exit. It adds --no-open and a loopback listen address with
    // port 0 after the caller's arguments, and returns the exit status and error text.
    ServeRun run(const std::vector<std::string>& args, EnvChanges extra = {}) const {
        EnvChanges e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--no-open", "--listen", "127.0.0.1:0"});
        return run_serve(all, home, e, 20000, cwd);
    }
    // For runs that are expected to keep serving. Unlike run, it appends no options, so each test
    // gives the arguments it means to check.
    std::unique_ptr<Server> start(const std::vector<std::string>& args, EnvChanges extra = {}) const {
        EnvChanges e = env();
        e.insert(e.end(), extra.begin(), extra.end());
        return std::make_unique<Server>(args, home, e, false, cwd);
    }
};

// Folds the answer into one string, so a single EXPECT_EQ checks both status and body. A 404, for
// example, becomes "status 404" and can never match a body.
std::string body(int port, const std::string& target) {
    auto r = get(port, target);
    if (!r) return "no answer";
    return r->status == 200 ? r->body : fmt::format("status {}", r->status);
}

// The lines of a log that the game data search wrote.
std::string search_lines(const std::string& log) {
    // Keeps only the lines the data search writes, so other start-up output cannot break the exact
    // comparisons. "zq-serve: the " catches the remembered-place-gone note, and "zq-serve: /"
    // catches errors that begin with an absolute path.
    return lines_starting(log, {"zq-serve: next to", "zq-serve: game data", "zq-serve: remembered", "zq-serve: the ",
                                "zq-serve: ZQ_DATA", "zq-serve: could not", "zq-serve: /"});
}

// Two states compare equal only when the inode, the modification time and the text all match. A
// rewrite, even with the same text, changes the time, and a replace-by-rename changes the inode.
struct FileState {
    ino_t ino = 0;
    std::int64_t mtime_ns = 0;
    std::string text;
    bool operator==(const FileState&) const = default;
};
FileState state_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Nanoseconds since the epoch, for example 2 s and 5 ns give 2000000005.
    const timespec m = zq::sys::modified(st);
    return {st.st_ino, m.tv_sec * 1000000000LL + m.tv_nsec, read_file(p)};
}

}  // namespace

// With no option, no ZQ_DATA, no settings file and an empty current folder, the program exits with
// status 2 and creates no settings file.
TEST(ServeLocate, NothingFound) {
    Place place;
    auto r = place.run({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zq-serve: " + not_found_text + "\n");
    EXPECT_FALSE(fs::exists(place.conf));
}

TEST(ServeLocate, DataPathThatDoesNotExist) {
    Place place;
    // A scan of the current folder would find this game, so the failure shows that a --data path
    // which does not exist ends the search instead of falling back to the scan.
    write_installed(place.cwd / "Karnex");  // not looked at: --data decides
    auto r = place.run({"--data", (place.dir / "missing").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "zq-serve: " + (place.dir / "missing").string() + ": not found\n");
    EXPECT_FALSE(fs::exists(place.conf));
}

TEST(ServeLocate, ZqDataWinsOverABarePath) {
    Place place;
    write_installed(place.dir / "env");
    write_installed(place.dir / "bare");
    const std::string env = (place.dir / "env").string(), bare = (place.dir / "bare").string();
    // Empty elements around the colons in ZQ_DATA are skipped. The bare path is only reported as
    // unused.
    auto server = place.start({bare}, {{"ZQ_DATA", ":" + env + ":"}});
    ASSERT_TRUE(server->ok()) << server->log();
    EXPECT_EQ(search_lines(server->log()), "zq-serve: ZQ_DATA is set: the paths given (" + bare +
                                               ") are not used\n"
                                               "zq-serve: game data " + env + " (ZQ_DATA: " + env + ")\n");
    // The database text names the folder it was written into, which shows which folder is being
    // served.
    EXPECT_EQ(body(server->port(), "/data/Karnex.hdb"), "db env");
    // A place taken from ZQ_DATA is not written to the settings file.
    EXPECT_FALSE(fs::exists(place.conf));
}

TEST(ServeLocate, ABarePathIsRememberedAndFoundAgain) {
    Place place;
    write_installed(place.dir / "game");
    const std::string game = canon(place.dir / "game");
    // Given relative to the current folder.
    {
        // From cwd "here", "../game" names dir/game. The log shows the path as given, while the
        // settings file gets the canonical path.
        auto server = place.start({"../game"});
        ASSERT_TRUE(server->ok()) << server->log();
        EXPECT_EQ(search_lines(server->log()),
                  "zq-serve: game data ../game (the path given to the program: ../game)\n"
                  "zq-serve: remembered in " + place.conf.string() + "\n");
    }
    // A new settings file gets the header line, every default setting, and the data line last.
    EXPECT_EQ(read_file(place.conf),
              "# The Karnex port: player settings (the in-game settings screen writes this file)\n"
              "scale = fsr\nwindow = 2\nfullscreen = off\nvolume = 100\nav_delay = auto\ncaptions = game\n"
              "subs = auto\ngame_lang = ru\nlong_timers = wine\noverlay = off\npause_hidden = off\npad = free\n"
              "pad_speed = 100\ndata = " + game + "\n");
    // Taken before a start that only reads the remembered place, to prove that start leaves the
    // file untouched.
    const FileState before = state_of(place.conf);
    {
        auto server = place.start({});
        ASSERT_TRUE(server->ok()) << server->log();
        EXPECT_EQ(search_lines(server->log()),
                  "zq-serve: game data " + game + " (remembered from the last run: " + game + ")\n");
        EXPECT_EQ(body(server->port(), "/data/Karnex.hdb"), "db game");
    }
    EXPECT_EQ(state_of(place.conf), before);
    // --data is used, never remembered; the older place stays.
    write_installed(place.dir / "other");
    {
        auto server = place.start({"--data", (place.dir / "other").string()});
        ASSERT_TRUE(server->ok()) << server->log();
        // The --data path is logged raw, not canonical.
        EXPECT_EQ(search_lines(server->log()), "zq-serve: game data " + (place.dir / "other").string() +
                                                   " (--data: " + (place.dir / "other").string() + ")\n");
    }
    EXPECT_EQ(state_of(place.conf), before);
}

TEST(ServeLocate, RememberedPlaceDeletedThenTheScan) {
    Place place;
    // The settings file holds only a data line that points to a missing folder, so the program
    // must fall back to scanning the current folder.
    write_file(place.conf, "data = " + (place.dir / "gone").string() + "\n");
    write_installed(place.cwd / "Karnex");
    const std::string found = canon(place.cwd / "Karnex");
    auto server = place.start({});
    ASSERT_TRUE(server->ok()) << server->log();
    EXPECT_EQ(search_lines(server->log()),
              "zq-serve: the remembered game data " + (place.dir / "gone").string() + " is gone\n" +
                  "zq-serve: next to the program: " + found + " (complete, an installed game)\n" +
                  "zq-serve: game data " + found + " (found next to the program: complete, an installed game)\n" +
                  "zq-serve: remembered in " + place.conf.string() + "\n");
    // Only the data line changed; pause_hidden was missing and is added.
    EXPECT_EQ(read_file(place.conf), "data = " + found + "\npause_hidden = off\n");
}

TEST(ServeLocate, CdSetAndInstalledFolderSideBySide) {
    Place place;
    // Seven disc images of the CD set sit beside an installed folder, a fake .img and a hidden
    // installed copy.
    for (const auto& img : cd_images()) fs::copy_file(img, place.cwd / img.filename());
    write_installed(place.cwd / "Karnex");
    write_file(place.cwd / "readme.img", std::string(5000, 'r'));  // no disc image
    fs::create_directories(place.cwd / ".cache");
    write_installed(place.cwd / ".cache/Karnex");  // hidden folders are passed over
    const std::string here = canon(place.cwd);
    std::string cds;
    // Builds "here/CD1.iso, here/CD2.iso, …, here/CD7.iso", the form in which the log lists the
    // set.
    for (int n = 1; n <= 7; ++n) cds += fmt::format("{}{}/CD{}.iso", n > 1 ? ", " : "", here, n);
    auto server = place.start({});
    ASSERT_TRUE(server->ok()) << server->log();
    EXPECT_EQ(search_lines(server->log()),
              "zq-serve: next to the program: " + here +
                  "/Karnex (complete, an installed game) — taken: the most complete\n"
                  "zq-serve: next to the program: " + cds + " (1 file(s) missing, 7 disc image(s))\n"
                  "zq-serve: game data " + here + "/Karnex (found next to the program: complete, an installed game)\n"
                  "zq-serve: remembered in " + place.conf.string() + "\n");

    // Without the installed folder the CD set is taken, mounted and announced.
    server.reset();
    // Removing both the installed folder and the settings file makes the next start scan again and
    // pick the CD set.
    fs::remove_all(place.cwd / "Karnex");
    fs::remove(place.conf);
    server = place.start({});
    ASSERT_TRUE(server->ok()) << server->log();
    const std::string log = server->log();
    EXPECT_NE(log.find("zq-serve: disc image " + here + "/CD7.iso — volume KARNEX_CD7 (Joliet)\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("zq-serve: game data " + here + "/CD1.iso (found next to the program: 1 file(s) missing, 7 "
                       "disc image(s))\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(body(server->port(), "/data/NAV5.NMV"), disc_bytes("CD5", "NAV5.NMV"));
    // The remembered value begins with the first image path followed by ':', the path-list
    // separator, because cds up to its first comma is ".../CD1.iso".
    EXPECT_NE(read_file(place.conf).find("data = " + cds.substr(0, cds.find(',')) + ":"), std::string::npos);
}

TEST(ServeLocate, TheThreeBuildsToldApart) {
    Place place;
    // The three folders differ only in their executable. Only c-en is named as a special edition,
    // and it is taken first, with the rest listed by name.
    write_installed(place.cwd / "a-ru", pe_file(3360768, 0x356109e8, 0xed9a5dbb96ba0e25));
    write_installed(place.cwd / "b-de", pe_file(3376128, 0x35ca20b3, 0x9b3cc4dea05848c8));
    write_installed(place.cwd / "c-en", pe_file(3379200, 0x378cfe55, 0x7752e441ea656257));
    // Executables that are no PE32 image end as "some other build".
    std::string stub = pe_file(1024, 0x378cfe55);
    stub[60] = static_cast<char>(0xf0);  // the PE offset past the end
    write_installed(place.cwd / "d-bad", stub);
    // A two-byte executable, too short to hold any header.
    write_installed(place.cwd / "e-short", "MZ");
    const std::string here = canon(place.cwd);
    auto server = place.start({});
    ASSERT_TRUE(server->ok()) << server->log();
    EXPECT_EQ(search_lines(server->log()),
              "zq-serve: next to the program: " + here +
                  "/c-en (complete, the English DVD Edition, an installed game) — taken: the most complete\n"
                  "zq-serve: next to the program: " + here + "/a-ru (complete, an installed game)\n"
                  "zq-serve: next to the program: " + here + "/b-de (complete, an installed game)\n"
                  "zq-serve: next to the program: " + here + "/d-bad (complete, an installed game)\n"
                  "zq-serve: next to the program: " + here + "/e-short (complete, an installed game)\n"
                  "zq-serve: game data " + here +
                  "/c-en (found next to the program: complete, the English DVD Edition, an installed game)\n"
                  "zq-serve: remembered in " + place.conf.string() + "\n");
}

// The settings file is a symlink to a file of the player's own, with unknown keys, a commented-out
// line, a blank line and a line without '='.
TEST(ServeLocate, ThePlayersSettingsFileKeepsItsLines) {
    Place place;
    write_installed(place.dir / "game");
    const std::string mine =
        "# my own notes\n"
        "volume = loud\n"
        "colour = red\n"
        "\n"
        "   # scale = nearest\n"
        "scale = smooth\n"
        "no equals sign\n"
        "host_prefs = 3d8:1\n";
    write_file(place.dir / "real/settings.txt", mine);
    ::chmod((place.dir / "real/settings.txt").c_str(), 0600);
    fs::create_directories(place.conf.parent_path());
    fs::create_symlink(place.dir / "real/settings.txt", place.conf);
    auto server = place.start({(place.dir / "game").string()});
    ASSERT_TRUE(server->ok()) << server->log();
    EXPECT_NE(server->log().find("zq-serve: remembered in " + place.conf.string() + "\n"), std::string::npos);
    // The program writes through the link and does not replace it with a regular file.
    EXPECT_TRUE(fs::is_symlink(place.conf));
    // Every one of the player's lines stays in order. Only the missing pause_hidden line and the
    // data line are appended.
    EXPECT_EQ(read_file(place.dir / "real/settings.txt"),
              mine + "pause_hidden = off\ndata = " + canon(place.dir / "game") + "\n");
    struct stat st{};
    ::stat((place.dir / "real/settings.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // With pause_hidden and data lines already there, only data changes.
    write_installed(place.dir / "other");
    server.reset();
    // On this second run, data is replaced where it already stands, and pause_hidden is not added
    // a second time.
    server = place.start({(place.dir / "other").string()});
    ASSERT_TRUE(server->ok()) << server->log();
    EXPECT_EQ(read_file(place.dir / "real/settings.txt"),
              mine + "pause_hidden = off\ndata = " + canon(place.dir / "other") + "\n");
}

TEST(ServeLocate, SettingsFilesItCannotUseAreLeftAlone) {
    Place place;
    write_installed(place.dir / "game");
    const std::string game = (place.dir / "game").string();
    struct Case {
        const char* what;
        std::string content;  // empty: a folder in the file's place
        std::string message;
    };
    // 2 << 20 is 2097152 '#' bytes, over the 1048576-byte limit named in the message.
    const Case cases[] = {
        {"not UTF-8", "volume = 5\n# caf\xe9\n", place.conf.string() + ": not UTF-8 text"},
        {"huge", "volume = 5\n" + std::string(2 << 20, '#'),
         place.conf.string() + ": larger than 1048576 bytes, not a settings file"},
        {"a folder", "", place.conf.string() + ": " + os_text(EISDIR)},
    };
    for (const auto& c : cases) {
        fs::remove_all(place.conf);
        // A folder where the file should be makes the write fail with the system's text for
        // EISDIR.
        if (c.content.empty()) fs::create_directories(place.conf);
        else write_file(place.conf, c.content);
        auto server = place.start({game});
        // In each case the game still starts from the given path. Only remembering it fails.
        ASSERT_TRUE(server->ok()) << c.what << server->log();
        EXPECT_EQ(search_lines(server->log()), "zq-serve: game data " + game + " (the path given to the program: " +
                                                   game + ")\nzq-serve: could not remember the game data: " +
                                                   c.message + "\n")
            << c.what;
        // A refused file keeps its exact text. The folder case has no text to compare.
        if (!c.content.empty()) {
            EXPECT_EQ(read_file(place.conf), c.content) << c.what;
        }
    }
    // Paths the settings file cannot hold.
    fs::remove_all(place.conf);
    // A colon would split the stored value as a path list, and a line feed would break the
    // one-setting-per-line format, so neither path is stored.
    for (const char* name : {"with:colon", "with\nline feed"}) {
        write_installed(place.dir / name);
        const std::string p = (place.dir / name).string();
        auto server = place.start({p});
        ASSERT_TRUE(server->ok()) << server->log();
        const char* why = std::string(name).find(':') != std::string::npos ? "holds the path-list separator \":\""
                                                                            : "holds a control character";
        // The message quotes the canonical path.
        EXPECT_NE(server->log().find("zq-serve: could not remember the game data: data: " + canon(p) + ": " + why +
                                     "\n"),
                  std::string::npos)
            << server->log();
        // Nothing is created for a path that cannot be stored.
        EXPECT_FALSE(fs::exists(place.conf));
    }
}

// The current folder is not scanned when it is HOME, or when it lies in the
// system folder (SystemRoot, else windir), where a shortcut may start the
// program.
TEST(ServeLocate, CurrentFoldersThatAreNotScanned) {
    struct Case {
        const char* what;
        EnvChanges env;
        bool home_is_cwd;
    };
    Place place;
    write_installed(place.cwd / "Karnex");
    // dir is the parent of cwd, so naming it as the system folder puts the current folder inside
    // it.
    const std::string parent = place.dir.path().string();
    const Case cases[] = {
        {"HOME", {}, true},
        {"SystemRoot", {{"SystemRoot", parent}}, false},
        {"windir", {{"windir", parent}}, false},
        {"SystemRoot first", {{"SystemRoot", "/nowhere"}, {"windir", parent}}, false},
    };
    for (const auto& c : cases) {
        EnvChanges env = c.env;
        // Makes the current folder also be HOME.
        if (c.home_is_cwd) env.push_back({"HOME", place.cwd.string()});
        if (std::string(c.what) == "SystemRoot first") {
            // SystemRoot names no folder: windir is not asked, and the current folder is scanned.
            auto server = place.start({}, env);
            EXPECT_TRUE(server->ok()) << server->log();
            continue;
        }
        // In every other case the scan is skipped, nothing else names the data, and the run ends
        // like NothingFound.
        auto r = place.run({}, env);
        EXPECT_EQ(r.status, 2) << c.what << r.err;
        EXPECT_EQ(r.err, "zq-serve: " + not_found_text + "\n") << c.what;
    }
}
