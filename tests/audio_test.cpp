// Movie sound for the PCM cache: the sound laid out along edit lists, the
// movie candidates of a data folder, running a child process, and whole
// conversion runs with the real ffmpeg over movies on the host, inside a
// disc image and inside an installer archive.
#include <gtest/gtest.h>

#include <fcntl.h>
// openpty() comes from <pty.h> on Linux and from <util.h> on macOS.
#if __has_include(<pty.h>)
#include <pty.h>
#else
#include <util.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "support/gentee_archive.hpp"
#include "support/game_discs.hpp"
#include "support/os_text.hpp"
#include "support/system_limits.hpp"
#include "support/tmpdir.hpp"
#include "support/names.hpp"
#include "zq/gentee/gentee.hpp"
#include "zq/iso/iso.hpp"
#include "zq/media/audio/audio.hpp"
#include "zq/vfs/vfs.hpp"

using namespace zq;
using namespace zq::media;
using audio::Pcm;
namespace fs = std::filesystem;

namespace {

const fs::path tone = fs::path(ZQ_FIXTURES) / "qdmc/tone-8k-mono.mov";

// The game data's file access, installed before any test reads a file.
const bool vfs_installed = vfs::install().has_value();

qt::Movie sound_movie(std::uint32_t movie_scale, std::uint32_t media_scale, std::uint64_t media_duration,
                      std::vector<qt::Edit> edits) {
    qt::Movie m;
    m.timescale = movie_scale;
    qt::Track video;
    video.kind = qt::Kind::Video;
    m.tracks.push_back(video);
    qt::Track t;
    t.kind = qt::Kind::Sound;
    t.timescale = media_scale;
    t.duration = media_duration;
    t.format = qt::fourcc("QDMC");
    t.sound = qt::SoundDesc{media_scale, 1, 16, 1, 0};
    t.edits = std::move(edits);
    m.tracks.push_back(t);
    return m;
}

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from = 1) {
    std::vector<std::int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + i);
    return v;
}

TEST(Place, EditLists) {
    struct Case {
        const char* what;
        qt::Movie movie;
        Pcm in;
        std::vector<std::int16_t> out;
    };
    const std::vector<std::int16_t> six = ramp(6);
    const Case cases[] = {
        {"no edits: cut to the media duration", sound_movie(10, 10, 4, {}), Pcm{six, 10, 1}, {1, 2, 3, 4}},
        {"no edits, fewer frames than the duration", sound_movie(10, 10, 8, {}), Pcm{six, 10, 1}, six},
        {"duration 0 cuts nothing", sound_movie(10, 10, 0, {}), Pcm{six, 10, 1}, six},
        {"empty edit, then the sound from its start", sound_movie(10, 10, 6, {{2, -1}, {3, 0}}), Pcm{six, 10, 1},
         {0, 0, 1, 2, 3}},
        {"movie time scale differs", sound_movie(5, 10, 6, {{1, -1}, {2, 2}}), Pcm{six, 10, 1}, {0, 0, 3, 4, 5, 6}},
        {"two channels", sound_movie(10, 10, 3, {{1, -1}, {2, 1}}), Pcm{six, 10, 2}, {0, 0, 3, 4, 5, 6}},
        {"an edit past the decoded sound is cut short", sound_movie(10, 10, 0, {{4, 4}}), Pcm{six, 10, 1}, {5, 6}},
        {"an edit starting past it adds nothing", sound_movie(10, 10, 0, {{4, 9}, {1, 0}}), Pcm{six, 10, 1}, {1}},
        {"another rate: unplaced and uncut", sound_movie(10, 11, 2, {{1, -1}}), Pcm{six, 10, 1}, six},
    };
    for (const auto& c : cases) {
        auto r = audio::place(c.movie, c.in);
        ASSERT_TRUE(r) << c.what << ": " << r.error().text();
        EXPECT_EQ(r->samples, c.out) << c.what;
        EXPECT_EQ(r->rate, c.in.rate);
        EXPECT_EQ(r->channels, c.in.channels);
    }
    qt::Movie silent;
    EXPECT_EQ(audio::place(silent, Pcm{six, 10, 1})->samples, six);
}

