// Subtitle packs: the file format both ways, translation tables, the English
// scan over ffmpeg movies with text tracks, and matching them to the game
// data by name and duration.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/movie_set.hpp"
#include "support/os_text.hpp"
#include "support/subs_tree.hpp"
#include "support/tmpdir.hpp"
#include "zq/media/subs/subs.hpp"

using namespace zq;
using namespace zq::media::subs;
namespace fs = std::filesystem;

namespace {

// Views the string's characters as bytes without copying, so the result is only valid while the
// string's data is.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// Turns a parse result into one comparable string: the pack written back as JSON, or the error
// text after "error: ".
std::string parsed(std::string_view json) {
    auto p = Pack::parse(bytes(json));
    return p ? Pack::to_json(*p) : "error: " + p.error().text();
}

TEST(Pack, Parse) {
    struct Case {
        const char* what;
        const char* in;
        const char* out;  // to_json of the result, or "error: " and the message
    };
    // Output keys are sorted, and a missing lang is written as "". The version must be the integer
    // 1, so 1.0 is refused.
    const Case cases[] = {
        {"empty", R"({"format":"zq-subs","version":1,"movies":{}})",
         R"({"format":"zq-subs","lang":"","movies":{},"version":1})"},
        {"version 2", R"({"format":"zq-subs","version":2,"movies":{}})", "error: not a zq-subs v1 pack"},
        {"version 1.0", R"({"format":"zq-subs","version":1.0,"movies":{}})", "error: not a zq-subs v1 pack"},
        {"other format", R"({"format":"zq-sub","version":1,"movies":{}})", "error: not a zq-subs v1 pack"},
        {"no format", R"({"version":1,"movies":{}})", "error: not a zq-subs v1 pack"},
        {"an array", R"([1])", "error: not a zq-subs v1 pack"},
        {"no movies", R"({"format":"zq-subs","version":1,"lang":"en"})", "error: no movies"},
        {"movies an array", R"({"format":"zq-subs","version":1,"movies":[]})", "error: no movies"},
        {"cues missing", R"({"format":"zq-subs","version":1,"movies":{"a/b.mov":{"src":"x"}}})", "error: cues"},
        {"movie not an object", R"({"format":"zq-subs","version":1,"movies":{"a/b.mov":[]}})", "error: cues"},
        {"bad cues dropped",
         R"({"format":"zq-subs","version":1,"lang":"ru","movies":{"a/b.mov":{"cues":[[1000,2000,5],[1,2,"ok"],)"
         R"([-1,2,"neg"],[1.5,2,"float"],[3,4],"x",[5,6,"extra",7]],"dur_ms":-3,"src":7}}})",
         R"({"format":"zq-subs","lang":"ru","movies":{"a/b.mov":{"cues":[[1,2,"ok"],[5,6,"extra"]],"dur_ms":0,)"
         R"("src":""}},"version":1})"},
        {"names differing in case: the later in name order wins",
         R"({"format":"zq-subs","version":1,"movies":{"M/A.MOV":{"cues":[[1,2,"upper"]]},)"
         R"("m/a.mov":{"cues":[[1,2,"lower"]],"dur_ms":9,"src":"S"}}})",
         R"({"format":"zq-subs","lang":"","movies":{"m/a.mov":{"cues":[[1,2,"lower"]],"dur_ms":9,"src":"S"}},)"
         R"("version":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.in), c.out) << c.what;
    // Malformed JSON passes the JSON library's own message through.
    EXPECT_TRUE(parsed("{\"format\":").starts_with("error: [json.exception.parse_error.101] parse error"));
}

TEST(Pack, ToJson) {
    EXPECT_EQ(Pack::to_json(Pack{"en", {}}), R"({"format":"zq-subs","lang":"en","movies":{},"version":1})");
    // A cue is built as text, start, end, but written as [start, end, text]. Movies are written in
    // name order, so a comes before b.
    Pack p{"en",
           {{"movies/b.mov", {"MOVIES/B.MOV", 4000, {{"Line \"one\"\nTwo", 500, 1200}}}},
            {"movies/a.mov", {"A.MOV", 12, {}}}}};
    const std::string text = Pack::to_json(p);
    EXPECT_EQ(text, R"({"format":"zq-subs","lang":"en","movies":{"movies/a.mov":{"cues":[],"dur_ms":12,)"
                    R"("src":"A.MOV"},"movies/b.mov":{"cues":[[500,1200,"Line \"one\"\nTwo"]],"dur_ms":4000,)"
                    R"("src":"MOVIES/B.MOV"}},"version":1})");
    // Writing and parsing again gives back an equal pack.
    EXPECT_EQ(Pack::parse(bytes(text)), p);
}

