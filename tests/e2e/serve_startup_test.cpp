// Start-up of the real zq-serve: the command line, every start-up message in
// its order, the fatal ends with status 2, and the browser opener.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/os_text.hpp"
#include "support/system_limits.hpp"
#include "zq/notices/notices.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

// The exact message printed after "zq-serve: " when no game data can be found; CommandLineEnds
// compares it in full, so a change to the program's wording must be made here as well.
const std::string not_found_text =
    "The Karnex Game data was not found. This port needs your own copy of the game:\n"
    "- put the disc image(s) (.iso / .mdf / .bin / .img) or the installed game's folder next to the program, or\n"
    "- drop the disc image or the game folder onto the program, or\n"
    "- start it with --data PATH (an installed game folder, a disc image, or a folder of disc images, or of "
    "folders\n"
    "    holding them).\n"
    "The window also asks for it when started with a double-click. Once found, the place is remembered.";

// Paths in the server's log are compared in canonical form; fs::canonical throws when the path
// does not exist, so this is only called on places that do.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

TEST(Startup, CommandLineEnds) {
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Help asked for is the program's output, on standard output.
    auto help = run_serve({"--help"}, home.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out,
         "usage: zq-serve [--data DIR|IMAGE ...] [--cache DIR] [--saves DIR] [--saves-in server|browser] [--web DIR] "
         "[--listen ADDR:PORT] [--allow-host NAME ...] [--trace T.jsonl] [--fonts DIR] [--en-data DIR|IMAGE ...] "
         "[--open | --no-open] [--licenses] [PATH ...]\n"
         "       zq-serve --version\n"
         "  --allow-host NAME  also answer requests for the host name NAME (repeatable; ZQ_ALLOW_HOSTS=NAME,NAME).\n"
         "                     Requests for other names than IP addresses and localhost are refused, so that\n"
         "                     no web site can reach this server through a name of its own.\n");
    // Arguments are handled in order and the first ending wins: -h before --bogus exits 0, --bogus
    // before -h exits 2. --listen needs a numeric address and a port up to 65535, so "localhost",
    // a missing port, 65536 and an unbracketed IPv6 address are refused. --no-open alone finds no
    // data and ends with the not-found text; a missing --data path is named as not found.
    const Case cases[] = {
        {{"-h", "--bogus"}, 0, ""},
        {{"--bogus", "-h"}, 2, "zq-serve: unknown argument --bogus\n"},
        {{"--data", "x", "--cache"}, 2, "zq-serve: --cache: value missing\n"},
        {{"--listen", "localhost:8640"}, 2, "zq-serve: --listen ADDR:PORT, e.g. 127.0.0.1:8640\n"},
        {{"--listen", "127.0.0.1"}, 2, "zq-serve: --listen ADDR:PORT, e.g. 127.0.0.1:8640\n"},
        {{"--listen", "127.0.0.1:65536"}, 2, "zq-serve: --listen ADDR:PORT, e.g. 127.0.0.1:8640\n"},
        {{"--listen", "::1:8640"}, 2, "zq-serve: --listen ADDR:PORT, e.g. 127.0.0.1:8640\n"},
        {{"--no-open"}, 2, "zq-serve: " + not_found_text + "\n"},
        {{"--data", "/no/such/place"}, 2, "zq-serve: /no/such/place: not found\n"},
    };
    for (const auto& k : cases) {
        auto r = run_serve(k.args, home.path());
        EXPECT_EQ(r.status, k.status) << k.args[0];
        // For help rows only the start of the usage text is checked, since the full text is
        // compared above.
        if (k.args[0] == "-h") {
            EXPECT_TRUE(r.out.starts_with("usage: zq-serve ")) << r.out;
        }
        // Standard error is compared exactly, so each ending prints its one line and nothing else.
        EXPECT_EQ(r.err, k.err) << k.args[0];
    }
}

TEST(Startup, LicensesPrintsTheNoticesText) {
    TempDir home;
    // --licenses ends the run with the notices text before the later --bogus is looked at, so the
    // status is 0 with nothing on standard error.
    auto r = run_serve({"--licenses", "--bogus"}, home.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, zq::notices::text());
    EXPECT_EQ(r.err, "");
}

