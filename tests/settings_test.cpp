// The player's settings file: defaults and the settings table, values and
// their warnings, the file text, where the file lives, and how it is read
// and replaced.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "support/os_text.hpp"
#include "support/tmpdir.hpp"
#include "support/env.hpp"
#include "zq/front/settings/settings.hpp"
#include "zq/layout/layout.hpp"

using namespace zq;
using namespace zq::test;
using zq::front::settings::Settings;
namespace settings = zq::front::settings;
namespace fs = std::filesystem;

namespace {

// First line of any text from to_text; the defaults test expects exactly this line followed by
// default_lines.
const std::string header = "# The Karnex port: player settings (the in-game settings screen writes this file)\n";

// The thirteen table keys in table order, each with its default value. Tests edit copies of this
// to build the text they expect, as the written-order test does when it replaces the volume line.
const std::string default_lines =
    "scale = fsr\nwindow = 2\nfullscreen = off\nvolume = 100\nav_delay = auto\ncaptions = game\nsubs = auto\n"
    "game_lang = ru\nlong_timers = wine\noverlay = off\npause_hidden = on\npad = free\npad_speed = 100\n";

using EnvVar = zq::test::ScopedEnv;

// Returns permission bits only. The mask 07777 keeps the read/write/execute bits plus setuid,
// setgid and sticky, and drops the file-type bits of st_mode.
unsigned mode_of(const fs::path& p) {
    // Zero-initialised, so the result is 0 if stat leaves it unfilled.
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

// The table's key order has to match the order of default_lines, because to_text writes the table
// keys in that order.
TEST(Settings, DefaultsAndTable) {
    EXPECT_EQ(Settings::defaults().to_text(), header + default_lines);
    auto t = settings::table();
    // Thirteen keys, matching the thirteen lines of default_lines.
    ASSERT_EQ(t.size(), 13u);
    std::string keys;
    for (const auto& o : t) keys += std::string(o.key) + " ";
    EXPECT_EQ(keys,
              "scale window fullscreen volume av_delay captions subs game_lang long_timers overlay pause_hidden pad "
              "pad_speed ");
    const auto* scale = settings::opt("scale");
    ASSERT_TRUE(scale);
    EXPECT_EQ(scale->label, "Scaling");
    EXPECT_EQ(scale->shortcut, "F2");
    ASSERT_EQ(scale->choices.size(), 3u);
    EXPECT_EQ(scale->choices[0].label, "smooth (FSR)");
    // The rename pair "pixelated" to "nearest" is the one that makes "scale = pixelated" in a file
    // become "nearest" in the line-parsing test.
    EXPECT_EQ(scale->screen_migrate, 1);
    ASSERT_EQ(scale->screen_renames.size(), 2u);
    EXPECT_EQ(scale->screen_renames[0].now, "nearest");
    EXPECT_EQ(scale->screen_renames[0].before, "pixelated");
    EXPECT_EQ(settings::opt("window")->screen_group, 1);
    EXPECT_EQ(settings::opt("av_delay")->screen_group, 3);
    EXPECT_EQ(settings::opt("av_delay")->choices.size(), 8u);
    // Volume has no list of choices; it is a number, and its warning gives the range 0..100.
    EXPECT_TRUE(settings::opt("volume")->choices.empty());
    EXPECT_EQ(settings::opt("volume")->shortcut, "Alt+0-9");
    EXPECT_EQ(settings::opt("pad")->choices[1].label, "centred pointer (PS1)");
    EXPECT_EQ(settings::opt("pad_speed")->choices[4].label, "fast");
    // data and host_prefs are accepted from a file and written back to it, but they are not in the
    // table, so opt finds neither.
    EXPECT_EQ(settings::opt("data"), nullptr);
    EXPECT_EQ(settings::opt("host_prefs"), nullptr);
}

// Each line is parsed on its own over fresh defaults. The case then checks the stored value of one
// key and the exact warning list.
TEST(Settings, FileLinesAndTheirWarnings) {
    struct Case {
        std::string line;
        std::string key, value;  // the stored value after the line
        std::string warning;     // empty: none
    };
    // Volume takes a decimal number, rounds it and clamps it to 0..100. For example, 55.5 becomes
    // 56, 2.5 becomes 3 and 250 becomes 100. A trailing % (even doubled) and a leading + are
    // accepted, and 1e-999 underflows to 0. Infinities, NaN, hex and overflowing exponents are
    // refused, and the default is kept with a warning.
    const Case cases[] = {
        {"volume = 55.5%", "volume", "56", ""},
        {"volume = -3", "volume", "0", ""},
        {"volume = 250", "volume", "100", ""},
        {"volume = 2.5", "volume", "3", ""},
        {"volume = -0.4", "volume", "0", ""},
        {"volume =  40 %% ", "volume", "40", ""},
        {"volume = +7", "volume", "7", ""},
        {"volume = 1e1", "volume", "10", ""},
        {"volume = 1e-999", "volume", "0", ""},
        {"volume = loud", "volume", "100", "volume: loud? (0..100)"},
        {"volume = inf", "volume", "100", "volume: inf? (0..100)"},
        {"volume = -infinity", "volume", "100", "volume: -infinity? (0..100)"},
        {"volume = nan", "volume", "100", "volume: nan? (0..100)"},
        {"volume = 1e999", "volume", "100", "volume: 1e999? (0..100)"},
        {"volume = %", "volume", "100", "volume: %? (0..100)"},
        {"volume = 0x10", "volume", "100", "volume: 0x10? (0..100)"},
        {"scale = smooth", "scale", "linear", ""},
        {"scale = pixelated", "scale", "nearest", ""},
        {"scale = SMOOTH", "scale", "fsr", "scale: SMOOTH? (fsr | linear | nearest)"},
        {"long_timers = px", "long_timers", "wine", ""},
        {"long_timers = bottle", "long_timers", "wine", ""},
        {"long_timers = nt", "long_timers", "nt", ""},
        {"av_delay = 30", "av_delay", "auto", "av_delay: 30? (auto | 0 | 20 | 50 | 100 | 150 | 200 | 250)"},
        {"colour = red", "scale", "fsr", "unknown setting colour"},
        {"just words", "scale", "fsr", "not key = value: just words"},
        {"  \t  # a comment", "scale", "fsr", ""},
        {"", "scale", "fsr", ""},
        {"pad=centred", "pad", "centred", ""},
        {"\xc2\xa0pad_speed = 150\xe3\x80\x80", "pad_speed", "150", ""},
        {"data = /a b:/c ", "data", "/a b:/c", ""},
        {"host_prefs = 3d0:5 0x369:-1", "host_prefs", "3d0:5 0x369:-1", ""},
        {"host_prefs = 0x0x3D0:2147483647", "host_prefs", "0x0x3D0:2147483647", ""},
    };
    // A newline is appended so the line is parsed as a whole line of a file.
    for (const auto& c : cases) {
        auto p = Settings::parse_over(Settings::defaults(), c.line + "\n");
        auto v = p.settings.get(c.key);
        ASSERT_TRUE(v) << c.line;
        EXPECT_EQ(*v, c.value) << c.line;
        // The streamed message is only built when the expectation fails, which happens only when
        // warnings is non-empty, so front() always has an element there.
        if (c.warning.empty()) EXPECT_TRUE(p.warnings.empty()) << c.line << ": " << p.warnings.front();
        else EXPECT_EQ(p.warnings, std::vector<std::string>{c.warning}) << c.line;
    }
}

// Words may be separated by spaces or tabs. A var may carry a 0x prefix, even twice, and a value
// is a signed decimal that fits in 32 bits.
TEST(Settings, HostPrefs) {
    auto ok = settings::parse_host_prefs("3d0:5 0x369:-1\t0x0x13b6:0");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (settings::HostPrefs{{0x3d0, 5}, {0x369, -1}, {0x13b6, 0}}));
    EXPECT_TRUE(settings::parse_host_prefs("")->empty());
    // Among these, 2147483648 and -2147483649 fall just outside the 32-bit range; "3d0:+5" shows a
    // plus sign is refused here, unlike in volume.
    const char* bad[] = {"3d8:1", "3d0", "3d0:", ":5", "0x:5", "3d0:+5", "3d0:2147483648", "3d0:-2147483649",
                         "3d0:1.5", "1003d0:1", "xyz:1", "3e4:1", "0X3d0:1", "-3d0:1"};
    for (const char* word : bad) {
        // Each bad word sits between two good ones, so the error has to name that middle word
        // rather than the first word or the last.
        std::string text = std::string("3d0:1 ") + word + " 3d1:2";
        auto r = settings::parse_host_prefs(text);
        ASSERT_FALSE(r) << word;
        EXPECT_EQ(r.error().text(), fmt::format("host_prefs: {}? (var:value, var in hex)", word));
    }
    // A bad line keeps the earlier host_prefs.
    auto p = Settings::parse_over(Settings::defaults(), "host_prefs = 3d0:5\nhost_prefs = 3d8:1\n");
    EXPECT_EQ(p.settings.get("host_prefs"), "3d0:5");
    EXPECT_EQ(p.warnings, std::vector<std::string>{"host_prefs: 3d8:1? (var:value, var in hex)"});
    // An empty value removes it.
    p = Settings::parse_over(p.settings, "host_prefs =\n");
    EXPECT_FALSE(p.settings.get("host_prefs"));
}

// The input mixes CRLF and LF line ends, sets data twice and includes two bad lines. Warnings come
// back in line order.
TEST(Settings, OrderOfTheWrittenFile) {
    auto p = Settings::parse_over(Settings::defaults(),
                                  "data = /first\r\nvolume = 10\nhost_prefs = 369:1\ndata = /second\nbad\nwindow=9\n");
    EXPECT_EQ(p.warnings, (std::vector<std::string>{"not key = value: bad", "window: 9? (1 | 2 | 3)"}));
    std::string lines = default_lines;
    // 12 is the length of "volume = 100".
    lines.replace(lines.find("volume = 100"), 12, "volume = 10");
    // Keys outside the table follow the table keys in the order of their last setting. data was
    // set again after host_prefs, so it is written after host_prefs.
    EXPECT_EQ(p.settings.to_text(), header + lines + "host_prefs = 369:1\ndata = /second\n");
    // A table key missing from the list is not added by a line.
    Settings few;
    few.entries = {{"volume", "5"}};
    auto q = Settings::parse_over(few, "scale = linear\nvolume = 6\n");
    EXPECT_EQ(q.settings.entries, (decltype(few.entries){{"volume", "6"}}));
    EXPECT_TRUE(q.warnings.empty());
}

// Paths are joined with ":" in the order given. Spaces inside a path and non-ASCII UTF-8 are kept
// as they are.
TEST(Settings, DataPaths) {
    Settings s = Settings::defaults();
    std::vector<fs::path> ok{"/games/CD1.iso", "/games/dir with space/CD2.iso", "/gämes"};
    ASSERT_TRUE(s.set_data_paths(ok));
    EXPECT_EQ(s.get("data"), "/games/CD1.iso:/games/dir with space/CD2.iso:/gämes");
    struct Bad {
        std::string path, message;
    };
    // A newline in a path would put a second line, here a volume setting, into the file, so
    // control characters are refused. These include DEL and the escaped two-byte sequence. Invalid
    // UTF-8 is reported without echoing the path.
    const Bad bad[] = {
        {"/a:b", "data: /a:b: holds the path-list separator \":\""},
        {"/a\nvolume = 0", "data: /a\nvolume = 0: holds a control character"},
        {"/a\rb", "data: /a\rb: holds a control character"},
        {"/a\x7f", "data: /a\x7f: holds a control character"},
        {"/a\xc2\x85", "data: /a\xc2\x85: holds a control character"},
        {"/a ", "data: /a : begins or ends with white space"},
        {" /a", "data:  /a: begins or ends with white space"},
        {"/a\xe3\x80\x80", "data: /a\xe3\x80\x80: begins or ends with white space"},
        {"/a\xff", "data: not a UTF-8 path"},
    };
    for (const auto& b : bad) {
        // Work on a copy so each case starts from the same data value.
        Settings t = s;
        std::vector<fs::path> paths{"/ok", b.path};
        auto r = t.set_data_paths(paths);
        ASSERT_FALSE(r) << b.path;
        EXPECT_EQ(r.error().text(), b.message);
        // The list is refused as a whole: the valid "/ok" in front of the bad path is not stored
        // either.
        EXPECT_EQ(t.get("data"), s.get("data")) << "changed by a refused path";
    }
    // No paths: no data line.
    ASSERT_TRUE(s.set_data_paths({}));
    EXPECT_FALSE(s.get("data"));
}

// Each block's EnvVar objects last only to the end of that block. An EnvVar given nullptr unsets
// the variable.
TEST(Settings, ConfigPath) {
    {
        // A non-empty ZQ_CONFIG is used as given, whatever HOME says.
        EnvVar c("ZQ_CONFIG", "/x/settings.txt"), h("HOME", "/home/p");
        EXPECT_EQ(settings::config_path(), fs::path("/x/settings.txt"));
    }
    {
        // An empty ZQ_CONFIG counts as unset, so the path is built under HOME, in a different
        // folder on Apple platforms.
        EnvVar c("ZQ_CONFIG", ""), h("HOME", "/home/p"), x("XDG_CONFIG_HOME", nullptr);
#if defined(__APPLE__)
        EXPECT_EQ(settings::config_path(), fs::path("/home/p/Library/Application Support/zq-port/settings.txt"));
#else
        EXPECT_EQ(settings::config_path(), fs::path("/home/p/.config/zq/settings.txt"));
#endif
    }
    {
        // With no usable HOME, empty or unset, there is no config path at all.
        EnvVar c("ZQ_CONFIG", nullptr), h("HOME", ""), x("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(settings::config_path(), std::nullopt);
    }
    {
        EnvVar c("ZQ_CONFIG", nullptr), h("HOME", nullptr), x("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(settings::config_path(), std::nullopt);
    }
}

#if !defined(__APPLE__)
// Earlier versions kept the settings in macOS's folder on Linux too. A file
// there is still found while the new place has none, and said once; once
// the new place has one, that one counts.
TEST(Settings, FormerPlaceIsStillFound) {
    TempDir home;
    EnvVar c("ZQ_CONFIG", nullptr), h("HOME", home.path().c_str()), x("XDG_CONFIG_HOME", nullptr);
    const fs::path former = home / "Library/Application Support/zq-port/settings.txt";
    const fs::path current = home / ".config/zq/settings.txt";
    // Neither file exists yet, so the current place is given.
    EXPECT_EQ(settings::config_path(), current);
    zq::test::write_file(former, "data = /old\n");
    EXPECT_EQ(settings::config_path(), former);
    // Asked a second time, it must still give the former place, and the check below shows it is
    // listed only once.
    EXPECT_EQ(settings::config_path(), former);
    auto places = zq::layout::former_places();
    ASSERT_EQ(std::count_if(places.begin(), places.end(), [&](const auto& p) { return p.former == former; }), 1);
    for (const auto& p : places)
        if (p.former == former) {
            EXPECT_EQ(p.current, current);
            EXPECT_EQ(zq::layout::former_place_note(p),
                      former.string() + " is where earlier versions kept this; it is still read, but its place is now " +
                          current.string() + " (move it there)");
        }
    // Once the current place holds a file, it wins even though the former file is still there.
    zq::test::write_file(current, "data = /new\n");
    EXPECT_EQ(settings::config_path(), current);
}
#endif

// A file that cannot be used leaves the base settings untouched and adds no warnings; read_text is
// what reports why. Both bad files begin with a valid volume line, so this also shows that nothing
// from a refused file is applied.
TEST(Settings, LoadGivesTheBaseForFilesItCannotUse) {
    TempDir dir;
    Settings base = Settings::defaults();
    ASSERT_TRUE(base.set("volume", "5"));
    write_file(dir / "not-utf8.txt", "volume = 7\n\xff\n");
    // 2 << 20 is 2097152 bytes, twice the 1048576-byte limit in the expected message.
    write_file(dir / "huge.txt", "volume = 7\n" + std::string(2 << 20, '#'));
    fs::create_directory(dir / "folder.txt");
    // The mkfifo result is checked because the fifo case is meaningless if it could not be made.
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string error;
    };
    const Case cases[] = {
        {"missing.txt", os_text(ENOENT)},
        {"not-utf8.txt", "not UTF-8 text"},
        {"huge.txt", "larger than 1048576 bytes, not a settings file"},
        {"folder.txt", os_text(EISDIR)},
        {"fifo.txt", "not a regular file"},
    };
    for (const auto& c : cases) {
        auto p = Settings::load(dir / c.name, base);
        EXPECT_EQ(p.settings.entries, base.entries) << c.name;
        EXPECT_TRUE(p.warnings.empty()) << c.name;
        auto t = settings::read_text(dir / c.name);
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error().text(), c.error);
    }
    // A readable file is applied line by line: the good volume line is kept, and the bad line only
    // adds a warning.
    write_file(dir / "ok.txt", "volume = 7\nwhat\n");
    auto p = Settings::load(dir / "ok.txt", base);
    EXPECT_EQ(p.settings.get("volume"), "7");
    EXPECT_EQ(p.warnings, std::vector<std::string>{"not key = value: what"});
}

// Only lines for the given keys change. Comments, an invalid volume, an unknown key and a line
// with no "=" all stay as written.
TEST(Settings, RewriteChangesOnlyTheGivenKeys) {
    const std::string text =
        "# mine\r\n"
        "volume = loud\r\n"
        "data = /old\r\n"
        "colour = red\r\n"
        "  data=/older  \r\n"
        "no equals here\r\n"
        "scale = pixelated";
    Settings s = Settings::parse_over(Settings::defaults(), text).settings;
    std::vector<fs::path> paths{"/new"};
    ASSERT_TRUE(s.set_data_paths(paths));
    const std::string_view keys[] = {"data", "pause_hidden"};
    // The first data line gets the new value and the later indented data line is dropped. The last
    // line gains the file's own "\r\n" before pause_hidden, which the text lacks, is appended.
    EXPECT_EQ(s.rewrite(text, keys),
              "# mine\r\n"
              "volume = loud\r\n"
              "data = /new\r\n"
              "colour = red\r\n"
              "no equals here\r\n"
              "scale = pixelated\r\n"
              "pause_hidden = on\r\n");
    // Lists the key of every key = value line in file order, including unknown keys and repeats,
    // and skips comments and lines with no "=".
    EXPECT_EQ(settings::line_keys(text),
              (std::vector<std::string>{"volume", "data", "colour", "data", "scale"}));
    // Added lines start on a line of their own; an empty file gains just them.
    EXPECT_EQ(s.rewrite("", std::span(keys, 1)), "data = /new\n");
    // A last line without an end is ended first, so the added line stands on its own.
    EXPECT_EQ(s.rewrite("x = 1", std::span(keys, 1)), "x = 1\ndata = /new\n");
}

TEST(Settings, SaveReplacesTheFileAtTheLinkTargetKeepingItsMode) {
    TempDir dir;
    Settings s = Settings::defaults();
    // Missing folders are made.
    fs::path fresh = dir / "a/b/settings.txt";
    // Neither a nor b exists yet.
    ASSERT_TRUE(s.save(fresh));
    EXPECT_EQ(read_file(fresh), header + default_lines);

    // A link (to a link) to the real file: the file is replaced, the links stay.
    fs::path real = dir / "real/settings.txt";
    write_file(real, "old\n");
    ::chmod(real.c_str(), 0600);
    // A relative link target resolves from the link's own folder, dir/a, which leads to
    // dir/real/settings.txt.
    fs::create_symlink("../real/settings.txt", dir / "a/mid.txt");
    fs::create_symlink(dir / "a/mid.txt", dir / "link.txt");
    ASSERT_TRUE(settings::write_file(dir / "link.txt", "new\n"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "a/mid.txt"));
    EXPECT_EQ(read_file(real), "new\n");
    // The mode set to 0600 above survives the replacement.
    EXPECT_EQ(mode_of(real), 0600u);

    // A dangling link: the file is made where it points.
    fs::create_symlink("elsewhere/s.txt", dir / "dangling.txt");
    ASSERT_TRUE(settings::write_file(dir / "dangling.txt", "x\n"));
    // The target is relative to dir, and the folder "elsewhere" did not exist before the write.
    EXPECT_EQ(read_file(dir / "elsewhere/s.txt"), "x\n");

    // A link loop fails and writes nothing.
    fs::create_symlink(dir / "loop2", dir / "loop1");
    fs::create_symlink(dir / "loop1", dir / "loop2");
    auto r = settings::write_file(dir / "loop1", "x\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), os_text(ELOOP));

    // Nothing but the file itself is left in its folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "real")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"settings.txt"});
}

// Limiting the file size makes the write fail the way a full disk does, and the old content must
// survive intact.
TEST(Settings, AFullDiskLeavesTheOldFile) {
    TempDir dir;
    fs::path file = dir / "settings.txt";
    write_file(file, "volume = 3\n");
    // A file size limit fails the write the way a full disk does, also for root.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // 16 bytes is less than the header alone, so the save cannot finish.
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = Settings::defaults().save(file);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), os_text(EFBIG));
    EXPECT_EQ(read_file(file), "volume = 3\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    // No leftover file from the failed save remains next to the real one.
    EXPECT_EQ(names, std::vector<std::string>{"settings.txt"});
}