// The text of Pack::load's error, or "loaded".
std::string load_error(const fs::path& path) {
    auto p = Pack::load(path);
    return p ? "loaded" : p.error().text();
}

TEST(Pack, Load) {
    test::TempDir d;
    // A pack lives at <dir>/subs-v1/<lang>.json.
    EXPECT_EQ(pack_path(d.path(), "ru"), d / "subs-v1/ru.json");
    const fs::path path = pack_path(d.path(), "en");
    // Every load error is prefixed with the path and ": ".
    EXPECT_EQ(load_error(path), path.string() + ": " + test::os_text(ENOENT));
    test::write_file(path, R"({"format":"zq-subs","version":2})");
    EXPECT_EQ(load_error(path), path.string() + ": not a zq-subs v1 pack");
    test::write_file(path, R"({"format":"zq-subs","version":1,"movies":{"x":{}}})");
    EXPECT_EQ(load_error(path), path.string() + ": cues");
    test::write_file(path, Pack::to_json(Pack{"en", {}}));
    EXPECT_EQ(Pack::load(path), (Pack{"en", {}}));
}

TEST(Pack, TextsAndTranslation) {
    Pack en{"en",
            {{"b/b.mov", {"B", 5, {{"Hello", 0, 1}, {"Bye", 1, 2}, {"Unknown", 2, 3}}}},
             {"a/a.mov", {"A", 7, {{"Bye", 0, 1}, {"Empty", 1, 2}, {"Zebra", 2, 3}, {"Unknown", 3, 4}}}}}};
    // Distinct texts in order of first use, walking the movies in name order: Bye, Empty, Zebra
    // and Unknown come from a/a.mov, then Hello from b/b.mov.
    EXPECT_EQ(texts(en), (std::vector<std::string>{"Bye", "Empty", "Zebra", "Unknown", "Hello"}));
    auto table = parse_table(bytes(R"({"Hello":"Привет","Bye":"Пока","Empty":""})"));
    ASSERT_TRUE(table);
    auto ru = translate(en, *table, "ru");
    // An empty value is a blank not filled in: the text stays English and is
    // listed with the missing ones.
    EXPECT_EQ(ru.untranslated, (std::vector<std::string>{"Empty", "Unknown", "Zebra"}));
    EXPECT_EQ(ru.pack,
              (Pack{"ru",
                    {{"b/b.mov", {"B", 5, {{"Привет", 0, 1}, {"Пока", 1, 2}, {"Unknown", 2, 3}}}},
                     {"a/a.mov", {"A", 7, {{"Пока", 0, 1}, {"Empty", 1, 2}, {"Zebra", 2, 3}, {"Unknown", 3, 4}}}}}}));
    // A pack whose movies have no cues yields no texts.
    EXPECT_TRUE(texts(Pack{"en", {{"a", {"A", 1, {}}}}}).empty());
}