TEST(Place, AbsurdEditsAreRefusedNotAllocated) {
    const std::string reason = fmt::format("its edit list lays out more than {} hours of sound",
                                           audio::max_sound_seconds / 3600);
    struct Case {
        const char* what;
        qt::Movie movie;
        std::uint16_t channels;
    };
    const Case cases[] = {
        {"an empty edit of 2^32 seconds", sound_movie(1, 8000, 10, {{0xFFFFFFFFull, -1}}), 1},
        {"an empty edit of the longest duration", sound_movie(1, 8000, 10, {{~0ull, -1}}), 2},
        {"many edits replaying the sound", sound_movie(8000, 8000, 0, std::vector<qt::Edit>(200000, {8000 * 60, 0})),
         1},
        {"a few hours and a frame", sound_movie(1, 8000, 10, {{audio::max_sound_seconds, -1}, {1, 0}}), 1},
    };
    for (const auto& c : cases) {
        auto r = audio::place(c.movie, Pcm{std::vector<std::int16_t>(8000 * 60 * c.channels, 1), 8000, c.channels});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), reason);
    }
    // Exactly the bound is still laid out.
    auto ok = audio::place(sound_movie(1, 100, 10, {{audio::max_sound_seconds, -1}}), Pcm{{1}, 100, 1});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->frames(), audio::max_sound_seconds * 100);
}

TEST(Place, MediaFrames) {
    qt::Track t;
    t.timescale = 600;
    t.duration = 1200;
    EXPECT_EQ(audio::media_frames(t, 600), 1200u);
    EXPECT_EQ(audio::media_frames(t, 8000), 16000u);
    t.duration = ~0ull;
    EXPECT_EQ(audio::media_frames(t, 8000), ~0ull);  // capped, not wrapped
}

TEST(Files, TwoLevelsSortedByComponents) {
    test::TempDir d;
    if (!test::distinguishes_case(d.path()))
        GTEST_SKIP() << "the temporary folder's file system takes \"a\" and \"A\" as one name; "
                        "Files.SortedByComponentsWithoutCase runs here instead";
    for (const char* f : {"b.mov", "a/z.mov", "a/deep/not.mov", "a-b/x.mov", "A/y.mov", "c/d/e/f.mov"})
        test::write_file(d / f, "x");
    fs::create_directories(d / "empty");
    std::vector<std::string> got;
    for (const auto& p : audio::files(d.path())) got.push_back(p.lexically_relative(d.path()).string());
    // "a/z.mov" sorts before "a-b/x.mov": components compare, not whole texts.
    EXPECT_EQ(got, (std::vector<std::string>{"A/y.mov", "a/z.mov", "a-b/x.mov", "b.mov"}));
    EXPECT_TRUE(audio::files(d / "missing").empty());
}

TEST(Files, SortedByComponentsWithoutCase) {
    test::TempDir d;
    for (const char* f : {"b.mov", "a/z.mov", "a/deep/not.mov", "a-b/x.mov", "c/d/e/f.mov"})
        test::write_file(d / f, "x");
    std::vector<std::string> got;
    for (const auto& p : audio::files(d.path())) got.push_back(p.lexically_relative(d.path()).string());
    EXPECT_EQ(got, (std::vector<std::string>{"a/z.mov", "a-b/x.mov", "b.mov"}));
}

