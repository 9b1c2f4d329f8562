// Text-track captions: Mac OS Roman text, text descriptions, text samples
// and the cue timeline, on ffmpeg's movies (from subtitle files whose
// times are known) and on hand-built tracks.
#include <gtest/gtest.h>

#include <iconv.h>

#include <fmt/format.h>

#include "support/movie_atoms.hpp"
#include "support/movie_set.hpp"
#include "support/tmpdir.hpp"
#include "zq/media/captions/captions.hpp"
#include "zq/media/subs/cues.hpp"
#include "zq/text/text.hpp"

using namespace zq;
using namespace zq::media;
using namespace zq::test;
using qt::TextDesc;
using subs::Cue;

namespace {

std::string from_iconv(unsigned char byte) {
    iconv_t cd = iconv_open("UTF-8", "MACINTOSH");
    EXPECT_NE(cd, iconv_t(-1));
    char in[1] = {char(byte)};
    char out[8];
    char* ip = in;
    char* op = out;
    std::size_t il = 1, ol = sizeof out;
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    return r == std::size_t(-1) ? std::string("?") : std::string(out, op);
}

}  // namespace

TEST(MacRoman, MatchesTheSystemTable) {
    for (int b = 0; b < 256; ++b) {
        // Where glibc parts from Apple's published table: the euro sign
        // (0xDB, the currency sign before 1998), the increment sign (0xC6,
        // glibc has Greek Delta) and the Apple logo (0xF0, glibc has its
        // own private-use code). Those are checked below.
        if (b == 0xDB || b == 0xC6 || b == 0xF0) continue;
        std::string want = from_iconv(std::uint8_t(b));
        EXPECT_EQ(mac_roman_to_utf8(std::string(1, char(b))), want) << fmt::format("{:#x}", b);
    }
    struct Case {
        std::uint8_t byte;
        const char* utf8;
    };
    const Case cases[] = {
        {0xDB, "\u20AC"}, {0xF0, "\uF8FF"}, {0xC6, "\u2206"}, {0xD5, "\u2019"}, {0xCA, "\u00A0"}, {0x8E, "\u00E9"}, {0x41, "A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mac_roman_to_utf8(std::string(1, char(c.byte))), c.utf8) << int(c.byte);
}

namespace {

// A text description with a distinct value in every field.
Bytes description(std::size_t len, std::string_view format = "text", int name_len = -1, std::string_view name = "") {
    Bytes d;
    put32(d, std::uint32_t(len));
    put(d, format);
    d.resize(16);
    put32(d, 0x00000003);   // display flags
    put32(d, 0xffffffff);   // justification -1
    put16(d, 0x1100);       // background
    put16(d, 0x2200);
    put16(d, 0x3300);
    put16(d, 0xfffe);       // box top -2
    put16(d, 5);
    put16(d, 100);
    put16(d, 200);
    d.resize(42);
    put16(d, 7);            // reserved
    put16(d, 8);
    put16(d, 1234);         // font number
    d.push_back(0x21);      // face
    d.push_back(0);
    put16(d, 18);           // size
    put16(d, 0x4400);       // foreground
    put16(d, 0x5500);
    put16(d, 0x6600);
    if (name_len >= 0) {
        d.push_back(std::uint8_t(name_len));
        put(d, name);
    }
    d.resize(len);
    return d;
}

}  // namespace

TEST(TextDesc, Fields) {
    auto t = TextDesc::parse(description(70, "text", 6, "Geneva"));
    ASSERT_TRUE(t);
    TextDesc want;
    want.name = "Geneva";
    want.display_flags = 3;
    want.justification = -1;
    want.background = {0x11, 0x22, 0x33};
    want.default_box = {-2, 5, 100, 200};
    want.reserved = {7, 8};
    want.font_number = 1234;
    want.font_face = 0x21;
    want.font_size = 18;
    want.foreground = {0x44, 0x55, 0x66};
    EXPECT_EQ(*t, want);

    struct Case {
        const char* name;
        Bytes d;
        bool present;
        const char* font_name;
    };
    const Case cases[] = {
        {"57 bytes", description(57), false, ""},
        {"58 bytes, no room for the name", description(58), true, ""},
        {"empty name", description(59, "text", 0), true, ""},
        {"name past the end", description(64, "text", 6, "Geneva"), true, ""},
        {"name in Mac OS Roman", description(63, "text", 4, "Caf\x8e"), true, "Caf\u00e9"},
        {"not text", description(70, "tx3g", 6, "Geneva"), false, ""},
        {"empty", {}, false, ""},
    };
    for (const auto& c : cases) {
        auto r = TextDesc::parse(c.d);
        EXPECT_EQ(bool(r), c.present) << c.name;
        if (r) {
            EXPECT_EQ(r->name, c.font_name) << c.name;
        }
    }
}

namespace {

Bytes text_sample(std::string_view text, std::initializer_list<Bytes> mods = {}) {
    Bytes b;
    put16(b, std::uint32_t(text.size()));
    put(b, text);
    for (const auto& m : mods) b.insert(b.end(), m.begin(), m.end());
    return b;
}

Bytes styl(std::uint16_t size, std::uint8_t r, std::uint8_t g, std::uint8_t bl, std::size_t len = 22) {
    Bytes p;
    put16(p, 1);       // one style entry
    put32(p, 0);       // from character 0
    put16(p, 20);      // line height
    put16(p, 16);      // ascent
    put16(p, 3);       // font
    put16(p, 0x0100);  // bold
    put16(p, size);
    put16(p, std::uint32_t(r) << 8);
    put16(p, std::uint32_t(g) << 8);
    put16(p, std::uint32_t(bl) << 8);
    p.resize(len);
    return atom("styl", p);
}

Bytes tbox(std::int16_t t, std::int16_t l, std::int16_t b, std::int16_t r, std::size_t len = 8) {
    Bytes p;
    for (auto v : {t, l, b, r}) put16(p, std::uint16_t(v));
    p.resize(len);
    return atom("tbox", p);
}

}  // namespace

TEST(TextSample, Decode) {
    using captions::Box;
    using captions::Style;
    struct Case {
        const char* name;
        Bytes sample;
        std::string text;
        std::optional<Box> box;
        std::optional<Style> style;
    };
    const Case cases[] = {
        {"plain", text_sample("Hello"), "Hello", {}, {}},
        {"Mac OS Roman", text_sample("It\xd5s \xdb" "5"), "It\u2019s \u20ac5", {}, {}},
        {"empty", text_sample(""), "", {}, {}},
        {"nothing", {}, "", {}, {}},
        {"one byte", {0}, "", {}, {}},
        {"length past the end", [] { auto s = text_sample("Hello"); s[1] = 6; return s; }(), "", {}, {}},
        {"length past the end drops modifiers", [] { auto s = text_sample("Hi", {tbox(1, 2, 3, 4)}); s[1] = 200; return s; }(), "", {}, {}},
        {"style and box", text_sample("x", {styl(24, 1, 2, 3), tbox(-1, 2, 30, 40)}), "x", Box{-1, 2, 30, 40}, Style{24, {1, 2, 3}}},
        {"later modifiers win", text_sample("x", {tbox(1, 1, 1, 1), styl(9, 9, 9, 9), tbox(2, 2, 2, 2), styl(10, 4, 5, 6)}), "x", Box{2, 2, 2, 2}, Style{10, {4, 5, 6}}},
        {"short style and box ignored", text_sample("x", {styl(24, 1, 2, 3, 21), tbox(1, 2, 3, 4, 7)}), "x", {}, {}},
        {"unknown and broken modifiers", text_sample("x", {atom("hlit", "12345678"), Bytes{0, 0, 0, 99, 't', 'b'}}), "x", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = captions::decode_sample(c.sample);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.box, c.box);
        EXPECT_EQ(s.style, c.style);
    }
}

TEST(Cues, Normalise) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  Second line  \r\nwith two rows\t", "Second line\nwith two rows"},
        {"a\rb\r\n\r\nc", "a\nb\nc"},
        {" \n\t\r\n ", ""},
        {"\u00a0padded\u00a0", "padded"},
        {"caf\u00e9 \u2019", "caf\u00e9 \u2019"},
    };
    for (const auto& c : cases) EXPECT_EQ(subs::normalise(c.in), c.out) << c.in;
}

