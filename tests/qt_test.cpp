// The movie reader against ffmpeg's own movies and ffprobe's reading of
// them, plus hand-built and damaged headers.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/movie_atoms.hpp"
#include "support/movie_set.hpp"
#include "support/os_text.hpp"
#include "support/tmpdir.hpp"
#include "zq/media/qt/qt.hpp"

using namespace zq;
using namespace zq::media;
using namespace zq::test;
using qt::fourcc;
using qt::Kind;
using qt::Movie;

namespace {

// Counts what a reader asks of the host file system.
class CountingFs final : public io::Fs {
public:
    // Every call is forwarded to this real file system, so the reader sees the true file while the
    // counters below record its ranged reads.
    io::StdFs host;
    // Counts calls to read_at, failed ones included; it is mutable because the overridden methods
    // are const.
    mutable std::size_t reads = 0;
    // Adds only the byte counts of successful ranged reads, so the tests can bound how much of a
    // file the reader touched.
    mutable std::uint64_t bytes = 0;
    // Zero means unset. OpenHeaderErrors uses it to make a file claim to be longer than the bytes
    // left on disk.
    std::uint64_t size_override = 0;  // when set, size() reports this

    // A whole-file read marks the test as failed, but the call is still forwarded so the reader
    // runs on and any later checks still report.
    Result<io::Bytes> read(const io::Path& path) const override {
        ADD_FAILURE() << "whole-file read of " << path;
        return host.read(path);
    }
    Result<std::vector<io::Entry>> read_dir(const io::Path& path) const override { return host.read_dir(path); }
    bool is_file(const io::Path& path) const override { return host.is_file(path); }
    Result<void> write(const io::Path& path, std::span<const std::uint8_t> b) const override {
        return host.write(path, b);
    }
    // The reported size comes from the override when it is nonzero; otherwise the host file system
    // answers.
    Result<std::uint64_t> size(const io::Path& path) const override {
        if (size_override) return size_override;
        return host.size(path);
    }
    // The host's result is passed through unchanged, so the reader's handling of short or failed
    // reads is what is being tested.
    Result<std::size_t> read_at(const io::Path& path, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) const override {
        auto n = host.read_at(path, offset, buffer);
        ++reads;
        if (n) bytes += *n;
        return n;
    }
};

// Edit lists are ignored so that ffprobe's packet times are the raw decode times from the sample
// tables, which is what the reader stores. A nonzero exit is recorded as a failure, but the output
// is still parsed, and nlohmann::json::parse throws if it is not JSON.
nlohmann::json probe(const std::filesystem::path& path) {
    std::string out;
    int rc = run("ffprobe -v error -ignore_editlist 1 -show_streams -show_packets -of json " +
                     sh_quote(path.string()),
                 &out);
    EXPECT_EQ(rc, 0);
    return nlohmann::json::parse(out);
}

// ffprobe writes some numbers as JSON strings and others as integers, so both forms are read into
// one unsigned value.
std::uint64_t num(const nlohmann::json& j) {
    if (j.is_string()) return std::stoull(j.get<std::string>());
    return std::uint64_t(j.get<std::int64_t>());
}

// On failure the error text is reported and a default Movie is returned, so the caller's size
// assertions stop the test instead of a crash.
Movie open_ok(const std::filesystem::path& path) {
    auto m = Movie::open_header(path);
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    return m ? *m : Movie{};
}

// Every track checked against ffprobe: kind, time base, duration, sound
// and picture facts, and for video and text the position, size and decode
// time of every packet.
void expect_matches_ffprobe(const std::filesystem::path& path, const Movie& m) {
    // The streams are compared in order, so the reader's tracks are expected in ffprobe's stream
    // order.
    auto j = probe(path);
    const auto& streams = j["streams"];
    ASSERT_EQ(m.tracks.size(), streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} track {}", path.filename().string(), i));
        const auto& s = streams[i];
        const auto& t = m.tracks[i];
        std::string type = s["codec_type"];
        // Any codec type other than video or audio counts as text. For example, a subtitle stream
        // maps to Kind::Text.
        Kind want = type == "video" ? Kind::Video : type == "audio" ? Kind::Sound : Kind::Text;
        EXPECT_EQ(t.kind, want);
        // ffprobe writes the time base as a fraction, so a track scale of 600 must appear as
        // "1/600".
        EXPECT_EQ(fmt::format("1/{}", t.timescale), s["time_base"].get<std::string>());
        EXPECT_EQ(qt::view(t.format), s["codec_tag_string"].get<std::string>());
        if (want == Kind::Video) {
            EXPECT_EQ(t.video_width, num(s["width"]));
            EXPECT_EQ(t.video_height, num(s["height"]));
        }
        // Sound tracks keep only their chunks, with no per-sample offsets or times, so their
        // packets are not compared. Only the duration in track units is checked.
        if (want == Kind::Sound) {
            ASSERT_TRUE(t.sound);
            EXPECT_EQ(t.sound->rate, num(s["sample_rate"]));
            EXPECT_EQ(t.sound->channels, num(s["channels"]));
            EXPECT_TRUE(t.samples.empty());
            EXPECT_TRUE(t.times.empty());
            EXPECT_FALSE(t.chunks.empty());
            EXPECT_EQ(t.duration, num(s["duration_ts"]));
            continue;
        }
        std::vector<qt::Sample> samples;
        std::vector<std::uint64_t> times;
        std::uint64_t end = 0;
        // ffprobe lists the packets of all streams together, so each packet is filtered by its
        // stream index and kept in the order listed.
        for (const auto& p : j["packets"]) {
            if (num(p["stream_index"]) != i) continue;
            samples.push_back({num(p["pos"]), std::uint32_t(num(p["size"]))});
            times.push_back(num(p["dts"]));
            // After the loop this holds the end of the stream's last packet, its dts plus its
            // duration. A packet without a duration adds zero.
            end = num(p["dts"]) + (p.contains("duration") ? num(p["duration"]) : 0);
        }
        // The pictures run to the end of their last packet (ffprobe stretches
        // a last subtitle packet to the end of the movie, so not for text).
        if (want == Kind::Video) {
            EXPECT_EQ(t.duration, end);
        }
        EXPECT_EQ(t.samples, samples);
        EXPECT_EQ(t.times, times);
        // The chunks' sample counts must add up to the number of packets, so no sample is lost or
        // duplicated in the chunk table.
        std::uint64_t in_chunks = 0;
        for (const auto& c : t.chunks) in_chunks += c.samples;
        EXPECT_EQ(in_chunks, samples.size());
    }
}

}  // namespace