TEST(Pack, Tables) {
    struct Case {
        const char* in;
        const char* error;  // "" when it parses
    };
    // Both z and b have non-string values, but the error names b, the first in name order.
    const Case cases[] = {
        {R"({"a":"b"})", ""},
        {R"({})", ""},
        {R"(["a","b"])", R"(a translation table is a JSON object {"English": "translation"})"},
        {R"("text")", R"(a translation table is a JSON object {"English": "translation"})"},
        {R"({"z":1,"b":null,"a":"ok"})", "b: translation is not a string"},
    };
    for (const auto& c : cases) {
        auto t = parse_table(bytes(c.in));
        EXPECT_EQ(t ? "" : t.error().text(), c.error) << c.in;
    }
    auto bad = parse_table(bytes("{\"a\":"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("[json.exception.parse_error.101]")) << bad.error().text();
}

TEST(Folders, EnglishRootAndWalk) {
    test::TempDir d;
    for (const char* f : {"disc/ENGLISH/b/2.mov", "disc/ENGLISH/b/1.mov", "disc/ENGLISH/a.mov", "disc/ENGLISH/b-c",
                          "disc/FRENCH/x.mov", "plain/x.mov"})
        test::write_file(d / f, "x");
    // english_root gives the ENGLISH subfolder when there is one, and otherwise the folder itself,
    // even a missing one.
    EXPECT_EQ(english_root(d / "disc"), d / "disc/ENGLISH");
    EXPECT_EQ(english_root(d / "plain"), d / "plain");
    EXPECT_EQ(english_root(d / "missing"), d / "missing");
    // A link back to an ancestor: visited once, no endless descent.
    fs::create_directory_symlink(d / "disc", d / "disc/ENGLISH/b/loop");
    std::vector<fs::path> list;
    walk(d / "disc/ENGLISH", list);
    std::vector<std::string> rel;
    for (const auto& p : list) rel.push_back(p.lexically_relative(d / "disc").string());
    // Only files are listed, each folder's entries sorted by name and descended in place, so b's
    // files come before b-c. Through the link, disc's FRENCH file is listed, while its ENGLISH
    // folder, already being walked, is not entered again.
    EXPECT_EQ(rel, (std::vector<std::string>{"ENGLISH/a.mov", "ENGLISH/b/1.mov", "ENGLISH/b/2.mov",
                                             "ENGLISH/b/loop/FRENCH/x.mov", "ENGLISH/b-c"}));
    list.clear();
    walk(d / "missing", list);
    EXPECT_TRUE(list.empty());
}

TEST(Folders, MediaLib) {
    test::TempDir d;
    for (const char* f : {"Top.MOV", "Movies/A1B2.MOV", "Movies/Deep/x.mov", "RECYCLER/Gone.mov", "$RECYCLE.BIN/g.mov"})
        test::write_file(d / f, "x");
    MediaLib lib(d.path());
    // Lookups ignore case and take a path relative to the root; the folder Movies/Deep is found as
    // well.
    EXPECT_EQ(lib.find("top.mov"), d / "Top.MOV");
    EXPECT_EQ(lib.find("MOVIES/a1b2.mov"), d / "Movies/A1B2.MOV");
    EXPECT_EQ(lib.find("movies/deep"), d / "Movies/Deep");
    // Only a full relative path matches; a path's tail alone is not searched for.
    EXPECT_EQ(lib.find("deep/x.mov"), std::nullopt);
    // Files inside the recycle folders are never found.
    EXPECT_EQ(lib.find("recycler/gone.mov"), std::nullopt);
    EXPECT_EQ(lib.find("$recycle.bin/g.mov"), std::nullopt);
    EXPECT_EQ(MediaLib(d / "missing").find("top.mov"), std::nullopt);
}

TEST(EnglishScan, ScanAndMatch) {
    test::SubsTree t;
    const fs::path root = english_root(t.en);
    ASSERT_EQ(root, t.en / "English");
    Scan s = scan(root);
    // The counts come from the SubsTree fixture.
    EXPECT_EQ(s.quicktime, 7u);  // five captioned copies, the other captions, the sound-only movie
    EXPECT_EQ(s.with_text, 6u);
    EXPECT_EQ(s.repeated, 2u);
    EXPECT_EQ(s.repeated_other, 1u);
    std::vector<std::string> keys;
    // Keys are lowercase relative paths, while src keeps the case found on disc.
    for (const auto& [k, src] : s.movies) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"movies/a.mov", "movies/b.mov", "movies/c.mov", "movies/d.mov"}));
    const Source& a = s.movies.at("movies/a.mov");
    EXPECT_EQ(a.src, "MOVIES/A.MOV");
    EXPECT_EQ(a.dur_ms, t.english_ms);
    std::vector<Cue> want;
    for (const auto& c : test::first_srt) want.push_back(Cue{normalise(c.text), c.start, c.end});
    // "Third\t" and "Third" meet as one cue.
    want[2].end = want[3].end;
    want.pop_back();
    EXPECT_EQ(a.cues, want);

    Built b = build(t.data, s.movies, "en");
    EXPECT_EQ(b.pack.lang, "en");
    std::vector<std::string> used;
    for (const auto& [k, m] : b.pack.movies) used.push_back(k);
    // Only a and b go into the pack. c is refused below and d has no file in the data.
    EXPECT_EQ(used, (std::vector<std::string>{"movies/a.mov", "movies/b.mov"}));
    EXPECT_EQ(b.pack.movies.at("movies/b.mov"), (PackMovie{"MOVIES/B.MOV", t.english_ms, want}));
    EXPECT_EQ(b.report.size(), 3u);  // D has no file here
    EXPECT_EQ(b.report.at("movies/a.mov"), (Match{true, 0, 0}));
    // c's two durations differ by 41 ms, which is enough to refuse the match.
    EXPECT_EQ(b.report.at("movies/c.mov"), (Match{false, t.english_ms + 41, t.english_ms}));
}

TEST(EnglishScan, DurationInMilliseconds) {
    zq::media::qt::Movie m;
    // Multiplying by 1000 would overflow, and the result must stay at the maximum rather than
    // wrap.
    m.duration = ~0ull;
    m.timescale = 1;
    EXPECT_EQ(duration_ms(m), ~0ull);  // capped, not wrapped
    m.duration = 1234;
    m.timescale = 600;
    // 1234 * 1000 / 600 is 2056.67, so the fraction is dropped and the result is 2056.
    EXPECT_EQ(duration_ms(m), 2056u);
}

}  // namespace