// ---- real movies ----

namespace {

std::vector<Cue> cues_of(const std::filesystem::path& path) {
    auto m = qt::Movie::open_header(path);
    EXPECT_TRUE(m);
    if (!m) return {};
    auto bytes = read_bytes(path);
    return subs::visible_cues(*m, bytes);
}

// The plain movie edited in place: the header is the last atom, so the
// media offsets stay right whatever its new size.
std::filesystem::path edited(const TempDir& tmp, const std::filesystem::path& from, const char* name,
                             const std::function<void(AtomNode& moov)>& edit) {
    auto top = parse_atoms(read_bytes(from));
    EXPECT_EQ(top.back().type, "moov");
    edit(top.back());
    auto path = tmp / name;
    write_bytes(path, serialize(top));
    return path;
}

const std::vector<Cue> first_cues = {
    {"Hello there", 500, 1200},
    {"Second line\nwith two rows", 1500, 2700},
    {"Third", 2700, 3800},
};

}  // namespace

TEST(Cues, FromFfmpegMovie) {
    for (const auto& path : {movies().plain, movies().faststart}) EXPECT_EQ(cues_of(path), first_cues);
}

// Every cue starts where ffprobe finds a text packet.
TEST(Cues, StartAtFfprobePackets) {
    std::string out;
    ASSERT_EQ(run("ffprobe -v error -select_streams s -show_entries packet=pts_time -of csv=p=0 " +
                      sh_quote(movies().plain.string()),
                  &out),
              0);
    std::vector<std::uint64_t> starts;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) starts.push_back(std::uint64_t(std::stod(line) * 1000 + 0.5));
    for (const auto& c : cues_of(movies().plain))
        EXPECT_NE(std::find(starts.begin(), starts.end(), c.start), starts.end()) << c.text;
}