// The three generated movies cover the media data before the header, the header moved to the
// front, and a movie with several tracks.
TEST(Movie, ReadsFfmpegMoviesAsFfprobeDoes) {
    const auto& set = movies();
    for (const auto& path : {set.plain, set.faststart, set.multi}) {
        Movie m = open_ok(path);
        expect_matches_ffprobe(path, m);
    }
}

TEST(Movie, LayoutsAgree) {
    // The header says the same whether it comes before or after the media
    // data; only the offsets move.
    Movie a = open_ok(movies().plain), b = open_ok(movies().faststart);
    ASSERT_EQ(a.tracks.size(), 3u);
    ASSERT_EQ(b.tracks.size(), 3u);
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.timescale, b.timescale);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(a.tracks[i].times, b.tracks[i].times);
        EXPECT_EQ(a.tracks[i].edits, b.tracks[i].edits);
        EXPECT_EQ(a.tracks[i].samples.size(), b.tracks[i].samples.size());
    }
    // The third track of these movies is the text track. Its description must be parsed as text
    // and the track left enabled.
    const auto& text = a.tracks[2];
    EXPECT_EQ(text.kind, Kind::Text);
    EXPECT_EQ(text.format, fourcc("text"));
    ASSERT_TRUE(text.text);
    EXPECT_TRUE(text.enabled);
    // These are the track header's width and height for the first track, as opposed to the sample
    // description's video_width and video_height.
    EXPECT_EQ(a.tracks[0].width, 64u);
    EXPECT_EQ(a.tracks[0].height, 48u);
}

TEST(Movie, EditListsAsWritten) {
    Movie m = open_ok(movies().multi);
    ASSERT_EQ(m.tracks.size(), 4u);
    // The delayed sound starts with an empty edit of half a second.
    const auto& sound = m.tracks[1];
    ASSERT_EQ(sound.edits.size(), 2u);
    EXPECT_EQ(sound.edits[0].media_time, -1);
    // The edit's duration is in movie time units, so it is scaled to milliseconds. For example, at
    // a scale of 1000 an entry of 500 units gives 500.
    EXPECT_EQ(sound.edits[0].duration * 1000 / m.timescale, 500u);
    EXPECT_EQ(sound.edits[1].media_time, 0);
    EXPECT_EQ(sound.sound->rate, 8000u);
    EXPECT_EQ(sound.sound->channels, 1);
    EXPECT_EQ(sound.sound->bits, 16);
    EXPECT_EQ(m.tracks[2].kind, Kind::Text);
    EXPECT_EQ(m.tracks[3].kind, Kind::Text);
}

TEST(Movie, RealQdmcMovie) {
    Movie m = open_ok(ZQ_FIXTURES "/qdmc/tone-8k-mono.mov");
    EXPECT_EQ(m.timescale, 600u);
    ASSERT_EQ(m.tracks.size(), 1u);
    const auto& t = m.tracks[0];
    EXPECT_EQ(t.kind, Kind::Sound);
    EXPECT_EQ(t.format, fourcc("QDMC"));
    ASSERT_TRUE(t.sound);
    EXPECT_EQ(t.sound->rate, 8000u);
    EXPECT_EQ(t.sound->channels, 1);
    EXPECT_EQ(t.timescale, 8000u);
    // The track's duration is in units of its own scale of 8000, here five packets of 2048 units
    // each.
    EXPECT_EQ(t.duration, 5u * 2048);
    ASSERT_EQ(t.edits.size(), 1u);
    // An edit is compared as {duration, media_time}: one edit spanning the whole movie and
    // starting at media time 0.
    EXPECT_EQ(t.edits[0], (qt::Edit{m.duration, 0}));
    // Five packets in one chunk, where ffprobe finds the first packet.
    ASSERT_EQ(t.chunks.size(), 1u);
    // A chunk is {offset, samples}: one chunk at file offset 28 holding all five packets.
    EXPECT_EQ(t.chunks[0], (qt::Chunk{28, 5}));
    EXPECT_TRUE(t.samples.empty());
}

