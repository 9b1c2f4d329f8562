// /status.json of the real zq-serve: how it is answered, and what it reports
// about the game data, its movies, the cache folder and the saves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_suite.hpp"
#include "support/http_tree.hpp"
#include "support/game_discs.hpp"
#include "support/iso_image.hpp"
#include "support/pe_file.hpp"
#include "support/tmpdir.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"

using namespace zq::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const fs::path qdmc_movie = fs::path(ZQ_FIXTURES) / "qdmc/tone-8k-mono.mov";

json status_of(int port) {
    auto r = get(port, "/status.json");
    if (!r || r->status != 200) return nullptr;
    return json::parse(r->body, nullptr, false);
}

// The status once the server knows whether every converted sound track is
// fresh (it finds that out in the background); null after 20 s.
json settled_status(int port) {
    for (int i = 0; i < 400; ++i) {
        json s = status_of(port);
        if (s.is_object() && s["cache"]["checking"] == 0) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

class Status : public SharedServer<Status> {
public:
    static void extra(ServeTree& t, std::vector<std::string>&) {
        // A real QDMC movie beside a file that only has a movie's name.
        fs::copy_file(qdmc_movie, t.data / "Movies/TONE.MOV");
        write_file(t.data / "Movies/Pic.mov", "not a movie");
        write_file(t.cache / "qdmc-v1/movies/tone.mov.wav", "RIFF....WAVE");
        write_file(t.cache / "qdmc-v1/movies/tone.mov.json", "{}");
        write_file(t.cache / "subs-v1/en.json", R"({"format":"zq-subs","lang":"en","movies":{},"version":1})");
        write_file(t.cache / "subs-v1/notes.txt", "not a pack");
        write_file(t.saves / "ONE.x", save_body(30));
        write_file(t.saves / "slots.txt", "ONE\n");
        // An executable with the EN DVD Edition's size, time stamp and hash.
        write_file(t.data / "KARNEX.EXE", pe_file(3379200, 0x378cfe55, 0x7752e441ea656257ull));
        // A web file of the same name loses to the route.
        write_file(t.web / "status.json", "{\"from\":\"web folder\"}");
    }
};

TEST_F(Status, AnsweredFreshAsJsonAndWinsOverTheWebFolder) {
    // Settled first, so that GET and HEAD describe the same state.
    ASSERT_TRUE(settled_status(port()).is_object());
    auto r = get(port(), "/status.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    json body = json::parse(r->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << r->body;
    EXPECT_EQ(body.count("from"), 0u);

    auto h = fetch(port(), "HEAD", "/status.json");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    EXPECT_EQ(h->header("Content-Length"), r->header("Content-Length"));
    EXPECT_TRUE(h->body.empty());

    // Read-only: an upload is refused like on every other read route.
    auto put = fetch(port(), "PUT", "/status.json", {"Content-Length: 2"}, "{}");
    ASSERT_TRUE(put);
    EXPECT_NE(put->status, 200);
}

TEST_F(Status, ProgramAndGameData) {
    json s = status_of(port());
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["program"]["name"], "zq-serve");
    EXPECT_FALSE(s["program"]["version"].get<std::string>().empty());
    const json& d = s["data"];
    EXPECT_EQ(d["root"], fs::canonical(tree->data).string());
    EXPECT_EQ(d["name"], "data");
    // An installed game folder is read straight from the host.
    EXPECT_EQ(d["mounted"], false);
    ASSERT_EQ(d["sources"].size(), 1u);
    EXPECT_EQ(d["sources"][0]["kind"], "installed");
    EXPECT_EQ(d["database"], true);
    // Host folders only: the missing required files are named without a
    // disc hint, and no movie archive is asked for.
    ASSERT_TRUE(d["findings"].is_array()) << d.dump();
    std::vector<std::string> messages;
    for (const auto& f : d["findings"]) {
        EXPECT_EQ(f["fatal"], f["message"].get<std::string>().starts_with("Karnex.gam")) << f.dump();
        messages.push_back(f["message"]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "Karnex.gam (the initial game state (New Game)) not found in the game data",
                            "KarnexT.dll (the game's string table (interface texts)) not found in the game data",
                            "Jrn.ttr (the journal / document fonts (Jrn.ttr, Hcd.ttr)) not found in the game data"}));
    EXPECT_EQ(s["langs"], json::array());
    // Found in any letter case, as the game finds it.
    EXPECT_EQ(d["build"], json({{"id", 1}, {"name", "the EN DVD Edition"}}));
}

TEST_F(Status, MoviesWithTracksAndConvertedSound) {
    json s = status_of(port());
    ASSERT_EQ(s["movies"].size(), 1u) << s["movies"].dump();  // Pic.mov and A1B2.MOV are no movies
    const json& m = s["movies"][0];
    EXPECT_EQ(m["path"], "Movies/TONE.MOV");
    EXPECT_EQ(m["key"], "movies/tone.mov");
    EXPECT_EQ(m["bytes"], fs::file_size(qdmc_movie));
    EXPECT_EQ(m["qdmc"], true);
    // Five packets of 2048 frames at 8000 Hz.
    EXPECT_EQ(m["dur_ms"], 1280);
    ASSERT_EQ(m["tracks"].size(), 1u);
    EXPECT_EQ(m["tracks"][0]["kind"], "sound");
    EXPECT_EQ(m["tracks"][0]["format"], "QDMC");
    EXPECT_EQ(m["tracks"][0]["rate"], 8000);
    EXPECT_EQ(m["tracks"][0]["channels"], 1);
    EXPECT_EQ(m["sound"]["url"], "/cache/qdmc-v1/movies/tone.mov.wav");
    // Its sidecar describes no movie, so the entry is not fresh.
    json settled = settled_status(port());
    ASSERT_TRUE(settled.is_object());
    EXPECT_EQ(settled["movies"][0]["sound"]["fresh"], false);
    // The URL is one the server answers.
    auto wav = get(port(), m["sound"]["url"].get<std::string>());
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->status, 200);
    EXPECT_EQ(wav->body, "RIFF....WAVE");
}