// The whole log is compared line by line in order: game data (given path, then the --data origin),
// cache, four font lines, saves place, the data and web pair, and the URL to open. The game data
// line repeats the path as given, while the other paths are canonical. Arial.ttf appears between
// the two Courier lines and Arial Bold, though only three font files are written by this test.
TEST(Startup, MessagesOfAFullStart) {
    ServeTree tree;
    for (const char* f : {"Courier New.ttf", "Courier New Bold.ttf", "Arial Bold.ttf"})
        write_file(tree.fonts / f, "font");
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    std::string fonts = canon(tree.fonts);
    std::string expected = "zq-serve: game data " + tree.data.string() + " (--data: " + tree.data.string() + ")\n" +
                           "zq-serve: PCM cache " + canon(tree.cache) + "\n" +
                           "zq-serve: font " + fonts + "/Courier New.ttf\n" +
                           "zq-serve: font " + fonts + "/Courier New Bold.ttf\n" +
                           "zq-serve: font " + fonts + "/Arial.ttf\n" +
                           "zq-serve: font " + fonts + "/Arial Bold.ttf\n" +
                           "zq-serve: saves on the server: " + canon(tree.saves) + "\n" +
                           "zq-serve: data " + canon(tree.data) + "  web " + canon(tree.web) + "\n" +
                           "zq-serve: open http://127.0.0.1:" + std::to_string(server.port()) + "/\n";
    EXPECT_EQ(server.log(), expected);
    // The file used to probe the saves folder for writing must be gone once start-up is over.
    EXPECT_FALSE(fs::exists(tree.saves / ".zq-serve-probe"));
    auto langs = get(server.port(), "/langs");
    ASSERT_TRUE(langs);
    // The one data folder is reported by /langs as "data TAB data".
    EXPECT_EQ(langs->body, "data\tdata\n");
}