// A "moov" behind a media-data atom of more than 4 GiB (64-bit size, a
// sparse file), with 64-bit chunk offsets: found with one 16-byte read per
// top-level atom and one read of the header, never touching media data.
TEST(Movie, LargeMediaDataAndChunkOffsets64) {
    TempDir tmp;
    auto orig = read_bytes(movies().plain);
    auto top = parse_atoms(orig);
    ASSERT_GE(top.size(), 3u);
    ASSERT_EQ(top.front().type, "ftyp");
    ASSERT_EQ(top.back().type, "moov");
    // This is the total size of the large atom, a 16-byte header (size word 1, the type, then the
    // 64-bit size) plus 2^32 bytes. Every atom after "ftyp" moves by exactly this amount.
    const std::uint64_t hole = (std::uint64_t(1) << 32) + 16;
    // stco -> co64 with every offset moved past the big atom.
    AtomNode moov = top.back();
    // The tracks are edited in a copy of "moov", so the original atoms stay available for the size
    // check below.
    for (AtomNode* trak : moov.all("trak")) {
        AtomNode* stbl = trak->at("mdia/minf/stbl");
        AtomNode* stco = stbl->find("stco");
        ASSERT_TRUE(stco);
        const auto& p = stco->payload;
        // The entry count is read big-endian from payload bytes 4 to 7, after the version and
        // flags word.
        std::uint32_t n = std::uint32_t(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
        Bytes co;
        put32(co, 0);
        put32(co, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The 32-bit entries start at payload offset 8, four bytes apart.
            std::size_t o = 8 + 4 * i;
            std::uint64_t v = std::uint64_t(p[o]) << 24 | p[o + 1] << 16 | p[o + 2] << 8 | p[o + 3];
            // Each offset gains the size of the inserted atom, since all the original media data
            // now lies that far further into the file.
            put64(co, v + hole);
        }
        stco->type = "co64";
        stco->payload = co;
    }
    // "ftyp" stays at the start of the file unchanged, so the large atom goes right after it.
    Bytes head = serialize(top.front());
    Bytes big;
    // A size word of 1 means the real size follows the type as a 64-bit number.
    put32(big, 1);
    put(big, "mdat");
    put64(big, hole);
    Bytes rest;
    // The atoms between "ftyp" and "moov", the original media data among them, keep their order.
    for (std::size_t i = 1; i + 1 < top.size(); ++i) {
        auto b = serialize(top[i]);
        rest.insert(rest.end(), b.begin(), b.end());
    }
    auto moov_bytes = serialize(moov);
    rest.insert(rest.end(), moov_bytes.begin(), moov_bytes.end());
    // The original atoms after "ftyp" keep their relative places.
    ASSERT_EQ(head.size() + serialize(std::vector(top.begin() + 1, top.end() - 1)).size(),
              orig.size() - serialize(top.back()).size());
    auto path = tmp / "big.mov";
    {
        // Seeking past the end before writing leaves the large atom's payload unwritten, so the
        // file takes little disk space where the file system supports holes.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
        f.write(reinterpret_cast<const char*>(big.data()), std::streamsize(big.size()));
        f.seekp(std::streamoff(head.size() + hole));
        f.write(reinterpret_cast<const char*>(rest.data()), std::streamsize(rest.size()));
    }
    CountingFs fs;
    auto m = Movie::open_header(fs, path);
    ASSERT_TRUE(m) << m.error().text();
    // The inserted atom adds one to the original number of top-level atoms.
    std::size_t top_atoms = top.size() + 1;
    // Each top-level atom costs one header read, "moov" included, and "moov" is then read once
    // more in full.
    EXPECT_EQ(fs.reads, top_atoms + 1);
    // Each header read is 16 bytes, enough for a 64-bit size. The bytes of the large media atom
    // are never read.
    EXPECT_EQ(fs.bytes, 16 * top_atoms + moov_bytes.size());

    // The same movie without the large atom gives the expected offsets, each one smaller by the
    // inserted size.
    Movie plain = open_ok(movies().plain);
    ASSERT_EQ(m->tracks.size(), plain.tracks.size());
    for (std::size_t i = 0; i < plain.tracks.size(); ++i) {
        auto& a = m->tracks[i];
        auto& b = plain.tracks[i];
        ASSERT_EQ(a.chunks.size(), b.chunks.size());
        for (std::size_t k = 0; k < a.chunks.size(); ++k) EXPECT_EQ(a.chunks[k].offset, b.chunks[k].offset + hole);
        ASSERT_EQ(a.samples.size(), b.samples.size());
        for (std::size_t k = 0; k < a.samples.size(); ++k) EXPECT_EQ(a.samples[k].offset, b.samples[k].offset + hole);
    }
    // ffprobe must agree with the reader on the rebuilt file too, the offsets above 4 GiB
    // included.
    expect_matches_ffprobe(path, *m);
}

TEST(Movie, HeaderReadsAreSmall) {
    CountingFs fs;
    auto m = Movie::open_header(fs, movies().plain);
    ASSERT_TRUE(m);
    auto top = parse_atoms(read_bytes(movies().plain));
    // The plain movie has "moov" last, so the reader reads the header of every top-level atom and
    // then "moov" once.
    EXPECT_EQ(fs.reads, top.size() + 1);
    EXPECT_EQ(fs.bytes, 16 * top.size() + serialize(top.back()).size());
}

// Compressed headers made with zlib from a real movie's "moov".
struct CmovCase {
    // Used both in the trace and as the name of the written file.
    const char* name;
    // Written as the payload of the "dcom" atom. Anything but "zlib" must be refused.
    const char* method;
    int size_delta;  // added to the stated size
    // When true, the lowest bit of the zlib stream's last byte is flipped, which changes its
    // Adler-32 trailer.
    bool bad_adler;
    // When true, the compressed data is itself a compressed "moov", one level deeper.
    bool nested;
    // Whether opening the file and parsing the header bytes are expected to succeed.
    bool ok;
    // Why a header that is not ok fails, after "compressed movie header: ";
    // {0} stands for the plain header's size.
    const char* error;
};

TEST(Movie, CompressedHeaders) {
    const CmovCase cases[] = {
        {"zlib", "zlib", 0, false, false, true, ""},
        {"not zlib", "lzss", 0, false, false, false, "a compression method other than zlib"},
        {"size too big", "zlib", 1, false, false, false, "inflates to {0} bytes, not the {1} it states"},
        {"size too small", "zlib", -1, false, false, false, "inflates to {0} bytes, not the {2} it states"},
        {"bad adler-32", "zlib", 0, true, false, false, "zlib: Adler-32 check failed"},
        {"nested", "zlib", 0, false, true, false, "a second compressed header inside"},
    };
    TempDir tmp;
    // The faststart layout puts "moov" before the media data, so a same-sized placeholder keeps
    // every chunk offset valid.
    auto orig = read_bytes(movies().faststart);
    auto top = parse_atoms(orig);
    std::size_t moov_at = 0;
    while (top[moov_at].type != "moov") ++moov_at;
    Bytes moov = serialize(top[moov_at]);
    // A successful decode must give exactly the movie read from the plain header.
    Movie want = open_ok(movies().faststart);
    // "cmvd" holds the stated plain size as a 4-byte word, followed by the zlib stream, all
    // wrapped as moov > cmov > dcom, cmvd. A delta of -1 states one byte less than the real size.
    auto compressed = [](std::string_view method, const Bytes& inner, int delta, bool bad) {
        Bytes z = zlib_compress(inner);
        if (bad) z.back() ^= 1;
        Bytes cmvd;
        put32(cmvd, std::uint32_t(inner.size() + delta));
        cmvd.insert(cmvd.end(), z.begin(), z.end());
        return atom("moov", atom("cmov", cat({atom("dcom", method), atom("cmvd", cmvd)})));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For the nested case the inner data is already a compressed "moov", so inflating it
        // yields a second "cmov".
        Bytes inner = c.nested ? compressed("zlib", moov, 0, false) : moov;
        Bytes header = compressed(c.method, inner, c.size_delta, c.bad_adler);
        // The compressed header goes at the end and a "free" atom of the
        // plain header's size takes its place, so the chunk offsets stay right.
        Bytes placeholder = atom("free", Bytes(moov.size() - 8));
        Bytes laid;
        for (std::size_t i = 0; i < top.size(); ++i) {
            auto b = i == moov_at ? placeholder : serialize(top[i]);
            laid.insert(laid.end(), b.begin(), b.end());
        }
        laid.insert(laid.end(), header.begin(), header.end());
        auto path = tmp / fmt::format("{}.mov", c.name);
        write_bytes(path, laid);
        auto m = Movie::open_header(path);
        // Opening must succeed or fail as the case says. A decoded header must equal the plain one
        // field by field, offsets included.
        EXPECT_EQ(bool(m), c.ok);
        if (c.ok && m) {
            EXPECT_EQ(*m, want);
        } else if (!m) {
            // Errors from open_header are prefixed with the path, and compressed-header errors
            // with "compressed movie header: ".
            const std::string why = "compressed movie header: " +
                                    fmt::format(fmt::runtime(c.error), moov.size(), moov.size() + 1, moov.size() - 1);
            EXPECT_EQ(m.error().text(), path.string() + ": " + why);
            EXPECT_EQ(m.error().kind, ErrorKind::invalid_data);
        }
        // Parsing the compressed atom alone must give the same outcome as opening the file.
        auto parsed = Movie::parse(header);
        EXPECT_EQ(bool(parsed), c.ok);
    }
}

// ---- hand-built headers ----

namespace {

// Prefixes the body with the version byte and three zero flag bytes, the layout of a full atom.
Bytes full(std::string_view type, std::uint8_t version, const Bytes& body) {
    Bytes p{version, 0, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    return atom(type, p);
}

// Eight zero bytes stand for the creation and modification times, followed by the scale and
// duration. The body is padded with zeros to 96 bytes.
Bytes mvhd(std::uint32_t scale, std::uint32_t dur) {
    Bytes b(8);
    put32(b, scale);
    put32(b, dur);
    b.resize(96);
    return full("mvhd", 0, b);
}

// Same layout as mvhd, with four zero bytes after the duration and no further padding.
Bytes mdhd(std::uint32_t scale, std::uint32_t dur) {
    Bytes b(8);
    put32(b, scale);
    put32(b, dur);
    put32(b, 0);
    return full("mdhd", 0, b);
}

// The component type "mhlr" is followed by the subtype that sets the track's kind, padded to 20
// bytes.
Bytes hdlr(std::string_view sub) {
    Bytes b;
    put(b, "mhlr");
    put(b, sub);
    b.resize(20);
    return full("hdlr", 0, b);
}

// A text sample description of len bytes (at least 58).
Bytes text_description(std::size_t len, std::string_view name = "") {
    Bytes d;
    // The description's own length word, then its format.
    put32(d, std::uint32_t(len));
    put(d, "text");
    // The fixed part of a text description is 58 bytes. Any name starts right after it.
    d.resize(58);
    d[51] = 12;  // font size
    // Longer descriptions get a length byte and the name at offset 58. For example, 65 bytes with
    // "Geneva" is 58 + 1 + 6.
    if (len > 58) {
        d.push_back(std::uint8_t(name.size()));
        put(d, name);
    }
    // Padding with zeros or cutting here makes the description exactly len bytes, whatever the
    // name's length.
    d.resize(len);
    return d;
}

// The entry count comes from the number of descriptions given, and the descriptions follow back to
// back.
Bytes stsd(std::initializer_list<Bytes> descs) {
    Bytes b;
    put32(b, std::uint32_t(descs.size()));
    for (const auto& d : descs) b.insert(b.end(), d.begin(), d.end());
    return full("stsd", 0, b);
}

// The count is written separately from the words, so a table can claim more entries than it holds.
// The optional lead word comes before the count, as the fixed sample size does in stsz.
Bytes table(std::string_view type, std::uint32_t count, std::initializer_list<std::uint32_t> words,
            std::optional<std::uint32_t> lead = std::nullopt) {
    Bytes b;
    if (lead) put32(b, *lead);
    put32(b, count);
    for (auto w : words) put32(b, w);
    return full(type, 0, b);
}

// The defaults make a valid text track: six samples of 1000 units each, two samples per chunk with
// description 1, sizes 10 to 15, and chunks at 100, 200 and 300. Resetting a part leaves its atom
// out.
struct TrackParts {
    std::optional<Bytes> tkhd, edts, mdhd_ = mdhd(1000, 6000), hdlr_ = hdlr("text"),
                                     stsd_ = stsd({text_description(65, "Geneva")}),
                                     stts = table("stts", 1, {6, 1000}), stsc = table("stsc", 1, {1, 2, 1}),
                                     stsz = table("stsz", 6, {10, 11, 12, 13, 14, 15}, 0),
                                     stco = table("stco", 3, {100, 200, 300});
};

// The nesting is trak > [tkhd][edts] mdia > [mdhd][hdlr] minf > stbl, and any part that is empty
// is skipped.
Bytes trak(const TrackParts& p) {
    Bytes stbl, mdia, trak;
    for (const auto* a : {&p.stsd_, &p.stts, &p.stsc, &p.stsz, &p.stco})
        if (*a) stbl.insert(stbl.end(), (*a)->begin(), (*a)->end());
    Bytes minf = atom("minf", atom("stbl", stbl));
    for (const auto* a : {&p.mdhd_, &p.hdlr_})
        if (*a) mdia.insert(mdia.end(), (*a)->begin(), (*a)->end());
    mdia.insert(mdia.end(), minf.begin(), minf.end());
    for (const auto* a : {&p.tkhd, &p.edts})
        if (*a) trak.insert(trak.end(), (*a)->begin(), (*a)->end());
    auto m = atom("mdia", mdia);
    trak.insert(trak.end(), m.begin(), m.end());
    return atom("trak", trak);
}

// Without a header argument the movie has a scale of 600 and a duration of 3600.
Bytes moov(std::initializer_list<Bytes> traks, Bytes header = mvhd(600, 3600)) {
    Bytes b = header;
    for (const auto& t : traks) b.insert(b.end(), t.begin(), t.end());
    return atom("moov", b);
}

// The flags go in the last byte of the version and flags word, and the layer at body offset 28. At
// offset 60 come the matrix's last three words, tx, ty and 1.0 in 2.30 fixed point, then width and
// height. The first six matrix words stay zero.
Bytes tkhd(std::uint8_t flags, std::int16_t layer, std::int32_t tx, std::int32_t ty, std::uint32_t w,
           std::uint32_t h) {
    Bytes b(28);
    put16(b, std::uint16_t(layer));
    b.resize(60);
    put32(b, std::uint32_t(tx));
    put32(b, std::uint32_t(ty));
    put32(b, 1 << 30);
    put32(b, w);
    put32(b, h);
    Bytes p{0, 0, 0, flags};
    p.insert(p.end(), b.begin(), b.end());
    return atom("tkhd", p);
}

}  // namespace

TEST(Movie, SampleTableFromChunks) {
    auto m = Movie::parse(moov({trak({})}));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->tracks.size(), 1u);
    const auto& t = m->tracks[0];
    EXPECT_EQ(m->timescale, 600u);
    EXPECT_EQ(m->duration, 3600u);
    EXPECT_EQ(t.kind, Kind::Text);
    // Each sample's offset is its chunk's offset plus the sizes before it in that chunk. For
    // example, chunk 2 at 200 gives 200 and then 200 + 12 = 212.
    const std::vector<qt::Sample> want{{100, 10}, {110, 11}, {200, 12}, {212, 13}, {300, 14}, {314, 15}};
    EXPECT_EQ(t.samples, want);
    // The times add up the stts durations, six samples of 1000 each.
    EXPECT_EQ(t.times, (std::vector<std::uint64_t>{0, 1000, 2000, 3000, 4000, 5000}));
    EXPECT_EQ(t.chunks, (std::vector<qt::Chunk>{{100, 2}, {200, 2}, {300, 2}}));
    // With a single description there is no per-sample format list.
    EXPECT_TRUE(t.sample_formats.empty());
    ASSERT_TRUE(t.text);
    EXPECT_EQ(t.text->name, "Geneva");
    EXPECT_EQ(t.text->font_size, 12);
    // No tkhd: enabled, layer 0, no geometry.
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.layer, 0);
    EXPECT_EQ(t.tx, 0);
    EXPECT_EQ(t.width, 0u);
}