TEST_F(Status, CacheAndSaves) {
    json s = status_of(port());
    const json& c = s["cache"];
    EXPECT_EQ(c["folder"], fs::canonical(tree->cache).string());
    EXPECT_EQ(c["ready"], true);
    EXPECT_EQ(c["sounds"], 1);
    EXPECT_EQ(settled_status(port())["cache"]["fresh"], 0);
    ASSERT_EQ(c["subtitles"].size(), 1u) << c.dump();
    EXPECT_EQ(c["subtitles"][0]["lang"], "en");
    EXPECT_EQ(c["subtitles"][0]["url"], "/cache/subs-v1/en.json");

    const json& v = s["saves"];
    EXPECT_EQ(v["mode"], "server");
    EXPECT_EQ(v["folder"], fs::canonical(tree->saves).string());
    EXPECT_EQ(v["files"], 2);  // the save and the slot names
    EXPECT_EQ(v["games"], 1);
}

TEST(StatusAlone, NoCacheAndBrowserSaves) {
    ServeTree t;
    fs::remove_all(t.cache);
    auto args = t.args();
    args.insert(args.end(), {"--saves-in", "browser"});
    Server server(args, t.home);
    ASSERT_TRUE(server.ok()) << server.log();
    json s = status_of(server.port());
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["cache"]["folder"], nullptr);
    EXPECT_EQ(s["cache"]["ready"], false);
    EXPECT_EQ(s["cache"]["subtitles"], json::array());
    EXPECT_EQ(s["saves"]["mode"], "browser");
    EXPECT_EQ(s["saves"]["folder"], nullptr);
}

// A cache entry zq-prep would write for the movie is fresh; once the movie
// changes it is not, without a restart.
TEST(StatusAlone, FreshSoundTracksAreCounted) {
    ServeTree t;
    fs::path movie = t.data / "Movies/TONE.MOV";
    fs::copy_file(qdmc_movie, movie);
    std::string bytes = read_file(movie);
    zq::media::pcmcache::Pcm pcm{{1, -1, 2, -2}, 8000, 1};
    auto stored = zq::media::pcmcache::store(
        t.cache, movie, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), pcm,
        "ffmpeg version test");
    ASSERT_TRUE(stored) << stored.error().text();
    Server server(t.args(), t.home);
    ASSERT_TRUE(server.ok()) << server.log();

    json s = settled_status(server.port());
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["cache"]["sounds"], 1);
    EXPECT_EQ(s["cache"]["fresh"], 1);
    EXPECT_EQ(s["movies"][0]["sound"]["fresh"], true);

    // Same size, one other byte in the sound data.
    std::size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    bytes[mdat + 20] ^= 1;
    write_file(movie, bytes);
    s = settled_status(server.port());
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["cache"]["fresh"], 0);
    EXPECT_EQ(s["movies"][0]["sound"]["fresh"], false);
}