TEST(Startup, WarningsThatDoNotStopTheServer) {
    ServeTree tree;
    // An installed game (its initial state marks it) without its database
    // is served from the host as it is, with a warning.
    fs::remove(tree.data / "Karnex.hdb");
    // A Karnex.gam without Karnex.hdb makes the folder count as installed game data: the server
    // starts and warns about the missing database instead of refusing it.
    write_file(tree.data / "Karnex.gam", "state");
    // No wasm in the web folder and no fonts folder each give a warning, not a fatal end.
    fs::remove(tree.web / "pkg/zq_web.wasm");
    fs::remove_all(tree.fonts);
    // The default saves folder lies under HOME. Given with --data, the
    // folder is taken without the test for the game database.
    Server server({"--data", tree.data.string(), "--web", tree.web.string()}, tree.home,
                  {{"ZQ_CACHE", (tree.dir / "no-cache").string()}});
    // ZQ_CACHE names a folder that does not exist, which gives the "no PCM cache" line.
    ASSERT_TRUE(server.ok()) << server.log();
    std::string log = server.log();
    std::string data = canon(tree.data);
    EXPECT_NE(log.find("zq-serve: warning: no Karnex.hdb in " + data + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("zq-serve: warning: " + canon(tree.web) + "/pkg/zq_web.wasm missing — this web folder has no "
                       "game page; name one that has it with --web DIR\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("zq-serve: no PCM cache — QDMC music stays silent (make it with zq-prep, or name its folder "
                       "with --cache DIR)\n"),
              std::string::npos)
        << log;
    // The Arial warning is only expected when neither of these system font places has Arial.ttf,
    // since the server may find it there.
    if (!fs::exists("/usr/share/fonts/truetype/msttcorefonts/Arial.ttf") && !fs::exists("/Library/Fonts/Arial.ttf")) {
        EXPECT_NE(log.find("zq-serve: warning: font Arial.ttf not found (--fonts DIR) — those texts fall back or stay "
                           "empty\n"),
                  std::string::npos)
            << log;
    }
#if defined(__APPLE__)
    // With no --saves given, the default saves folder lies under HOME, in a place that depends on
    // the platform.
    fs::path saves = tree.home / "Library/Application Support/zq-port/saves";
#else
    fs::path saves = tree.home / ".local/share/zq/saves";
#endif
    EXPECT_NE(log.find("zq-serve: saves on the server: " + canon(saves) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("zq-serve: data " + data + "  web "), std::string::npos) << log;
}

#if !defined(__APPLE__)
// On Linux the folders follow the XDG base directories: the variables when
// set, else their places under HOME. What earlier versions left in macOS's
// folders under HOME is still used while the new place has nothing, and
// said once with the new place.
TEST(Startup, LinuxFolders) {
    ServeTree tree;
    const auto xdg = tree.dir / "xdg";
    // Starts a fresh server with the same data and web folders, --no-open and the given
    // environment changes; each block below owns one.
    auto run_with = [&](const EnvChanges& env) {
        return std::make_unique<Server>(std::vector<std::string>{"--data", tree.data.string(), "--web",
                                                                 tree.web.string(), "--no-open"},
                                        tree.home, env);
    };
    {
        // With a qdmc-v1 folder in place, the log must name XDG_CACHE_HOME/zq as the PCM cache,
        // and saves go under XDG_DATA_HOME/zq/saves.
        fs::create_directories(xdg / "cache/zq/qdmc-v1");
        auto server = run_with({{"XDG_CONFIG_HOME", (xdg / "config").string()},
                                {"XDG_DATA_HOME", (xdg / "data").string()},
                                {"XDG_CACHE_HOME", (xdg / "cache").string()}});
        ASSERT_TRUE(server->ok()) << server->log();
        const std::string log = server->log();
        EXPECT_NE(log.find("zq-serve: saves on the server: " + canon(xdg / "data/zq/saves") + "\n"), std::string::npos)
            << log;
        EXPECT_NE(log.find("zq-serve: PCM cache " + canon(xdg / "cache/zq") + "\n"), std::string::npos) << log;
        // When the new places are used, no note about earlier versions is printed.
        EXPECT_EQ(log.find("earlier versions"), std::string::npos) << log;
    }
    {
        // Saves and a cache at the former places, nothing at the new ones.
        const auto former_saves = tree.home / "Library/Application Support/zq-port/saves";
        // Content sits only at the macOS-style places under HOME; with no XDG variables set, the
        // current places are .local/share/zq/saves and .cache/zq under HOME.
        const auto former_cache = tree.home / "Library/Caches/zq";
        write_file(former_saves / "OLD.x", save_body());
        fs::create_directories(former_cache / "qdmc-v1");
        auto server = run_with({});
        ASSERT_TRUE(server->ok()) << server->log();
        const std::string log = server->log();
        // The former places are used because the new ones have nothing.
        EXPECT_NE(log.find("zq-serve: saves on the server: " + canon(former_saves) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("zq-serve: PCM cache " + canon(former_cache) + "\n"), std::string::npos) << log;
        for (const auto& [former, current] :
             {std::pair{former_saves, tree.home / ".local/share/zq/saves"}, std::pair{former_cache, tree.home / ".cache/zq"}}) {
            const std::string line = "zq-serve: " + former.string() +
                                     " is where earlier versions kept this; it is still read, but its place is now " +
                                     current.string() + " (move it there)\n";
            EXPECT_NE(log.find(line), std::string::npos) << log;
            // find equal to rfind means each note appears exactly once.
            EXPECT_EQ(log.find(line), log.rfind(line)) << log;
        }
        auto listed = get(server->port(), "/saves/");
        ASSERT_TRUE(listed);
        // The save left in the former folder is served: the listing shows it at 24 bytes.
        EXPECT_EQ(listed->body, "24\tOLD.x\n");
    }
}
#endif

TEST(Startup, SavesPlaces) {
    ServeTree tree;
    fs::path inside = tree.data / "saves";
    std::string data = canon(tree.data);
    auto base = [&](const fs::path& saves) {
        return std::vector<std::string>{"--data", tree.data.string(), "--web", tree.web.string(),
                                        "--saves", saves.string()};
    };

    // A saves folder inside the game data cannot be used; with --saves-in server this is fatal
    // (status 2), and the reason is the last line. Port 0 keeps the listen from clashing with
    // anything.
    auto forced = base(inside);
    forced.insert(forced.end(), {"--saves-in", "server", "--listen", "127.0.0.1:0"});
    auto r = run_serve(forced, tree.home);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with("zq-serve: --saves-in server: no writable saves dir (" + inside.string() +
                                ": inside the game data)\n"))
        << r.err;

    {
        // Without --saves-in, the same place falls back to browser saves with a message, and
        // /saves-mode answers "browser".
        Server automatic(base(inside), tree.home);
        ASSERT_TRUE(automatic.ok()) << automatic.log();
        EXPECT_NE(automatic.log().find("zq-serve: no writable saves dir (" + inside.string() +
                                       ": inside the game data) — the page keeps its saves in the browser\n"),
                  std::string::npos)
            << automatic.log();
        auto mode = get(automatic.port(), "/saves-mode");
        ASSERT_TRUE(mode);
        EXPECT_EQ(mode->body, "browser\n");
    }
    {
        // A file where the folder should be: the probe fails, yet forcing the
        // browser prints only the browser line.
        write_file(tree.dir / "blocked", "file");
        // "blocked" is a file, so its saves subfolder cannot be made; forced browser mode still
        // prints only the browser line and no "writable" complaint.
        auto args = base(tree.dir / "blocked" / "saves");
        args.insert(args.end(), {"--saves-in", "browser"});
        Server browser(args, tree.home);
        ASSERT_TRUE(browser.ok()) << browser.log();
        std::string log = browser.log();
        EXPECT_NE(log.find("zq-serve: saves in the browser (--saves-in browser): each browser keeps its own slots "
                           "(IndexedDB)\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("writable"), std::string::npos) << log;
    }
    {
        // The probe runs whatever the place, so the folder exists afterwards.
        auto args = base(tree.dir / "new" / "saves");
        args.insert(args.end(), {"--saves-in", "browser"});
        Server browser(args, tree.home);
        ASSERT_TRUE(browser.ok()) << browser.log();
        // The probe runs even when browser mode is forced, so the missing folder is created.
        EXPECT_TRUE(fs::is_directory(tree.dir / "new" / "saves"));
    }
    {
        auto args = base(tree.dir / "blocked" / "saves");
        Server automatic(args, tree.home);
        ASSERT_TRUE(automatic.ok()) << automatic.log();
        // In automatic mode the blocked place is reported with the system's ENOTDIR text and the
        // server falls back to the browser.
        EXPECT_NE(automatic.log().find("zq-serve: no writable saves dir (" + (tree.dir / "blocked/saves").string() +
                                       ": " + os_text(ENOTDIR) + ") — the page keeps its saves in the browser\n"),
                  std::string::npos)
            << automatic.log();
    }
}

TEST(Startup, InvalidSavesPlaceEndsAfterTheEarlierMessages) {
    ServeTree tree;
    auto r = run_serve({"--data", tree.data.string(), "--web", tree.web.string(), "--cache", tree.cache.string(),
                        "--fonts", tree.fonts.string()},
                       tree.home, {{"ZQ_SAVES_IN", "cloud"}});
    // An unknown ZQ_SAVES_IN is fatal, but only after the cache and font lines, so the saves mode
    // is checked later in start-up than those.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("zq-serve: PCM cache "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zq-serve: font " + canon(tree.fonts) + "/Arial.ttf\n"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("zq-serve: --saves-in cloud: server or browser\n")) << r.err;
    // The command line overrides the environment.
    auto ok = run_serve({"--data", tree.data.string(), "--web", tree.web.string(), "--saves-in", "browser",
                         "--listen", "192.0.2.1:1"},
                        tree.home, {{"ZQ_SAVES_IN", "cloud"}});
    EXPECT_EQ(ok.err.find("server or browser"), std::string::npos) << ok.err;
}

TEST(Startup, WebFolderAndListenFailures) {
    ServeTree tree;
    auto web = run_serve({"--data", tree.data.string(), "--web", (tree.dir / "no-web").string()}, tree.home);
    // A missing --web folder is fatal, with the system's ENOENT text as the last line.
    EXPECT_EQ(web.status, 2);
    EXPECT_TRUE(web.err.ends_with("zq-serve: --web " + (tree.dir / "no-web").string() +
                                  ": " + os_text(ENOENT) + "\n"))
        << web.err;

    // 192.0.2.1 (a documentation address) is not loopback, and no host owns
    // it, so the warning comes and the bind then fails.
    auto lan = run_serve({"--data", tree.data.string(), "--web", tree.web.string(), "--listen", "192.0.2.1:9000"},
                         tree.home);
    // The warning comes before the bind, the bind error is the last line, and no "open" line
    // follows because the server never listened.
    EXPECT_EQ(lan.status, 2);
    EXPECT_NE(lan.err.find("zq-serve: WARNING: listening on 192.0.2.1:9000 — reachable from other machines. The game "
                           "files are your own\n          licensed copy: use this on a trusted LAN only and NEVER "
                           "expose this port to the internet.\n"),
              std::string::npos)
        << lan.err;
    EXPECT_TRUE(lan.err.ends_with("zq-serve: 192.0.2.1:9000: " + os_text(EADDRNOTAVAIL) + "\n"))
        << lan.err;
    EXPECT_EQ(lan.err.find("zq-serve: open "), std::string::npos);
}

TEST(Startup, Ipv6LoopbackNeedsNoWarning) {
    ServeTree tree;
    // The bracketed form is the accepted IPv6 spelling; the test is skipped when the log gives the
    // system's reason for EADDRNOTAVAIL or EAFNOSUPPORT.
    Server server({"--data", tree.data.string(), "--web", tree.web.string(), "--listen", "[::1]:0"}, tree.home);
    if (!server.ok() && (server.log().find(os_reason(EADDRNOTAVAIL)) != std::string::npos ||
                         server.log().find(os_reason(EAFNOSUPPORT)) != std::string::npos))
        GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(server.ok()) << server.log();
    // Loopback, whether IPv4 or IPv6, gets no WARNING, and the URL to open keeps the brackets.
    EXPECT_EQ(server.log().find("WARNING"), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("zq-serve: open http://[::1]:" + std::to_string(server.port()) + "/\n"),
              std::string::npos)
        << server.log();
}

// The lines a fake opener has written so far: it appends its arguments as
// one line per call, so a line is complete once its line break is there.
std::string opened_lines(const fs::path& p) {
    std::string text = read_file(p);
    // A trailing partial line is dropped; with no line break at all, rfind gives npos, npos + 1
    // wraps to 0 and the result is empty.
    return text.substr(0, text.rfind('\n') + 1);
}

// Waits until the fake opener has written a line naming port.
std::string wait_for_opened(const fs::path& p, int port) {
    // For port 8640 the wanted text is ":8640/\n". Polls 1000 times at 10 ms, about ten seconds,
    // and on timeout returns what is there so the failed comparison shows it.
    const std::string want = ":" + std::to_string(port) + "/\n";
    for (int i = 0; i < 1000; ++i) {
        std::string lines = opened_lines(p);
        if (lines.find(want) != std::string::npos) return lines;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return opened_lines(p);
}

TEST(Startup, OpensThePageWithThePlatformOpener) {
    ServeTree tree;
    fs::path bin = tree.dir / "bin";
    // The opener of the desktop: xdg-open on Linux and the BSDs, open on macOS.
    for (const char* opener : {"xdg-open", "open"}) {
        write_file(bin / opener, "#!/bin/sh\necho \"$@\" >> \"${0%/*}/opened\"\n");
        // owner_all includes execute, which PATH lookup needs.
        fs::permissions(bin / opener, fs::perms::owner_all);
    }

    // An option turns opening off unless --open follows. The quiet server
    // has answered a request, so it is past the point where it would have
    // started the opener; the opener started by the second server then
    // writes the only line.
    Server quiet({"--data", tree.data.string(), "--web", tree.web.string()}, tree.home, {{"PATH", bin.string()}},
                 true);
    // A server started without --open must not open the page; getting an answer from it shows it
    // is past that point.
    ASSERT_TRUE(quiet.ok()) << quiet.log();
    ASSERT_TRUE(get(quiet.port(), "/"));
    Server server({"--data", tree.data.string(), "--web", tree.web.string(), "--no-open", "--open"}, tree.home,
                  {{"PATH", bin.string()}}, true);
    ASSERT_TRUE(server.ok()) << server.log();
    // The exact equality proves there is only one line: the quiet server wrote none, and
    // "--no-open --open" lets the later --open win.
    EXPECT_EQ(wait_for_opened(bin / "opened", server.port()),
              "http://127.0.0.1:" + std::to_string(server.port()) + "/\n");
}

TEST(Startup, ReportsWhenNoOpenerExists) {
    // Skipped when the spawn reports no exec failure on this system, since the message checked
    // here could then never appear.
    if (auto why = spawn_hides_exec_failure()) GTEST_SKIP() << *why;
    ServeTree tree;
    Server server({"--data", tree.data.string(), "--web", tree.web.string(), "--open"}, tree.home,
                  {{"PATH", (tree.dir / "empty-bin").string()}}, true);
    ASSERT_TRUE(server.ok()) << server.log();
    // The opener fails after the server is up, so the log is polled up to 100 times at 10 ms for
    // the message, which must end it with the system's ENOENT text and the URL.
    for (int i = 0; i < 100 && server.log().find("could not open") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.log().ends_with("zq-serve: could not open a browser (" + os_text(ENOENT) + "): "
                                       "open http://127.0.0.1:" +
                                       std::to_string(server.port()) + "/ yourself\n"))
        << server.log();
}

}  // namespace
