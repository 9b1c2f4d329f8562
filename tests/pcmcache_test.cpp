// The PCM cache: keys, the WAVE and sidecar formats byte for byte, the
// freshness test, the writing order, and damaged entries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "support/os_text.hpp"
#include "support/tmpdir.hpp"
#include "support/env.hpp"
#include "zq/hash/fnv.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"

using namespace zq;
using namespace zq::media::pcmcache;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Turns written bytes into a string, so they can be compared with the expected files built below.
std::string str(const io::Bytes& b) { return {b.begin(), b.end()}; }
// A view without a copy, so the string has to outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Little-endian, low byte first; for example 0xFFFE gives "\xFE\xFF", which is sample -2.
std::string le16(unsigned v) { return {char(v & 0xFF), char(v >> 8 & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
// The optional size lets a case write a chunk size that disagrees with its body.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> size = {}) {
    return std::string(id) + le32(size.value_or(static_cast<std::uint32_t>(body.size()))) + std::string(body);
}
// The byte rate is rate × channels × bits / 8 and the block align is channels × bits / 8. For
// 11025 Hz, 2 channels and 16 bits that gives 44100 and 4.
std::string fmt_body(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits) {
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) + le16(channels * bits / 8) +
           le16(bits);
}
// The RIFF size counts "WAVE" (4 bytes) plus every chunk after it.
std::string riff(std::string_view chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + std::string(chunks); }

using Env = zq::test::ScopedEnv;

TEST(PcmCache, Keys) {
    struct Case {
        const char* path;
        const char* key;
    };
    // A key is the file's folder and name only, with ASCII letters lowered. A lone name keeps just
    // itself, and a byte that is not valid UTF-8 is replaced.
    const Case cases[] = {
        {"/a/B/C.MOV", "b/c.mov"},
        {"Movies/A1B2.MOV", "movies/a1b2.mov"},
        {"C.MOV", "c.mov"},
        {"/C.MOV", "c.mov"},
        {"/x/\xc3\x89T\xc3\x89/Fil\xc3\x89.MOV", "\xc3\x89t\xc3\x89/fil\xc3\x89.mov"},  // É keeps its case
        {"/x/bad\xff/A.MOV", "bad\xef\xbf\xbd/a.mov"},
    };
    for (const auto& c : cases) EXPECT_EQ(key(c.path), c.key) << c.path;
    // Both files of an entry sit under qdmc-v1 and append .wav or .json to the key.
    auto [wav, side] = paths("/c", "movies/a1b2.mov");
    EXPECT_EQ(wav, fs::path("/c/qdmc-v1/movies/a1b2.mov.wav"));
    EXPECT_EQ(side, fs::path("/c/qdmc-v1/movies/a1b2.mov.json"));
}

TEST(PcmCache, Folder) {
    {
        // A non-empty ZQ_CACHE is used as it stands.
        Env c("ZQ_CACHE", "/some/cache"), h("HOME", "/home/p");
        EXPECT_EQ(dir(), fs::path("/some/cache"));
    }
    {
        // An empty ZQ_CACHE counts as unset, so the folder falls back to the per-user cache under
        // HOME.
        Env c("ZQ_CACHE", ""), h("HOME", "/home/p"), x("XDG_CACHE_HOME", nullptr);
#if defined(__APPLE__)
        const fs::path home_cache = "/home/p/Library/Caches/zq";
#else
        const fs::path home_cache = "/home/p/.cache/zq";
#endif
        EXPECT_EQ(dir(), home_cache);
        EXPECT_EQ(default_dir(), home_cache);
    }
    {
        // Without ZQ_CACHE and with an empty HOME there is no cache folder at all.
        Env c("ZQ_CACHE", nullptr), h("HOME", ""), x("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(dir(), std::nullopt);
    }
    {
        Env c("ZQ_CACHE", nullptr), h("HOME", nullptr), x("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(default_dir(), std::nullopt);
    }
}

TEST(PcmCache, WaveBytes) {
    // 36 = 4 for "WAVE" + 8 + 16 for the fmt chunk + 8 for an empty data chunk. Two samples add 4,
    // which gives the 40 below.
    EXPECT_EQ(str(wav_bytes(Pcm{{}, 8000, 1})),
              "RIFF" + le32(36) + "WAVE" + chunk("fmt ", fmt_body(1, 1, 8000, 16)) + chunk("data", ""));
    // Channels 0 are written as 1: block align 2, byte rate rate × 2.
    EXPECT_EQ(str(wav_bytes(Pcm{{1, -2}, 22050, 0})),
              "RIFF" + le32(40) + "WAVE" + chunk("fmt ", fmt_body(1, 1, 22050, 16)) +
                  chunk("data", le16(1) + le16(0xFFFE)));
    Pcm stereo{{1, 2, 3, -4, 32767, -32768}, 44100, 2};
    // frames is samples divided by channels: 6 / 2 = 3.
    EXPECT_EQ(stereo.frames(), 3u);
    EXPECT_EQ(parse_wav(wav_bytes(stereo)), stereo);
}

TEST(PcmCache, ParseWave) {
    const std::string fmt16 = chunk("fmt ", fmt_body(1, 2, 11025, 16));
    struct Case {
        const char* what;
        std::string file;
        std::optional<Pcm> pcm;
        std::string error = {};  // after "not a 16-bit PCM WAVE file: ", when there is no pcm
    };
    // A claimed data size beyond the end, even 0xFFFFFFFF, reads only what is there and drops a
    // trailing odd byte. A skip past the end finds no data chunk. Only the first fmt chunk counts.
    const Case cases[] = {
        {"plain", riff(fmt16 + chunk("data", le16(5) + le16(6))), Pcm{{5, 6}, 11025, 2}},
        {"other chunks skipped, odd sizes padded", riff(chunk("LIST", "abc") + "\0"s + fmt16 + chunk("data", le16(7))),
         Pcm{{7}, 11025, 2}},
        {"data size past the end, odd byte dropped", riff(fmt16 + chunk("data", le16(9) + "x", 1000)),
         Pcm{{9}, 11025, 2}},
        {"data size near 4 GiB", riff(fmt16 + chunk("data", le16(3), 0xFFFFFFFF)), Pcm{{3}, 11025, 2}},
        {"later fmt not looked at", riff(fmt16 + chunk("data", "") + chunk("fmt ", fmt_body(1, 1, 1, 8))),
         Pcm{{}, 11025, 2}},
        {"8-bit", riff(chunk("fmt ", fmt_body(1, 1, 8000, 8)) + chunk("data", "ab")), std::nullopt, "8-bit samples"},
        {"IEEE float", riff(chunk("fmt ", fmt_body(3, 1, 8000, 16)) + chunk("data", "ab")), std::nullopt, "sample format 3, not integer PCM (1)"},
        {"no channels", riff(chunk("fmt ", fmt_body(1, 0, 8000, 16)) + chunk("data", "ab")), std::nullopt, "no channels"},
        {"data before fmt", riff(chunk("data", "ab") + fmt16), std::nullopt, "its \"data\" chunk comes before \"fmt \""},
        {"short fmt", riff(chunk("fmt ", fmt_body(1, 1, 8000, 16).substr(0, 14))), std::nullopt, "its \"fmt \" chunk is cut short"},
        {"no data", riff(fmt16), std::nullopt, "no \"data\" chunk"},
        {"chunk skip near 4 GiB", riff(fmt16 + chunk("JUNK", "", 0xFFFFFFFF) + chunk("data", "ab")), std::nullopt, "no \"data\" chunk"},
        {"header cut", riff(fmt16) + "dat", std::nullopt, "no \"data\" chunk"},
        {"not RIFF", "RIFX" + riff(fmt16).substr(4), std::nullopt, "no RIFF WAVE header"},
        {"not WAVE", "RIFF" + le32(4) + "AVI ", std::nullopt, "no RIFF WAVE header"},
        {"too short", "RIFF", std::nullopt, "no RIFF WAVE header"},
    };
    for (const auto& c : cases) {
        auto got = parse_wav(bytes(c.file));
        if (c.pcm) {
            EXPECT_EQ(got, *c.pcm) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().text(), "not a 16-bit PCM WAVE file: " + c.error) << c.what;
        }
    }
}

TEST(PcmCache, HexHash) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    // Upper and lower hex digits and one leading '+' are accepted, and so are extra leading zeros
    // while the value fits 64 bits. A '-', "0x", a space or a 17-digit value is rejected.
    const Case cases[] = {
        {"3e670c55cb7a8dff", 0x3e670c55cb7a8dffull},
        {"3E670C55CB7A8DFF", 0x3e670c55cb7a8dffull},
        {"+ff", 0xff},
        {"00000000000000000001", 1},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"0x10", std::nullopt},
        {" 10", std::nullopt},
        {"10000000000000000", std::nullopt},
        {"ffffffffffffffff", 0xffffffffffffffffull},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex64(c.text), c.value) << c.text;
}