TEST(Cues, TwoTextTracks) {
    // Equal layers: the later track's caption is the one shown, even an
    // empty one (ffmpeg fills the second track's first second with an
    // empty sample, which hides "Hello there").
    const std::vector<Cue> want = {
        {"Other track", 1000, 2000},
        {"Second line\nwith two rows", 2000, 2700},
        {"Third", 2700, 3800},
    };
    EXPECT_EQ(cues_of(movies().multi), want);

    // The first track on a lower layer wins even while it shows nothing.
    TempDir tmp;
    auto path = edited(tmp, movies().multi, "layered.mov", [](AtomNode& moov) {
        auto traks = moov.all("trak");
        auto& tkhd = traks[2]->find("tkhd")->payload;
        tkhd[32] = 0xff;
        tkhd[33] = 0xff;
    });
    EXPECT_EQ(cues_of(path), first_cues);
    auto m = qt::Movie::open_header(path);
    ASSERT_TRUE(m);
    auto bytes = read_bytes(path);
    auto caps = captions::text_captions(*m, bytes, 1100);
    ASSERT_EQ(caps.size(), 2u);
    EXPECT_EQ(caps[0].track, 3u);
    EXPECT_EQ(caps[0].text, "Other track");
    EXPECT_EQ(caps[1].track, 2u);
    EXPECT_EQ(caps[1].layer, -1);
    EXPECT_EQ(caps[1].text, "Hello there");
}

TEST(Cues, EditedTextTracks) {
    TempDir tmp;
    auto text_trak = [](AtomNode& moov) { return moov.all("trak")[2]; };
    // An empty edit of one second in front of the text track.
    auto delayed = edited(tmp, movies().plain, "delayed.mov", [&](AtomNode& moov) {
        std::uint32_t scale = 1000;  // ffmpeg's movie time scale
        auto* elst = text_trak(moov)->at("edts/elst");
        ASSERT_TRUE(elst);
        Bytes p;
        put32(p, 0);
        put32(p, 2);
        put32(p, scale);
        put32(p, 0xffffffff);
        put32(p, 0x10000);
        p.insert(p.end(), elst->payload.begin() + 8, elst->payload.begin() + 20);
        elst->payload = p;
        auto& mvhd = moov.find("mvhd")->payload;
        ASSERT_EQ(mvhd[12] << 24 | mvhd[13] << 16 | mvhd[14] << 8 | mvhd[15], int(scale));
        mvhd[18] += 1000 >> 8;  // a second longer
        mvhd[19] += 1000 & 0xff;
    });
    std::vector<Cue> later;
    for (auto c : first_cues) later.push_back({c.text, c.start + 1000, c.end + 1000});
    EXPECT_EQ(cues_of(delayed), later);

    // Display flags bit 0: the track is not shown.
    auto hidden = edited(tmp, movies().plain, "hidden.mov", [&](AtomNode& moov) {
        auto& stsd = text_trak(moov)->at("mdia/minf/stbl/stsd")->payload;
        stsd[8 + 19] |= 1;
    });
    EXPECT_TRUE(cues_of(hidden).empty());
}

