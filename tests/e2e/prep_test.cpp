// The real zq-prep: its command line, the folder checks, conversion runs with
// the real ffmpeg (and stand-ins for a chosen version text or failure), the
// three subtitle modes, and serving what it wrote through zq-serve.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/movie_set.hpp"
#include "support/os_text.hpp"
#include "support/prep_run.hpp"
#include "support/subs_tree.hpp"
#include "support/system_limits.hpp"
#include "support/game_discs.hpp"
#include "support/tmpdir.hpp"
#include "zq/hash/fnv.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/media/subs/subs.hpp"
#include "zq/notices/notices.hpp"

using namespace zq;
using namespace zq::test;
namespace fs = std::filesystem;

namespace {

// This movie decodes to 8000 Hz mono: 1.280 s gives 10240 16-bit samples, so 20480 bytes of PCM
// after a 44-byte WAVE header.
const fs::path tone = fs::path(ZQ_FIXTURES) / "qdmc/tone-8k-mono.mov";

// Every positional argument is in the usage; the licences are not.
const std::string usage_text = "usage: zq-prep [--data DIR] [--cache DIR] [--ffmpeg PATH] [--force] [-j N] [PATH ...]\n"
                               "       zq-prep --en-subs EN_DIR [--data DIR] [--cache DIR] [PATH ...]\n"
                               "       zq-prep --ru-subs TABLE.json [--cache DIR]\n"
                               "       zq-prep --subs-texts [--cache DIR]\n"
                               "       zq-prep --licenses\n"
                               "       zq-prep --version\n";

// Arguments are read from left to right and the first decisive one ends the run. "--bogus --help"
// fails on --bogus, while "--help --bogus" prints the usage and exits 0. Usage errors exit with
// status 2.
TEST(PrepCommandLine, EndsAndMessages) {
    TempDir home;
    // with_home false leaves PrepOptions::home unset. Both cases that expect "no cache dir" run
    // this way.
    struct Case {
        std::vector<std::string> args;
        bool with_home;
        int status;
        std::string err;
        // Only the help cases set out, so every other case also demands an empty stdout.
        std::string out = "";
    };
    // "-j 4x --help" fails on -j before --help is seen. In the --force case, "--force" is taken as
    // the cache dir, so the missing en.json is looked for under --force/subs-v1.
    const Case cases[] = {
        {{}, false, 2, "zq-prep: no cache dir: pass --cache DIR or set ZQ_CACHE\n"},
        {{"--subs-texts"}, false, 2, "zq-prep: no cache dir: pass --cache DIR or set ZQ_CACHE\n"},
        {{"--bogus", "--help"}, true, 2, "zq-prep: unknown argument --bogus\n"},
        // Help asked for is the program's output.
        {{"--help", "--bogus"}, true, 0, "", usage_text},
        {{"-h"}, false, 0, "", usage_text},
        {{"--data", "x", "--cache"}, true, 2, "zq-prep: --cache: value missing\n"},
        {{"--en-subs"}, true, 2, "zq-prep: --en-subs: value missing\n"},
        {{"-j", "0"}, true, 2, "zq-prep: -j 0: the number of movies converted at once, 1 to 1024\n"},
        {{"-j", "4x", "--help"}, true, 2, "zq-prep: -j 4x: the number of movies converted at once, 1 to 1024\n"},
        {{"-j"}, true, 2, "zq-prep: -j: value missing\n"},
        // A value is taken whatever it looks like.
        {{"--subs-texts", "--cache", "--force"},
         true,
         2,
         "zq-prep: --force/subs-v1/en.json: " + os_text(ENOENT) + " (make en.json first: zq-prep "
         "--en-subs <English game dir>, or copy it)\n"},
        {{"--data", "/no/such/place", "--cache", "/tmp/c"},
         true,
         2,
         "zq-prep: /no/such/place: not found\n"},
    };
    // The first argument tags each failure so a broken case can be found in the table.
    for (const auto& c : cases) {
        PrepOptions o;
        if (c.with_home) o.home = home.path();
        auto r = run_prep(c.args, o);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.err, c.err) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    }
    // --licenses prints the notices text and exits 0 even with an unknown argument after it.
    auto r = run_prep({"--licenses", "--bogus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, notices::text());
    EXPECT_EQ(r.err, "");
}

// The root is made canonical so that the expected paths have the same resolved form as the ones
// zq-prep reports.
TEST(PrepCommandLine, CacheInsideTheData) {
    TempDir t;
    const fs::path root = fs::canonical(t.path());
    write_file(root / "data/Karnex.hdb", "database");
    fs::create_directory_symlink(root / "data", root / "link");
    struct Case {
        std::string cache;
        std::string shown;  // the cache folder as judged
    };
    const Case cases[] = {
        {(root / "data").string(), (root / "data").string()},
        {(root / "data/cache").string(), (root / "data/cache").string()},
        {(root / "link/new/cache").string(), (root / "data/new/cache").string()},
        {(root / "nx/../../" / root.filename() / "data/c").string(), (root / "data/c").string()},
    };
    for (const auto& c : cases) {
        // Every case exits 2. Only the end of stderr is checked, since a game data line may come
        // before the refusal.
        auto r = run_prep({"--data", (root / "data").string(), "--cache", c.cache});
        EXPECT_EQ(r.status, 2) << c.cache;
        EXPECT_TRUE(r.err.ends_with(fmt::format(
            "zq-prep: --cache {} is inside the data dir {}: choose a directory outside it\n", c.shown,
            (root / "data").string())))
            << r.err;
    }
}

// Each test gets a fresh temp dir holding an installed game with one QDMC movie, Movies/TONE.MOV.
// The cache dir does not exist until zq-prep makes it.
struct Conversion : ::testing::Test {
    TempDir t;
    fs::path data = t / "data", cache = t / "cache";
    void SetUp() override {
        write_file(data / "Karnex.hdb", "database");  // an installed game
        fs::create_directories(data / "Movies");
        fs::copy_file(tone, data / "Movies/TONE.MOV");
    }
    // --data and --cache come first, and any extra arguments follow them.
    PrepRun prep(std::vector<std::string> extra = {}, PrepOptions o = {}) {
        std::vector<std::string> args{"--data", data.string(), "--cache", cache.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_prep(args, o);
    }
    // This is the last stdout line of a conversion run. scanned defaults to 1, the single movie
    // that SetUp puts in place.
    std::string summary(int converted, int cached, int failed, int scanned = 1) {
        return fmt::format("zq-prep: {} QuickTime files scanned; QDMC: {} converted, {} already cached, {} failed → {}\n",
                           scanned, converted, cached, failed, (cache / "qdmc-v1").string());
    }
    std::string summary(int converted, int cached, int failed, int scanned, const fs::path& cache_dir) {
        return fmt::format("zq-prep: {} QuickTime files scanned; QDMC: {} converted, {} already cached, {} failed → {}\n",
                           scanned, converted, cached, failed, (cache_dir / "qdmc-v1").string());
    }
    // What the game data search says, then the run's start line.
    std::string start_line(const std::string& version) {
        // Because --data names the game folder itself, the found folder and the one passed are the
        // same path, so {0} appears twice.
        return fmt::format("zq-prep: game data {0} (--data: {0})\nzq-prep: data {0}  cache {1}  ({2})\n",
                           data.string(), cache.string(), version);
    }
};

TEST_F(Conversion, RealFfmpegThenCachedThenForced) {
    std::string version;
    // The decoder text is the first line of "ffmpeg -version". pop_back drops its newline.
    ASSERT_EQ(run("ffmpeg -version | head -n 1", &version), 0);
    version.pop_back();
    // A sound-less movie is scanned but says nothing; a file two levels down
    // is not looked at.
    fs::create_directories(data / "Movies/deep");
    fs::copy_file(tone, data / "Movies/deep/TWO.MOV");
    // PCM.MOV counts as scanned but produces no line, and TWO.MOV is not counted at all, hence
    // scanned = 2 below.
    fs::copy_file(movies().plain, data / "Movies/PCM.MOV");
    auto r = prep();
    const std::string converted = "Movies/TONE.MOV  8000 Hz 1 ch  media 1.280 s  movie 1.280 s  (1 edit(s))\n";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, start_line(version));
    EXPECT_EQ(r.out, converted + summary(1, 0, 0, 2));
    std::string expected;
    // This is the reference decode: the first audio stream as raw little-endian 16-bit samples,
    // with the edit list ignored, written to stdout.
    ASSERT_EQ(run("ffmpeg -nostdin -v error -ignore_editlist 1 -i " + sh_quote(tone.string()) +
                      " -map 0:a:0 -f s16le -c:a pcm_s16le -",
                  &expected),
              0);
    const std::string wav = read_file(cache / "qdmc-v1/movies/tone.mov.wav");
    // The 44-byte header is skipped and only the first 20480 bytes of ffmpeg's output are
    // compared: 1.280 s × 8000 Hz × 2 bytes.
    EXPECT_EQ(wav.substr(44), expected.substr(0, 20480));
    const std::string movie = read_file(tone);
    // The expected sidecar is rebuilt from the lower-case key, the movie's size and FNV-64 hash, a
    // Pcm of 10240 samples at 8000 Hz mono, and the version line.
    EXPECT_EQ(read_file(cache / "qdmc-v1/movies/tone.mov.json"),
              media::pcmcache::sidecar_json(
                  "movies/tone.mov", movie.size(),
                  hash::fnv64({reinterpret_cast<const std::uint8_t*>(movie.data()), movie.size()}),
                  media::pcmcache::Pcm{std::vector<std::int16_t>(10240), 8000, 1}, version));

    // Unchanged input finds the entry fresh, so the run counts it as already cached and does not
    // decode it.
    r = prep();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Movies/TONE.MOV  cached\n" + summary(0, 1, 0, 2));
    // --force decodes again even though the entry is fresh.
    r = prep({"--force"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, converted + summary(1, 0, 0, 2));
}

TEST_F(Conversion, ChosenVersionTextAndFailures) {
    // write_fake_ffmpeg takes the script for the -version probe and the script for decoding. Here
    // the decode step falls through to the real ffmpeg.
    const fs::path ff = t / "bin/ffmpeg";
    // The version line is stored in the sidecar as printed.
    write_fake_ffmpeg(ff, "printf 'fake ffmpeg 1.0\\r\\nmore\\n'", "exec ffmpeg \"$@\"");
    // Only the first line of the version output is kept, with its trailing CR cut off, as the
    // start line shows.
    auto r = prep({"--ffmpeg", ff.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, start_line("fake ffmpeg 1.0"));
    EXPECT_NE(read_file(cache / "qdmc-v1/movies/tone.mov.json").find("\"decoder\": \"fake ffmpeg 1.0\","),
              std::string::npos);
    fs::remove_all(cache);

    struct Case {
        const char* what;
        std::string version, decode;
        int status;
        std::string err, out;
    };
    // A version output of ":" prints nothing and falls back to "ffmpeg". A failing probe exits 2
    // before the data/cache line. A decode that fails, or that succeeds without output, exits 1,
    // and the FAILED line carries the trimmed stderr, which is empty in the last case.
    const Case cases[] = {
        {"empty version output", ":", "exec ffmpeg \"$@\"", 0, start_line("ffmpeg"), ""},
        {"probe fails", "echo ' broken build ' >&2; exit 3", "", 2,
         fmt::format("zq-prep: game data {0} (--data: {0})\nzq-prep: {1} -version failed: broken build\n",
                     data.string(), ff.string()),
         ""},
        {"decode fails", "echo v9", "echo '  no decoder here ' >&2; exit 1", 1, start_line("v9"),
         "Movies/TONE.MOV  FAILED: no decoder here\n"},
        {"success without output", "echo v9", "exit 0", 1, start_line("v9"), "Movies/TONE.MOV  FAILED: \n"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty cache, so nothing can be counted as already cached.
        fs::remove_all(cache);
        write_fake_ffmpeg(ff, c.version, c.decode);
        r = prep({"--ffmpeg", ff.string()});
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        // A status-2 run stops before converting anything, so its stdout is not checked. Otherwise
        // only the start is checked, because the summary follows.
        if (c.status != 2) {
            EXPECT_TRUE(r.out.starts_with(c.out)) << c.what << ": " << r.out;
        }
    }
}

TEST_F(Conversion, WhichFfmpeg) {
    const std::string hint = "). Install ffmpeg (macOS: brew install ffmpeg) or pass --ffmpeg PATH / set ZQ_FFMPEG\n";
    PrepOptions missing;
    missing.env = {{"ZQ_FFMPEG", "/no/ffmpeg"}};
    // --ffmpeg wins over the variable.
    auto r = prep({"--ffmpeg", "ffmpeg"}, missing);
    EXPECT_EQ(r.status, 0) << r.err;
    // The remaining checks need a failed exec to be reported, and the helper returns the reason
    // when this platform cannot do that.
    if (auto why = spawn_hides_exec_failure()) GTEST_SKIP() << *why;
    r = prep({}, missing);
    EXPECT_EQ(r.status, 2);
    // The message names the path tried, with the system's text for ENOENT.
    EXPECT_TRUE(r.err.ends_with("zq-prep: ffmpeg not found (/no/ffmpeg: " + os_text(ENOENT) + hint))
        << r.err;
    PrepOptions empty;
    empty.env = {{"ZQ_FFMPEG", ""}};
    // An empty ZQ_FFMPEG is not skipped: the empty path is tried and shown as "(: ".
    r = prep({}, empty);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with("zq-prep: ffmpeg not found (: " + os_text(ENOENT) + hint)) << r.err;
}

// The movies of a disc image are converted too: ffmpeg gets their bytes.
TEST_F(Conversion, DiscImage) {
    // make_image builds an ISO with the volume name KARNEX_CD from the data folder, including the
    // added Karnex.gam.
    const fs::path iso = t / "disc.iso";
    write_file(data / "Karnex.gam", "new game");
    make_image(data, iso, "KARNEX_CD", IsoTool::xorriso, false);
    // --data names the image itself. The movie path in the report comes from the image in upper
    // case, MOVIES/TONE.MOV.
    auto r = run_prep({"--data", iso.string(), "--cache", cache.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "MOVIES/TONE.MOV  8000 Hz 1 ch  media 1.280 s  movie 1.280 s  (1 edit(s))\n" +
                         summary(1, 0, 0));
    // The cache key is still lower case, and the WAVE holds the same 44 + 20480 bytes as a
    // plain-folder run.
    EXPECT_EQ(read_file(cache / "qdmc-v1/movies/tone.mov.wav").size(), 44u + 20480);
}

// --en-subs writes en.json, --subs-texts prints a blank translation table from it, and --ru-subs
// turns a table into ru.json.
TEST(PrepSubtitles, EnglishThenTextsThenRussian) {
    SubsTree tree;
    const fs::path cache = tree.dir / "cache";
    auto r = run_prep({"--en-subs", tree.en.string(), "--data", tree.data.string(), "--cache", cache.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The English copy is mounted with its findings as warnings.
    EXPECT_NE(r.err.find("zq-prep: --en-subs: warning: "), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with(fmt::format("zq-prep: English subtitles from {} for {}\n", tree.en.string(),
                                            tree.data.string())))
        << r.err;
    const fs::path en_pack = cache / "subs-v1/en.json";
    // c.mov runs 41 ms longer here than in the English copy, so it is left out. Two of its movies
    // get the 6 English cues.
    EXPECT_EQ(r.out, fmt::format("English: 7 QuickTime files, 6 with text tracks, 4 with visible captions (12 cues); 2 "
                                 "repeated files (1 with other captions, first kept)\n"
                                 "movies/c.mov     left out: duration {} ms here, {} ms in the English movie\n"
                                 "zq-prep: 2 movies of the data dir get English subtitles (6 cues); 1 left out "
                                 "(duration differs), 1 English movies have no file of that name here → {}\n",
                                 tree.english_ms + 41, tree.english_ms, en_pack.string()));
    auto pack = media::subs::Pack::load(en_pack);
    ASSERT_TRUE(pack) << pack.error().text();
    EXPECT_EQ(pack->movies.size(), 2u);
    // The key is lower case, while src keeps the path as it was found.
    EXPECT_EQ(pack->movies.at("movies/b.mov").src, "MOVIES/B.MOV");
    // The written file equals to_json of the loaded pack, so a load and re-save changes nothing.
    EXPECT_EQ(read_file(en_pack), media::subs::Pack::to_json(*pack));

    // In --subs-texts mode the --en-subs value is not used. The texts come from the cached
    // en.json, printed as a JSON object with empty values and "\n" escaped.
    r = run_prep({"--subs-texts", "--en-subs", "ignored", "--cache", cache.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\n  \"Hello there\": \"\",\n  \"Second line\\nwith two rows\": \"\",\n  \"Third\": \"\"\n}\n");
    // The blank table as it comes gives a pack whose cues are all still
    // English, every text listed as not translated.
    write_file(tree.dir / "blank.json", r.out);
    r = run_prep({"--ru-subs", (tree.dir / "blank.json").string(), "--cache", cache.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(6 cues, 3 distinct texts not translated in the table, left English)"), std::string::npos)
        << r.out;
    {
        auto blank = media::subs::Pack::load(cache / "subs-v1/ru.json");
        ASSERT_TRUE(blank);
        // Each cue of the blank-table pack is equal to its English counterpart.
        for (const auto& [key, movie] : blank->movies)
            EXPECT_EQ(movie.cues, pack->movies.at(key).cues) << key;
    }

    write_file(tree.dir / "ru.json", R"({"Hello there": "Привет", "Third": ""})");
    // With --ru-subs given, stdout is only the Russian report; no table of texts is printed.
    r = run_prep({"--ru-subs", (tree.dir / "ru.json").string(), "--subs-texts", "--cache", cache.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path ru_pack = cache / "subs-v1/ru.json";
    // "Third" is a blank left empty: not translated, like a text missing.
    EXPECT_EQ(r.out, "not translated: Second line\nwith two rows\nnot translated: Third\n"
                     "zq-prep: Russian subtitles for 2 movies (6 cues, 2 distinct texts not translated in the table, "
                     "left English) -> " +
                         ru_pack.string() + "\n");
    auto ru = media::subs::Pack::load(ru_pack);
    ASSERT_TRUE(ru);
    EXPECT_EQ(ru->lang, "ru");
    EXPECT_EQ(ru->movies.at("movies/a.mov").cues.front().text, "Привет");

    // Bad tables leave the Russian pack as it was.
    const std::string before = read_file(ru_pack);
    struct Case {
        std::string table;
        std::string err;
    };
    // The error names a, not b, though b comes first in the text and is not a string either, so
    // the check does not follow the table's text order.
    const Case cases[] = {
        {R"(["x"])", R"(zq-prep: a translation table is a JSON object {"English": "translation"})"
                     "\n"},
        {R"({"b": 1, "a": [], "c": "x"})", "zq-prep: a: translation is not a string\n"},
    };
    for (const auto& c : cases) {
        write_file(tree.dir / "bad.json", c.table);
        r = run_prep({"--ru-subs", (tree.dir / "bad.json").string(), "--cache", cache.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
    }
    // A table that cannot be read fails with the system's text for ENOENT.
    r = run_prep({"--ru-subs", "/no/table.json", "--cache", cache.string()});
    EXPECT_EQ(r.err, "zq-prep: /no/table.json: " + os_text(ENOENT) + "\n");
    EXPECT_EQ(read_file(ru_pack), before);
    // No temporary files stay beside the packs.
    std::size_t files = 0;
    // Exactly two files remain: en.json and ru.json.
    for (auto& e : fs::directory_iterator(cache / "subs-v1")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

TEST(PrepSubtitles, EnglishFolderChecks) {
    SubsTree tree;
    // An English dir that does not exist fails with status 2 and the ENOENT text.
    auto r = run_prep({"--en-subs", (tree.dir / "nothing").string(), "--data", tree.data.string(), "--cache",
                       (tree.dir / "cache").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(
        r.err.ends_with(fmt::format("zq-prep: --en-subs: {}: {}\n", (tree.dir / "nothing").string(), os_text(ENOENT))))
        << r.err;
    // The cache path is shown as given, while the English dir is shown canonical.
    r = run_prep({"--en-subs", tree.en.string(), "--data", tree.data.string(), "--cache", (tree.en / "c").string()});
    EXPECT_TRUE(r.err.ends_with(
        fmt::format("zq-prep: --cache {} is inside the English dir {}: choose a directory outside it\n",
                    (tree.en / "c").string(), fs::canonical(tree.en).string())))
        << r.err;
    // All 3 movies of the data dir have captions and match by name and duration.
    r = run_prep({"--en-subs", tree.data.string(), "--data", tree.data.string(), "--cache",
                  (tree.dir / "cache").string()});
    // The data folder as its own English copy: every movie matches itself.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("English: 3 QuickTime files, 3 with text tracks, 3 with visible captions")) << r.out;
    EXPECT_NE(r.out.find("zq-prep: 3 movies of the data dir get English subtitles"), std::string::npos) << r.out;
    // A folder that looks like an installed game but has no captioned movie is refused.
    const fs::path empty = tree.dir / "empty";
    write_file(empty / "Karnex.hdb", "database");
    r = run_prep({"--en-subs", empty.string(), "--data", tree.data.string(), "--cache", (tree.dir / "cache").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.ends_with("zq-prep: no movie with captions found: pass the English game's folder (the DVD's "
                                "disc root or English/, or an English CD)\n"))
        << r.err;
}

TEST(PrepSubtitles, TextsOfAPackWithoutCues) {
    TempDir t;
    // The pack has one movie with an empty cue list, so there are no texts to list and the table
    // is "{}".
    write_file(t / "cache/subs-v1/en.json", media::subs::Pack::to_json({"en", {{"a/b.mov", {"B", 1, {}}}}}));
    auto r = run_prep({"--subs-texts", "--cache", (t / "cache").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{}\n");
    // A pack whose version is not 1 is refused with the same hint as a missing en.json.
    write_file(t / "cache/subs-v1/en.json", R"({"format":"zq-subs","version":2})");
    r = run_prep({"--subs-texts", "--cache", (t / "cache").string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, fmt::format("zq-prep: {}: not a zq-subs v1 pack (make en.json first: zq-prep --en-subs <English "
                                 "game dir>, or copy it)\n",
                                 (t / "cache/subs-v1/en.json").string()));
}

// What zq-prep writes, zq-serve serves under /cache/ as it is.
TEST(PrepThenServe, WaveRangeAndPack) {
    ServeTree tree;
    SubsTree subs;
    fs::copy_file(tone, tree.data / "Movies/TONE.MOV");
    // A.MOV and B.MOV come from the subtitle tree so that --en-subs finds movies that match in the
    // served data.
    for (const char* m : {"A.MOV", "B.MOV"}) fs::copy_file(subs.data / "Movies" / m, tree.data / "Movies" / m);
    auto r = run_prep({"--data", tree.data.string(), "--cache", tree.cache.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = run_prep({"--en-subs", subs.en.string(), "--data", tree.data.string(), "--cache", tree.cache.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // The server is started on the same data and cache that zq-prep has just filled.
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string wav = read_file(tree.cache / "qdmc-v1/movies/tone.mov.wav");
    // The range is inclusive: 1099 − 40 + 1 = 1060 bytes, crossing the end of the 44-byte header
    // into the PCM. A 206 reply must name the file's full size in Content-Range.
    auto got = get(server.port(), "/cache/qdmc-v1/movies/tone.mov.wav", {"Range: bytes=40-1099"});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 206);
    EXPECT_EQ(got->header("Content-Range"), fmt::format("bytes 40-1099/{}", wav.size()));
    EXPECT_EQ(got->body, wav.substr(40, 1060));
    // The pack is served whole, byte for byte as it lies on disk.
    got = get(server.port(), "/cache/subs-v1/en.json");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, read_file(tree.cache / "subs-v1/en.json"));
    EXPECT_NE(got->body.find("\"movies/a.mov\""), std::string::npos);
}

}  // namespace