TEST(Movie, TimesPaddedOrCut) {
    TrackParts fewer;
    fewer.stts = table("stts", 2, {2, 100, 1, 50});
    TrackParts more;
    more.stts = table("stts", 1, {9, 7});
    auto m = Movie::parse(moov({trak(fewer), trak(more)}));
    ASSERT_TRUE(m);
    // The entries {2,100} and {1,50} time only three samples, 0, 100 and 200. The three samples
    // without an entry all sit at 250, where the last entry ends.
    EXPECT_EQ(m->tracks[0].times, (std::vector<std::uint64_t>{0, 100, 200, 250, 250, 250}));
    // Nine entries of 7 units are cut to the six samples that stsz lists.
    EXPECT_EQ(m->tracks[1].times, (std::vector<std::uint64_t>{0, 7, 14, 21, 28, 35}));
}

TEST(Movie, HeaderFields) {
    TrackParts p;
    // Flags 0 make the track disabled. tx and ty are 16.16 fixed point, so 7 << 16 | 0x8000 is 7.5
    // and reads as 7.
    p.tkhd = tkhd(0, -2, -5 << 16, 7 << 16 | 0x8000, 320 << 16, 240 << 16);
    // A media scale of 0 is read as 1, as the check on t.timescale below shows.
    p.mdhd_ = mdhd(0, 5);
    // Version 1 edit list entries are still read with the 12-byte layout.
    Bytes elst;
    put32(elst, 2);
    // Two 12-byte entries, {600, -1, rate 1.0} and {1200, 500, rate 1.0}. 0xffffffff reads as
    // media time -1, an empty edit.
    for (std::uint32_t w : {600u, 0xffffffffu, 0x10000u, 1200u, 500u, 0x10000u}) put32(elst, w);
    p.edts = atom("edts", full("elst", 1, elst));
    // A movie scale of 0 likewise reads as 1.
    auto m = Movie::parse(moov({trak(p)}, mvhd(0, 10)));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->timescale, 1u);
    const auto& t = m->tracks[0];
    EXPECT_EQ(t.timescale, 1u);
    EXPECT_EQ(t.duration, 5u);
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.layer, -2);
    EXPECT_EQ(t.tx, -5);
    EXPECT_EQ(t.ty, 7);
    EXPECT_EQ(t.width, 320u);
    EXPECT_EQ(t.height, 240u);
    EXPECT_EQ(t.edits, (std::vector<qt::Edit>{{600, -1}, {1200, 500}}));

    // Version 1 movie and media headers: 64-bit durations.
    Bytes v1(16);
    put32(v1, 90000);
    put64(v1, 0x1'0000'0001ull);
    TrackParts q;
    q.mdhd_ = full("mdhd", 1, v1);
    auto m1 = Movie::parse(moov({trak(q)}, full("mvhd", 1, v1)));
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->timescale, 90000u);
    EXPECT_EQ(m1->duration, 0x1'0000'0001ull);
    EXPECT_EQ(m1->tracks[0].duration, 0x1'0000'0001ull);
}