TEST(RunProgram, OutputsAndStatus) {
    // Far more than a pipe holds on both streams at once: read together,
    // nothing stalls.
    auto r = audio::run_program("sh", {"-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 0"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success);
    EXPECT_EQ(r->out.size(), 3000000u);
    EXPECT_EQ(r->err.size(), 2000000u);

    r = audio::run_program("sh", {"-c", "for i in $(seq 2000); do echo chatter >&2; done; cat; echo out; exit 3"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(std::string(r->out.begin(), r->out.end()), "out\n");  // standard input is empty
    EXPECT_EQ(r->err.size(), 2000u * 8);

    r = audio::run_program("sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);

    EXPECT_EQ(audio::trimmed_text({' ', '\n', 'a', 0xff, ' ', 'b', '\r', '\n'}), "a\xef\xbf\xbd b");
}

// A program whose output runs over the limit is ended with every process it
// started: a child of its own left running holds the pipes open, and the
// call would wait for it to end by itself.
TEST(RunProgram, TooMuchOutputEndsTheWholeProgram) {
    test::TempDir t;
    const fs::path pid_file = t / "sleeper.pid";
    const auto start = std::chrono::steady_clock::now();
    auto r = audio::run_program(
        "sh", {"-c", "sleep 120 & echo $! >'" + pid_file.string() + "'; head -c 100000 /dev/zero; wait"}, 50000);
    const auto took = std::chrono::steady_clock::now() - start;
    // Whatever happened, no sleeper is left behind.
    const pid_t sleeper = static_cast<pid_t>(std::atol(test::read_file(pid_file).c_str()));
    if (sleeper > 0) ::kill(sleeper, SIGKILL);
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(audio::trimmed_text(r->err), "more than 50000 bytes of output");
    // The pipes closed long before the sleeper would have ended: it was
    // ended with the program.
    EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(RunProgram, AProgramThatCannotStartIsAnError) {
    if (auto why = test::spawn_hides_exec_failure()) GTEST_SKIP() << *why;
    for (const char* missing : {"/no/such/ffmpeg", "no-such-program-zq", ""}) {
        auto r = audio::run_program(missing, {"-version"});
        ASSERT_FALSE(r) << missing;
        EXPECT_EQ(r.error().text(), test::os_text(ENOENT));
    }
}

// The conversion run's exit status as zq-prep gives it (1 when a movie
// failed), and its standard output.
struct RunResult {
    zq::Result<int> status;
    std::string out, err;
};
RunResult convert(const fs::path& data, const fs::path& cache, bool force = false, std::FILE* err_to = nullptr,
                  unsigned jobs = 1, const std::string& ffmpeg = "ffmpeg", std::FILE* out_to = nullptr) {
    std::FILE* out = out_to ? out_to : std::tmpfile();
    std::FILE* err = err_to ? err_to : std::tmpfile();
    auto run = audio::convert({data, cache, ffmpeg, force, out, err, jobs});
    RunResult r{run ? zq::Result<int>(run->failed > 0 ? 1 : 0) : zq::Result<int>(zq::fail(run.error())), {}, {}};
    for (auto [f, s] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
        if (f == err_to || f == out_to) continue;
        std::rewind(f);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s->append(buf, n);
        std::fclose(f);
    }
    return r;
}

// What the real ffmpeg decodes from the movie, cut to its 10240 frames (the
// one edit covers the whole track).
std::string decoded_tone() {
    std::string out;
    EXPECT_EQ(test::run(fmt::format("ffmpeg -nostdin -v error -ignore_editlist 1 -i {} -map 0:a:0 -f s16le -c:a "
                                    "pcm_s16le -",
                                    test::sh_quote(tone.string())),
                        &out),
              0);
    return out.substr(0, 10240 * 2);
}

struct Converted : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(vfs_installed); }
    test::TempDir dir;
    std::string movie = test::read_file(tone);

    // The test movie followed by a "free" atom of its own length: a file of
    // its own (size and hash) with the same sound.
    std::string movie_number(int i) const {
        std::string pad(8 + i * 100, char('a' + i));
        pad.replace(0, 8, std::string("\0\0\0\0free", 8));
        pad[2] = static_cast<char>(pad.size() >> 8);
        pad[3] = static_cast<char>(pad.size() & 0xFF);
        return movie + pad;
    }

    void expect_converted(const fs::path& data, const std::string& cache_name, std::string_view name = "Movies/TONE.MOV") {
        const fs::path cache = dir / cache_name;
        auto r = convert(data, cache);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, fmt::format("{}  8000 Hz 1 ch  media 1.280 s  movie 1.280 s  (1 edit(s))\n"
                                     "zq-prep: 1 QuickTime files scanned; QDMC: 1 converted, 0 already cached, 0 "
                                     "failed → {}\n",
                                     name, (cache / "qdmc-v1").string()));
        const std::string wav = test::read_file(cache / "qdmc-v1/movies/tone.mov.wav");
        ASSERT_EQ(wav.size(), 44u + 20480);
        EXPECT_EQ(wav.substr(44), decoded_tone());
        // No temporary input stays behind.
        std::vector<std::string> names;
        for (auto& e : fs::recursive_directory_iterator(cache)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"movies", "qdmc-v1", "tone.mov.json", "tone.mov.wav"}));
        // The second run finds it fresh, reading the movie the same way.
        r = convert(data, cache);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out.starts_with(fmt::format("{}  cached\n", name))) << r.out;
    }
};