TEST(PcmCache, SidecarText) {
    Pcm pcm{std::vector<std::int16_t>(10, 0), 8000, 2};
    // Keys are sorted and indented by two spaces, with no final newline. fnv64 is 16 zero-padded
    // hex digits (0xab gives "00000000000000ab"), frames is 10 / 2 = 5, and the quotes in the
    // decoder are escaped.
    EXPECT_EQ(sidecar_json("movies/a.mov", 1034, 0x00ab, pcm, "ffmpeg version 5.1 \"x\""),
              "{\n"
              "  \"channels\": 2,\n"
              "  \"decoder\": \"ffmpeg version 5.1 \\\"x\\\"\",\n"
              "  \"fnv64\": \"00000000000000ab\",\n"
              "  \"frames\": 5,\n"
              "  \"rate\": 8000,\n"
              "  \"size\": 1034,\n"
              "  \"source\": \"movies/a.mov\"\n"
              "}");
}

// The movie file is never created: its path only gives the key "movies/a1b2.mov", and its content
// arrives as bytes.
struct Entry : ::testing::Test {
    test::TempDir dir;
    fs::path cache = dir / "cache";
    fs::path movie = dir / "data/Movies/A1B2.MOV";
    std::string movie_bytes = "a movie's bytes";
    Pcm pcm{{1, 2, 3, 4}, 8000, 1};
    fs::path wav = cache / "qdmc-v1/movies/a1b2.mov.wav";
    fs::path side = cache / "qdmc-v1/movies/a1b2.mov.json";