// ---- hand-built tracks ----

namespace {

struct Built {
    qt::Movie movie;
    Bytes bytes;
};

// One text track, time scale 1000 for both movie and media, one sample per
// entry at the given start times, the media running to end.
Built one_track(const std::vector<std::pair<Bytes, std::uint64_t>>& samples, std::uint64_t end,
                std::vector<qt::Edit> edits = {}) {
    Built b;
    b.bytes.resize(16);
    qt::Track t;
    t.kind = qt::Kind::Text;
    t.timescale = 1000;
    t.duration = end;
    t.format = qt::fourcc("text");
    t.text = TextDesc{};
    t.edits = std::move(edits);
    for (const auto& [s, time] : samples) {
        t.samples.push_back({b.bytes.size(), std::uint32_t(s.size())});
        t.times.push_back(time);
        b.bytes.insert(b.bytes.end(), s.begin(), s.end());
    }
    b.movie.timescale = 1000;
    b.movie.duration = end;
    b.movie.tracks.push_back(t);
    return b;
}

}  // namespace

TEST(Cues, HandBuilt) {
    struct Case {
        const char* name;
        Built built;
        std::vector<Cue> want;
    };
    auto too_long = text_sample("Lost");
    too_long[1] = 9;
    const Case cases[] = {
        {"same text twice is one cue",
         one_track({{text_sample("A"), 0}, {text_sample(" A "), 1000}, {text_sample("B"), 2000}}, 3000),
         {{"A", 0, 2000}, {"B", 2000, 3000}}},
        {"blank lines only", one_track({{text_sample(" \r\n \r "), 0}, {text_sample("B"), 500}}, 1000), {{"B", 500, 1000}}},
        {"length past the sample", one_track({{too_long, 0}, {text_sample("B"), 500}}, 1000), {{"B", 500, 1000}}},
        {"sample outside the file", [] {
             auto b = one_track({{text_sample("A"), 0}, {text_sample("B"), 500}}, 1000);
             b.movie.tracks[0].samples[0].offset = 1 << 30;
             return b;
         }(), {{"B", 500, 1000}}},
        {"last sample ends with the media", [] {
             auto b = one_track({{text_sample("A"), 0}}, 700);
             b.movie.duration = 2000;
             return b;
         }(), {{"A", 0, 700}}},
        {"empty edit then a media offset", one_track({{text_sample("A"), 0}, {text_sample("B"), 1000}}, 2000, {{250, -1}, {1000, 500}}),
         {{"A", 250, 750}, {"B", 750, 1250}}},
        {"no text description", [] {
             auto b = one_track({{text_sample("A"), 0}}, 1000);
             b.movie.tracks[0].text.reset();
             return b;
         }(), {}},
        {"media scale differs", [] {
             auto b = one_track({{text_sample("A"), 0}, {text_sample("B"), 90000}}, 180000);
             b.movie.tracks[0].timescale = 90000;
             b.movie.duration = 2000;
             return b;
         }(), {{"A", 0, 1000}, {"B", 1000, 2000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(subs::visible_cues(c.built.movie, c.built.bytes), c.want);
    }
}

// A crafted edit list that replays a long sample table tens of thousands of
// times would put billions of cut points on the timeline; that track is
// skipped, and the film's ordinary subtitle track still gives its cues.
TEST(Cues, EditListsThatReplayEverythingAreSkipped) {
    Built b = one_track({{text_sample("A"), 0}, {text_sample("B"), 1000}}, 2000);
    std::vector<std::pair<Bytes, std::uint64_t>> many;
    for (std::uint64_t i = 0; i < 5000; ++i) many.push_back({text_sample("x"), i});
    Built crafted = one_track(many, 5000, std::vector<qt::Edit>(40000, qt::Edit{5000, 0}));
    qt::Track t = crafted.movie.tracks[0];
    for (auto& s : t.samples) s.offset += b.bytes.size();
    t.layer = -1;  // in front of the ordinary track, were it shown
    b.bytes.insert(b.bytes.end(), crafted.bytes.begin(), crafted.bytes.end());
    b.movie.tracks.push_back(t);
    EXPECT_EQ(subs::visible_cues(b.movie, b.bytes), (std::vector<Cue>{{"A", 0, 1000}, {"B", 1000, 2000}}));
}