TEST_F(Converted, HostFolder) {
    test::write_file(dir / "data/Movies/TONE.MOV", movie);
    expect_converted(dir / "data", "cache");
}

TEST_F(Converted, InsideADiscImageWhosePathAlsoExistsOnTheHost) {
    test::write_file(dir / "cd/MOVIES/TONE.MOV", movie);
    const fs::path iso = dir / "disc.iso";
    test::make_image(dir / "cd", iso, "KARNEX", test::IsoTool::xorriso, false);
    auto img = iso::Image::open(iso);
    ASSERT_TRUE(img) << img.error().text();
    // The data set's root is a real folder whose own Movies/TONE.MOV holds
    // something else: ffmpeg must decode the image's movie, the one hashed.
    const fs::path root = dir / "mounted";
    test::write_file(root / "Movies/TONE.MOV", "not this file");
    vfs::DataSet set;
    set.root = root;
    set.layers.push_back(vfs::Layer{vfs::Layer::Iso{0, *img, ""}});
    set.images.push_back(*img);
    vfs::mount(std::move(set));
    auto seen = io::read(root / "movies/tone.mov");
    ASSERT_TRUE(seen) << seen.error().text();
    ASSERT_EQ(seen->size(), movie.size());
    expect_converted(root, "cache", "MOVIES/TONE.MOV");
}

TEST_F(Converted, InsideAnInstallerArchive) {
    test::write_file(dir / "cd/SETUP.EXE",
                     test::setup_program({test::stored_item("Movies\\TONE.MOV", movie),
                                          test::stored_item("MININST\\Karnex.hdb", "database")}));
    auto src = gentee::FileSource::open(dir / "cd/SETUP.EXE");
    ASSERT_TRUE(src);
    auto setup = gentee::Setup::open(*src);
    ASSERT_TRUE(setup) << setup.error().text();
    vfs::DataSet set;
    set.root = dir / "virtual-archive";
    auto members = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{0, 1});
    set.layers.push_back(vfs::Layer{vfs::Layer::Setup{*setup, members, "SETUP.EXE"}});
    vfs::mount(std::move(set));
    expect_converted(dir / "virtual-archive", "cache");
}

// What a terminal shows of a run whose standard error (and, when both, also
// its standard output) is that terminal.
std::string on_terminal(const fs::path& data, const fs::path& cache, bool out_too, RunResult& r) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::FILE* tty = ::fdopen(slave, "w");
    r = convert(data, cache, false, tty, 2, "ffmpeg", out_too ? tty : nullptr);
    std::fclose(tty);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) shown.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    return shown;
}