    // "absent", "fresh" (with the stored sound), "other sound", or the error text.
    std::string loaded() {
        // The result is an error, an absent entry, or the stored sound.
        auto r = load(cache, movie, bytes(movie_bytes));
        if (!r) return r.error().text();
        if (!*r) return "absent";
        return **r == pcm ? "fresh" : "other sound";
    }
    // ASSERT inside a helper ends only the helper, but gtest still marks the test failed.
    void stored() { ASSERT_TRUE(store(cache, movie, bytes(movie_bytes), pcm, "ffmpeg 9")); }
};

TEST_F(Entry, StoreThenLoad) {
    EXPECT_EQ(loaded(), "absent");
    EXPECT_FALSE(is_fresh(cache, movie, bytes(movie_bytes)));
    stored();
    EXPECT_EQ(loaded(), "fresh");
    EXPECT_TRUE(is_fresh(cache, movie, bytes(movie_bytes)));
    EXPECT_EQ(test::read_file(wav), str(wav_bytes(pcm)));
    EXPECT_EQ(test::read_file(side),
              sidecar_json("movies/a1b2.mov", movie_bytes.size(), hash::fnv64(bytes(movie_bytes)), pcm, "ffmpeg 9"));
    // No temporary file stays behind.
    std::size_t n = 0;
    // Every name is non-empty, so this counts all entries; exactly the WAVE and the sidecar must
    // remain.
    for (auto& e : fs::directory_iterator(cache / "qdmc-v1/movies")) n += !e.path().filename().string().empty();
    EXPECT_EQ(n, 2u);
}