TEST(Movie, MixedSampleFormats) {
    // A minimal 16-byte description of another format serves as the second sample description.
    Bytes other;
    put32(other, 16);
    put(other, "tx3g");
    other.resize(16);
    TrackParts p;
    p.stsd_ = stsd({text_description(60), other});
    // Chunk 1 holds two samples of description 1, and from chunk 2 on each chunk holds two samples
    // of description 2. That gives text twice, then tx3g four times.
    p.stsc = table("stsc", 2, {1, 2, 1, 2, 2, 2});
    auto m = Movie::parse(moov({trak(p)}));
    ASSERT_TRUE(m);
    const auto& f = m->tracks[0].sample_formats;
    auto text = fourcc("text"), tx3g = fourcc("tx3g");
    EXPECT_EQ(f, (std::vector<qt::FourCC>{text, text, tx3g, tx3g, tx3g, tx3g}));
}

// Damaged headers: nothing crashes, the damage costs at most the track or
// the movie, and work stays bounded by what the atoms can hold.
struct DamageCase {
    // Shown in the trace for the case.
    const char* name;
    // Applied to the first track's parts only. The second track is always the intact default.
    std::function<void(TrackParts&)> damage;
    // Whether the damaged track survives. The intact track always does, so two tracks or one are
    // expected.
    bool track_kept;
};