TEST(StatusAlone, AnUnknownBuildIsNamedWithItsFigures) {
    ServeTree t;
    write_file(t.data / "Karnex.exe", pe_file(4096, 0x12345678));
    Server server(t.args(), t.home);
    ASSERT_TRUE(server.ok()) << server.log();
    json s = status_of(server.port());
    ASSERT_TRUE(s["data"]["build"].is_object()) << s.dump();
    std::string error = s["data"]["build"]["error"];
    EXPECT_TRUE(error.starts_with("unknown build (size 4096, PE timestamp 0x12345678, fnv 0x")) << error;
}

// Two disc images, one of them a raw dump, as the whole game data: every
// source with its volume and sector layout, the layers, and the missing
// discs named with the start-up's hint.
TEST(StatusImages, SourcesLayersAndMissingDiscs) {
    ServeTree t;
    TempDir d;
    write_file(d / "cd1/Karnex.hdb", "hdb");
    write_file(d / "cd1/Karnex.gam", "gam");
    write_file(d / "cd1/NAV1.NMV", "nav1");
    write_file(d / "cd2/NAV2.NMV", "nav2");
    for (std::string n : {"1", "2"})
        make_image(d / ("cd" + n), d / ("cd" + n + ".iso"), "KARNEX_CD" + n, IsoTool::xorriso, false);
    write_raw(d / "cd2.iso", d / "CD2.bin", raw_layouts[0]);
    std::vector<std::string> args = {"--data", (d / "cd1.iso").string(), "--data", (d / "CD2.bin").string(),
                                     "--web",  t.web.string(),          "--saves", t.saves.string(),
                                     "--fonts", t.fonts.string()};
    Server server(args, t.home);
    ASSERT_TRUE(server.ok()) << server.log();
    json s = status_of(server.port());
    ASSERT_TRUE(s.is_object());
    const json& data = s["data"];
    EXPECT_EQ(data["mounted"], true);
    EXPECT_EQ(data["name"], "cd1.iso +1");
    ASSERT_EQ(data["sources"].size(), 2u) << data.dump();
    EXPECT_EQ(data["sources"][0]["kind"], "image");
    EXPECT_EQ(data["sources"][0]["label"], "KARNEX_CD1");
    EXPECT_EQ(data["sources"][0]["layout"], "plain ISO (2048-byte sectors)");
    EXPECT_EQ(data["sources"][1]["label"], "KARNEX_CD2");
    EXPECT_EQ(data["sources"][1]["layout"], "raw 2352 (Mode 1)");
    EXPECT_EQ(data["sources"][1]["sector_size"], 2352);
    ASSERT_EQ(data["layers"].size(), 2u);
    for (const auto& l : data["layers"]) EXPECT_EQ(l["kind"], "image");
    // Layers name their images by the real path, with the temporary folder's
    // links resolved.
    EXPECT_EQ(data["layers"][1]["text"], fs::canonical(d / "CD2.bin").string() + " [KARNEX_CD2]/");
    EXPECT_EQ(data["database"], true);
    EXPECT_EQ(data.count("build"), 0u);  // no executable: nothing to identify

    const std::string hint = " — on a CD set it is on the first disc (in MININST): give the image of disc 1 too";
    std::vector<json> want = {
        {{"fatal", false},
         {"message", "Karnex.exe (the exe's tables (computer searches, phone, cheats, e-mail replies) and cursors) "
                     "not found in the game data" + hint}},
        {{"fatal", false},
         {"message", "KarnexT.dll (the game's string table (interface texts)) not found in the game data" + hint}},
        {{"fatal", false},
         {"message", "Jrn.ttr (the journal / document fonts (Jrn.ttr, Hcd.ttr)) not found in the game data" + hint}},
        {{"fatal", false},
         {"message", "NAV3.NMV, NAV4.NMV, NAV5.NMV, NAV6.NMV, NAV7.NMV not found: the movies of disc(s) 3, 4, 5, "
                     "6, 7 are missing (those scenes stay black) — give every disc's image, e.g. --data CD1.iso … "
                     "--data CD7.iso"}}};
    EXPECT_EQ(data["findings"], json(want)) << data["findings"].dump(2);
    // The same words the start-up printed.
    EXPECT_NE(server.log().find("warning: NAV3.NMV, NAV4.NMV"), std::string::npos) << server.log();
}

}  // namespace