// On a terminal the run shows where it is, on one line rewritten in place
// ("[done/all] the movie under way  m:ss left") and cleared before each line
// of its output; the output itself is unchanged, but for the lines of
// movies converted or cached, which a terminal on standard output is spared.
TEST_F(Converted, ProgressLineOnATerminal) {
    test::write_file(dir / "data/Movies/TONE.MOV", movie);
    test::write_file(dir / "data/Movies/TWO.MOV", movie);
    RunResult r{0, {}, {}};
    std::string shown = on_terminal(dir / "data", dir / "cache", false, r);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(shown.find("\r\033[K[0/2] Movies/TONE.MOV"), std::string::npos) << shown;
    EXPECT_TRUE(std::regex_search(shown, std::regex("\r\033\\[K\\[1/2\\] Movies/TWO\\.MOV  [0-9]+:[0-9]{2} left")))
        << shown;
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << shown;
    const std::string summary = fmt::format(
        "zq-prep: 2 QuickTime files scanned; QDMC: {} converted, {} already cached, 0 failed → {}\n",
        "{}", "{}", (dir / "cache/qdmc-v1").string());
    EXPECT_EQ(r.out, "Movies/TONE.MOV  8000 Hz 1 ch  media 1.280 s  movie 1.280 s  (1 edit(s))\n"
                     "Movies/TWO.MOV   8000 Hz 1 ch  media 1.280 s  movie 1.280 s  (1 edit(s))\n" +
                         fmt::format(fmt::runtime(summary), 2, 0));

    // Both on the terminal: the second run's cached lines are left out, the
    // summary stays; a failure would stay too.
    shown = on_terminal(dir / "data", dir / "cache", true, r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(shown.find("TONE.MOV  cached"), std::string::npos) << shown;
    EXPECT_NE(shown.find("[1/2] Movies/TWO.MOV"), std::string::npos) << shown;
    std::string last = fmt::format(fmt::runtime(summary), 0, 2);
    last.pop_back();  // a terminal ends the line with "\r\n"
    EXPECT_NE(shown.find("\r\033[K" + last), std::string::npos) << shown;
}

// Every file of a cache folder, by path below it.
std::map<std::string, std::string> cache_files(const fs::path& cache) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(cache))
        if (e.is_regular_file()) out[e.path().lexically_relative(cache).string()] = test::read_file(e.path());
    return out;
}

// Up to N movies at once: the same lines in the same order, the same counts
// and the same cache files, byte for byte, as one movie after the other;
// a movie that fails does not stop the others, and two movies that share a
// cache entry leave it as the later one makes it.
TEST_F(Converted, SideBySideAsOneAfterTheOther) {
    // The data folder is named Movies, so its own X.MOV and Movies/X.MOV
    // share the entry movies/x.mov.
    const fs::path data = dir / "Movies";
    for (int i = 0; i < 6; ++i) {
        const std::string own = movie_number(i);
        test::write_file(data / fmt::format("Disc{}", i % 3) / fmt::format("M{}.MOV", i), own);
        if (i < 2) test::write_file(data / (i ? "Movies/X.MOV" : "X.MOV"), own);
    }
    std::string fake = movie;
    fake.replace(fake.find("QDCA"), 4, "XXXX");  // ffmpeg cannot set up its decoder
    test::write_file(data / "Disc1/BAD.MOV", fake);
    test::write_file(data / "readme.txt", "not a movie");

    auto one = convert(data, dir / "one", false, nullptr, 1);
    auto many = convert(data, dir / "many", false, nullptr, 4);
    ASSERT_TRUE(one.status && many.status);
    EXPECT_EQ(*one.status, 1);
    EXPECT_EQ(*many.status, 1);
    EXPECT_NE(one.out.find("Disc1/BAD.MOV    FAILED: "), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("9 QuickTime files scanned; QDMC: 8 converted, 0 already cached, 1 failed"),
              std::string::npos)
        << one.out;
    // ffmpeg's messages name its objects by address.
    const std::regex address("0x[0-9a-f]+");
    std::string want = std::regex_replace(one.out, address, "0x");
    want.replace(want.rfind((dir / "one").string()), (dir / "one").string().size(), (dir / "many").string());
    EXPECT_EQ(std::regex_replace(many.out, address, "0x"), want);
    EXPECT_EQ(cache_files(dir / "many"), cache_files(dir / "one"));
    // X.MOV comes after Movies/X.MOV.
    EXPECT_NE(cache_files(dir / "one").at("qdmc-v1/movies/x.mov.json").find("\"size\": " + std::to_string(movie.size() + 8)),
              std::string::npos);
    // The second run, side by side too, finds every entry fresh but the
    // shared one, which each of its two movies makes again in turn.
    many = convert(data, dir / "many", false, nullptr, 4);
    EXPECT_NE(many.out.find("9 QuickTime files scanned; QDMC: 2 converted, 6 already cached, 1 failed"),
              std::string::npos)
        << many.out;
}