TEST(Movie, DamagedTracks) {
    const DamageCase cases[] = {
        {"no mdhd", [](TrackParts& p) { p.mdhd_.reset(); }, false},
        {"no hdlr", [](TrackParts& p) { p.hdlr_.reset(); }, false},
        {"no stsd", [](TrackParts& p) { p.stsd_.reset(); }, false},
        {"no stts", [](TrackParts& p) { p.stts.reset(); }, false},
        {"no stsc", [](TrackParts& p) { p.stsc.reset(); }, false},
        {"no stsz", [](TrackParts& p) { p.stsz.reset(); }, false},
        {"no chunk offsets", [](TrackParts& p) { p.stco.reset(); }, false},
        {"empty mdhd", [](TrackParts& p) { p.mdhd_ = atom("mdhd", ""); }, true},
        {"empty hdlr", [](TrackParts& p) { p.hdlr_ = atom("hdlr", ""); }, true},
        {"empty stsd", [](TrackParts& p) { p.stsd_ = atom("stsd", ""); }, false},
        {"description of 4 bytes", [](TrackParts& p) { p.stsd_ = table("stsd", 1, {4}); }, false},
        {"description of 6 bytes", [](TrackParts& p) { p.stsd_ = full("stsd", 0, {0, 0, 0, 1, 0, 0, 0, 6, 't', 'e'}); }, true},
        {"text description of 58 bytes", [](TrackParts& p) { p.stsd_ = stsd({text_description(58)}); }, true},
        {"name past the end", [](TrackParts& p) {
             // The name's length byte claims 200 bytes, but the 62-byte description holds only 3
             // after it.
             auto d = text_description(62, "abc");
             d[58] = 200;
             p.stsd_ = stsd({d});
         }, true},
        {"huge stsz count", [](TrackParts& p) { p.stsz = table("stsz", 0xffffffff, {1, 2}, 0); }, true},
        {"huge fixed size count", [](TrackParts& p) {
             // A fixed sample size of 4 with a count of 0xffffffff, and a single chunk claiming
             // that many samples.
             p.stsz = table("stsz", 0xffffffff, {}, 4);
             p.stsc = table("stsc", 1, {1, 0xffffffff, 1});
         }, true},
        {"huge stco count", [](TrackParts& p) { p.stco = table("stco", 0xffffffff, {5}); }, true},
        {"huge stsc count", [](TrackParts& p) { p.stsc = table("stsc", 0xffffffff, {1, 2, 1}); }, true},
        {"huge stts count", [](TrackParts& p) { p.stts = table("stts", 0xffffffff, {0xffffffff, 1}); }, true},
        {"huge elst count", [](TrackParts& p) { p.edts = atom("edts", table("elst", 0xffffffff, {1, 0, 1})); }, true},
        {"huge stsd count", [](TrackParts& p) { p.stsd_ = stsd({text_description(60)}); (*p.stsd_)[15] = 0xff; }, true},
        {"truncated stts", [](TrackParts& p) { p.stts = atom("stts", Bytes{0, 0, 0}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackParts p;
        c.damage(p);
        auto m = Movie::parse(moov({trak(p), trak({})}));
        ASSERT_TRUE(m);
        // Damage removes at most the damaged track and never fails the whole parse.
        ASSERT_EQ(m->tracks.size(), c.track_kept ? 2u : 1u);
        for (const auto& t : m->tracks) {
            // Every kept track has one time per sample. The sample count staying at or below 2^20
            // shows that huge counts do not drive the work.
            EXPECT_EQ(t.times.size(), t.samples.size());
            EXPECT_LE(t.samples.size(), std::size_t(1) << 20);
        }
    }
    // The 58-byte description: parsed, without a name.
    TrackParts p;
    // A description exactly 58 bytes long has no room for a length byte, so the name comes back
    // empty.
    p.stsd_ = stsd({text_description(58)});
    auto m = Movie::parse(moov({trak(p)}));
    ASSERT_TRUE(m && m->tracks[0].text);
    EXPECT_EQ(m->tracks[0].text->name, "");
}

TEST(Movie, DamagedMovies) {
    struct Case {
        const char* name;
        Bytes buffer;
        const char* error;
    };
    // Used as a cmvd payload, the first four bytes are the stated size and the zlib stream starts
    // at 'g'.
    const Bytes garbage = {0, 0, 0, 0x10, 'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'};
    const Case cases[] = {
        {"empty", {}, "not a QuickTime movie"},
        {"no moov", atom("free", ""), "not a QuickTime movie"},
        {"no mvhd", atom("moov", trak({})), "not a QuickTime movie"},
        {"moov past the end", [] { auto b = moov({trak({})}); b[3] += 1; return b; }(), "not a QuickTime movie"},
        {"cmov without dcom", atom("moov", atom("cmov", atom("cmvd", "abcdefgh"))),
         "compressed movie header: no compression method"},
        {"cmvd too short", atom("moov", atom("cmov", cat({atom("dcom", "zlib"), atom("cmvd", "ab")}))),
         "compressed movie header: no compressed data"},
        // "ga" is no zlib header: a damaged compressed header is named as
        // one, not taken for a file that is no movie at all.
        {"cmvd garbage", atom("moov", atom("cmov", cat({atom("dcom", "zlib"), atom("cmvd", garbage)}))),
         "compressed movie header: zlib: compression method 7, not deflate"},
    };
    for (const auto& c : cases) {
        auto m = Movie::parse(c.buffer);
        ASSERT_FALSE(m) << c.name;
        EXPECT_EQ(m.error().text(), c.error) << c.name;
        EXPECT_EQ(m.error().kind, ErrorKind::invalid_data) << c.name;
    }
    // An empty mvhd reads as zeros: a movie with time scale 1.
    auto m = Movie::parse(moov({trak({})}, atom("mvhd", "")));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->timescale, 1u);
    EXPECT_EQ(m->duration, 0u);
}

TEST(Movie, OpenHeaderErrors) {
    TempDir tmp;
    auto good = moov({trak({})});
    // A size word of 0 means the atom runs to the end of the file, so nothing can follow the media
    // data.
    Bytes sized0;
    put32(sized0, 0);
    put(sized0, "mdat");
    sized0.resize(100);
    // Setting byte 2 of the big-endian size adds 65536 to it, far past the end of the file.
    Bytes too_big = atom("free", "xxxx");
    too_big[2] = 1;
    struct Case {
        const char* name;
        Bytes file;
        bool ok;
    };
    const Case cases[] = {
        {"short", {'m', 'o', 'o'}, false},
        {"empty", {}, false},
        {"mdat to the end, no moov", sized0, false},
        {"atom past the end before moov", cat({too_big, good}), false},
        {"atom size below 8", cat({Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}, good}), false},
        {"moov after free", cat({atom("free", "1234"), good}), true},
        {"moov with 64-bit size", [&] {
             // The 64-bit size includes the 8 extra header bytes, and the body is copied from
             // after good's 8-byte header.
             Bytes b;
             put32(b, 1);
             put(b, "moov");
             put64(b, good.size() + 8);
             b.insert(b.end(), good.begin() + 8, good.end());
             return b;
         }(), true},
        {"broken moov", cat({atom("moov", "nothing here")}), false},
    };
    for (const auto& c : cases) {
        auto path = tmp / c.name;
        write_bytes(path, c.file);
        auto m = Movie::open_header(path);
        EXPECT_EQ(bool(m), c.ok) << c.name;
        // Every failure that opening a file reports is the same path-prefixed "not a QuickTime
        // movie", whatever the damage.
        if (!c.ok && !m) {
            EXPECT_EQ(m.error().text(), path.string() + ": not a QuickTime movie") << c.name;
            EXPECT_EQ(m.error().kind, ErrorKind::invalid_data) << c.name;
        }
    }
    // A missing file is reported as not_found with the operating system's text for ENOENT, not as
    // invalid data.
    auto missing = Movie::open_header(tmp / "missing.mov");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing.error().text(), (tmp / "missing.mov").string() + ": " + os_text(ENOENT));

    // A file that shrinks while read: the size says more than is there.
    auto path = tmp / "shrunk.mov";
    write_bytes(path, cat({atom("free", "1234"), good}));
    // The first claimed size is the length before truncation: a 12-byte "free", the header and a
    // 40-byte "free". The second claims a terabyte.
    for (std::uint64_t claimed : {std::uint64_t(good.size() + 12 + 40), std::uint64_t(1) << 40}) {
        CountingFs fs;
        fs.size_override = claimed;
        write_bytes(path, cat({atom("free", "1234"), good, atom("free", Bytes(32))}));
        // Truncating cuts the last 10 bytes of "moov", so its header reaches past the data that is
        // really there.
        std::filesystem::resize_file(path, 12 + good.size() - 10);
        auto r = Movie::open_header(fs, path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), path.string() + ": not a QuickTime movie");
    }
}