TEST_F(Entry, ChangedMovieIsStale) {
    stored();
    // Same length, one byte changed: only the hash tells the entry is stale.
    movie_bytes = "a movie's bytez";
    EXPECT_EQ(loaded(), side.string() + ": made from another file (size / hash differ)");
    EXPECT_FALSE(is_fresh(cache, movie, bytes(movie_bytes)));
}

TEST_F(Entry, SidecarMembers) {
    stored();
    const std::string hash = fmt::format("{:016x}", hash::fnv64(bytes(movie_bytes)));
    const std::string size = std::to_string(movie_bytes.size());
    struct Case {
        std::string text;
        bool fresh;
    };
    // Only size and fnv64 decide freshness. size must be a JSON integer, fnv64 follows
    // parse_hex64, and a missing member or a non-object reads as stale rather than as an error.
    const Case cases[] = {
        {"{\"size\": " + size + ", \"fnv64\": \"" + hash + "\"}", true},
        {"{\"size\": " + size + ", \"fnv64\": \"+" + hash + "\"}", true},
        {"{\"size\": " + size + ", \"fnv64\": \"" + fmt::format("{:016X}", hash::fnv64(bytes(movie_bytes))) + "\"}", true},
        {"{\"size\": " + size + ".0, \"fnv64\": \"" + hash + "\"}", false},
        {"{\"size\": \"" + size + "\", \"fnv64\": \"" + hash + "\"}", false},
        {"{\"size\": " + size + "}", false},
        {"{\"fnv64\": \"" + hash + "\"}", false},
        {"{\"size\": " + size + ", \"fnv64\": \"\"}", false},
        {"[1, 2]", false},
    };
    for (const auto& c : cases) {
        test::write_file(side, c.text);
        EXPECT_EQ(loaded(), c.fresh ? "fresh" : side.string() + ": made from another file (size / hash differ)")
            << c.text;
    }
}

TEST_F(Entry, DamagedFiles) {
    stored();
    test::write_file(side, "{\"size\": ");
    // Broken JSON gives the JSON library's parse error after the sidecar path, and is_fresh is
    // simply false.
    EXPECT_TRUE(loaded().starts_with(side.string() + ": [json.exception.parse_error.101] parse error")) << loaded();
    EXPECT_FALSE(is_fresh(cache, movie, bytes(movie_bytes)));

    stored();
    test::write_file(wav, "RIFF....WAVE");
    EXPECT_EQ(loaded(), wav.string() + ": not a 16-bit PCM WAVE file: no \"data\" chunk");
    // The sidecar is still there, so a missing WAVE is an error with the operating system's text,
    // not an absent entry.
    fs::remove(wav);
    EXPECT_EQ(loaded(), wav.string() + ": " + test::os_text(ENOENT));

    // Storing again repairs it.
    stored();
    EXPECT_TRUE(is_fresh(cache, movie, bytes(movie_bytes)));
}

TEST_F(Entry, StoreFailsWhenTheFolderCannotBeMade) {
    // A file where the versioned folder belongs makes the folder creation fail with ENOTDIR,
    // naming the WAVE file's folder.
    test::write_file(cache / "qdmc-v1", "a file where the folder belongs");
    auto r = store(cache, movie, bytes(movie_bytes), pcm, "ffmpeg 9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), wav.parent_path().string() + ": " + test::os_text(ENOTDIR));
}

TEST_F(Entry, FailedWaveWriteLeavesTheEntryAbsent) {
    stored();
    // A folder where the WAVE file goes: its rename fails, after the old
    // sidecar is gone, so the entry reads as absent, never as fresh.
    fs::remove(wav);
    // A non-empty folder at the WAVE path makes the rename onto it fail.
    fs::create_directories(wav / "x");
    EXPECT_FALSE(store(cache, movie, bytes(movie_bytes), pcm, "ffmpeg 9"));
    EXPECT_FALSE(fs::exists(side));
    EXPECT_EQ(loaded(), "absent");
}

}  // namespace