// Of a movie inside a disc image or an installer archive only the sound
// leaves: ffmpeg reads a small file of the sound track alone (a stand-in
// that runs the real ffmpeg notes its size), and the cache entries are, byte
// for byte, those that converting the whole movies on the host gives.
TEST_F(Converted, OnlyTheSoundLeavesImagesAndArchives) {
    std::string pad(1 << 20, 'p');
    pad.replace(0, 8, std::string("\0\x10\0\0" "free", 8));
    const std::string padded = movie + pad;
    ASSERT_EQ(test::run(fmt::format("ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=64x48:rate=10 -i {} -map 0:v "
                                    "-map 1:a -c:v mpeg4 -c:a copy -t 1.28 -f mov {}",
                                    test::sh_quote(tone.string()), test::sh_quote((dir / "mix.mov").string()))),
              0);
    const std::string mix = test::read_file(dir / "mix.mov");
    const std::uint64_t all = padded.size() + mix.size();
    test::write_file(dir / "host/Movies/PAD.MOV", padded);
    test::write_file(dir / "host/Movies/MIX.MOV", mix);
    ASSERT_EQ(convert(dir / "host", dir / "cache-host").status, 0);
    const auto want = cache_files(dir / "cache-host");
    ASSERT_EQ(want.size(), 4u);

    const fs::path ff = dir / "bin/ffmpeg", sizes = dir / "sizes";
    test::write_file(ff, fmt::format("#!/bin/sh\nif [ \"$1\" = -version ]; then exec ffmpeg -version; fi\n"
                                     "wc -c < \"$7\" >> {}\nexec ffmpeg \"$@\"\n",
                                     test::sh_quote(sizes.string())));
    fs::permissions(ff, fs::perms::owner_all);

    test::write_file(dir / "cd/MOVIES/PAD.MOV", padded);
    test::write_file(dir / "cd/MOVIES/MIX.MOV", mix);
    const fs::path iso = dir / "disc.iso";
    test::make_image(dir / "cd", iso, "KARNEX", test::IsoTool::xorriso, false);
    auto img = iso::Image::open(iso);
    ASSERT_TRUE(img) << img.error().text();
    vfs::DataSet disc;
    disc.root = dir / "mounted-disc";
    disc.layers.push_back(vfs::Layer{vfs::Layer::Iso{0, *img, ""}});
    disc.images.push_back(*img);
    vfs::mount(std::move(disc));

    test::write_file(dir / "inst/SETUP.EXE",
                     test::setup_program({test::stored_item("Movies\\PAD.MOV", padded),
                                          test::stored_item("Movies\\MIX.MOV", mix),
                                          test::stored_item("MININST\\Karnex.hdb", "database")}));
    auto src = gentee::FileSource::open(dir / "inst/SETUP.EXE");
    ASSERT_TRUE(src);
    auto setup = gentee::Setup::open(*src);
    ASSERT_TRUE(setup) << setup.error().text();
    vfs::DataSet archive;
    archive.root = dir / "mounted-archive";
    auto members = std::make_shared<const std::vector<std::size_t>>(std::vector<std::size_t>{0, 1, 2});
    archive.layers.push_back(vfs::Layer{vfs::Layer::Setup{*setup, members, "SETUP.EXE"}});
    vfs::mount(std::move(archive));

    for (const char* root : {"mounted-disc", "mounted-archive"}) {
        SCOPED_TRACE(root);
        fs::remove(sizes);
        const fs::path cache = dir / (std::string("cache-") + root);
        auto r = convert(dir / root, cache, false, nullptr, 2, ff.string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(cache_files(cache), want);
        std::uint64_t read_by_ffmpeg = 0;
        int inputs = 0;
        std::istringstream in(test::read_file(sizes));
        for (std::uint64_t n; in >> n; ++inputs) read_by_ffmpeg += n;
        EXPECT_EQ(inputs, 2);
        EXPECT_LT(read_by_ffmpeg * 100, all) << read_by_ffmpeg;
    }
}

// ffmpeg decodes with one filter thread, not a pool the size of the
// machine; an ffmpeg that does not know the option (as old ones refuse it)
// is asked once, then without it, and the cache is the same byte for byte.
TEST_F(Converted, OneFilterThreadUnlessFfmpegRefusesIt) {
    const fs::path data = dir / "data";
    for (int i = 0; i < 3; ++i) test::write_file(data / "Movies" / fmt::format("M{}.MOV", i), movie_number(i));
    const fs::path calls = dir / "calls", refusals = dir / "refusals";
    auto stand_in = [&](const std::string& name, const std::string& body) {
        const fs::path ff = dir / "bin" / name;
        test::write_file(ff, "#!/bin/sh\nif [ \"$1\" = -version ]; then exec ffmpeg -version; fi\n" + body +
                                 "exec ffmpeg \"$@\"\n");
        fs::permissions(ff, fs::perms::owner_all);
        return ff.string();
    };
    const std::string today = stand_in("today", fmt::format("echo \"$*\" >> {}\n", test::sh_quote(calls.string())));
    const std::string old = stand_in(
        "old", fmt::format("case \" $* \" in *\" -filter_threads \"*)\n"
                           "  echo \"Unrecognized option 'filter_threads'.\" >&2\n"
                           "  echo \"Error splitting the argument list: Option not found\" >&2\n"
                           "  echo refused >> {}; exit 1 ;;\nesac\n",
                           test::sh_quote(refusals.string())));

    auto r = convert(data, dir / "cache-today", false, nullptr, 2, today);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string lines = test::read_file(calls);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    std::istringstream each(lines);
    for (std::string line; std::getline(each, line);)
        EXPECT_TRUE(line.ends_with(" -c:a pcm_s16le -filter_threads 1 -")) << line;
    const auto want = cache_files(dir / "cache-today");
    ASSERT_EQ(want.size(), 6u);
    EXPECT_EQ(want.at("qdmc-v1/movies/m0.mov.wav").substr(44), decoded_tone());

    for (const unsigned jobs : {1u, 3u}) {
        SCOPED_TRACE(jobs);
        fs::remove(refusals);
        const fs::path cache = dir / fmt::format("cache-old-{}", jobs);
        r = convert(data, cache, false, nullptr, jobs, old);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(cache_files(cache), want);
        const std::string refused = test::read_file(refusals);
        const auto times = std::count(refused.begin(), refused.end(), '\n');
        // Conversions begun side by side may each be refused once.
        EXPECT_GE(times, 1);
        EXPECT_LE(times, jobs == 1 ? 1 : 3);
    }
}

TEST_F(Converted, QdmcLabelOverOtherData) {
    const fs::path made = dir / "pcm.mov";
    ASSERT_EQ(test::run(fmt::format("ffmpeg -v error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
                                    "-c:a pcm_s16be {}",
                                    test::sh_quote(made.string()))),
              0);
    std::string pcm_movie = test::read_file(made);
    const auto at = pcm_movie.find("twos");
    ASSERT_NE(at, std::string::npos);
    pcm_movie.replace(at, 4, "QDMC");
    test::write_file(dir / "data/Movies/FAKE.MOV", pcm_movie);
    test::write_file(dir / "data/Movies/TONE.MOV", movie);
    test::write_file(dir / "data/readme.txt", "not a movie");
    auto r = convert(dir / "data", dir / "cache");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Movies/FAKE.MOV  FAILED: [qdmc @ ")) << r.out;
    EXPECT_NE(r.out.find("Invalid data found when processing input\nMovies/TONE.MOV  8000 Hz"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("zq-prep: 2 QuickTime files scanned; QDMC: 1 converted, 0 already cached, 1 failed"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "cache/qdmc-v1/movies/fake.mov.json"));
}

}  // namespace