namespace {

// What ffmpeg decodes from a movie's first sound track, as zq-prep has it
// decode.
std::string decoded(const std::filesystem::path& movie) {
    // The first sound stream is decoded to raw 16-bit little-endian samples on standard output,
    // with edit lists ignored, and the decoder's exit status must be 0.
    std::string out;
    EXPECT_EQ(run(fmt::format("ffmpeg -nostdin -v error -ignore_editlist 1 -i {} -map 0:a:0 -f s16le -c:a pcm_s16le -",
                              sh_quote(movie.string())),
                  &out),
              0);
    return out;
}

// The sound track alone, out of movies of every layout: ffmpeg decodes from
// it exactly what it decodes from the whole movie, the file holds only the
// sound's chunks, and the movie is read by ranges, never whole.
TEST(SoundOnly, DecodesAsTheWholeMovie) {
    TempDir t;
    const std::filesystem::path tone = ZQ_FIXTURES "/qdmc/tone-8k-mono.mov";
    // QDMC chunks interleaved with video chunks, the header after and before
    // the media data, and the tone with a large atom after its header.
    const std::string mix = "-f lavfi -i testsrc=size=64x48:rate=10 -i " + sh_quote(tone.string()) +
                            " -map 0:v -map 1:a -c:v mpeg4 -c:a copy -t 1.28 -f mov";
    ffmpeg(fmt::format("{} {}", mix, sh_quote((t / "mix.mov").string())));
    ffmpeg(fmt::format("{} -movflags +faststart {}", mix, sh_quote((t / "fast.mov").string())));
    std::string padded = read_file(tone);
    std::string pad(300000, 'p');
    // The tail's first eight bytes become a "free" atom header, so the rest of the padding reads
    // as one large atom after the tone's header.
    pad.replace(0, 8, std::string("\0\x04\x93\xe0" "free", 8));
    write_file(t / "padded.mov", padded + pad);
    const std::filesystem::path cases[] = {tone, t / "mix.mov", t / "fast.mov", t / "padded.mov", movies().multi,
                                           movies().faststart};
    for (const auto& movie : cases) {
        SCOPED_TRACE(movie.filename().string());
        CountingFs fs;
        auto got = qt::sound_only(fs, movie);
        ASSERT_TRUE(got) << got.error().text();
        const auto size = std::filesystem::file_size(movie);
        // The header and the sound's chunks, not the rest.
        EXPECT_LE(fs.bytes, got->size() + 16384);
        const std::filesystem::path out = t / ("sound-" + movie.filename().string());
        write_file(out, std::string_view(reinterpret_cast<const char*>(got->data()), got->size()));
        const std::string want = decoded(movie);
        ASSERT_FALSE(want.empty());
        // Compared as a single boolean, so a mismatch does not print the raw sample bytes.
        EXPECT_TRUE(decoded(out) == want);

        auto whole = Movie::open_header(movie);
        auto alone = Movie::open_header(out);
        ASSERT_TRUE(whole && alone);
        // The extracted file holds one track, with the same sound facts, edits and chunk count as
        // the movie's first sound track.
        ASSERT_EQ(alone->tracks.size(), 1u);
        const qt::Track* sound = nullptr;
        for (const auto& tr : whole->tracks)
            if (!sound && tr.kind == Kind::Sound) sound = &tr;
        ASSERT_TRUE(sound);
        EXPECT_EQ(alone->tracks[0].sound, sound->sound);
        EXPECT_EQ(alone->tracks[0].edits, sound->edits);
        EXPECT_EQ(alone->tracks[0].chunks.size(), sound->chunks.size());
        // With other tracks in the movie, leaving their chunks out makes the output smaller than
        // the input.
        if (whole->tracks.size() > 1) {
            EXPECT_LT(got->size(), size);
        }
        if (movie == t / "padded.mov") {
            // The large "free" tail is not copied, so the output stays under 2048 bytes.
            EXPECT_LT(got->size(), 2048u);
        }
    }
}

TEST(SoundOnly, MoviesWithoutSound) {
    TempDir t;
    CountingFs fs;
    // A file that is no movie fails with the path-prefixed "not a QuickTime movie".
    write_file(t / "text.txt", "not a movie at all");
    auto r = qt::sound_only(fs, t / "text.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (t / "text.txt").string() + ": not a QuickTime movie");
    ffmpeg(fmt::format("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 -f mov {}",
                       sh_quote((t / "video.mov").string())));
    // A valid movie with only video fails differently, with "no sound track".
    r = qt::sound_only(fs, t / "video.mov");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), (t / "video.mov").string() + ": no sound track");
}

}  // namespace
