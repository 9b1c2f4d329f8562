#include "zq/media/qt/qt.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "zq/media/inflate/inflate.hpp"
#include "zq/bytes/order.hpp"
#include "zq/media/qt/bytes.hpp"

namespace zq::media::qt {

namespace {

std::unexpected<Error> not_a_movie() { return fail(ErrorKind::invalid_data, "not a QuickTime movie"); }

// A fixed sample size in "stsz" comes with no table, so its count is the
// only word on how many samples there are. No track of a movie holds this
// many (nine hours at 30 frames a second); a damaged count must not make
// the reader build tables of billions of entries.
constexpr std::uint64_t max_fixed_size_samples = 1u << 20;

// How many of count table entries (entry bytes each, after header bytes)
// begin inside the atom. Counts come from the file; entries wholly past the
// end would all read as zeros, so they are not made up, and a damaged count
// costs no more work or memory than the atom's own size.
std::size_t entries_in(Span atom, std::size_t header, std::size_t entry, std::uint64_t count) {
    if (atom.size() <= header) return 0;
    std::uint64_t room = (atom.size() - header + entry - 1) / entry;
    return std::size_t(std::min(count, room));
}

// "mvhd" and "mdhd": version byte 0; version 1 has the time scale at 20 and
// a 64-bit duration at 24, other versions the time scale at 12 and a
// 32-bit duration at 16. A time scale of 0 is taken as 1.
std::pair<std::uint32_t, std::uint64_t> scale_and_duration(Span hd) {
    std::uint32_t scale;
    std::uint64_t dur;
    if (u8(hd, 0) == 1) {
        scale = be32(hd, 20);
        dur = be64(hd, 24);
    } else {
        scale = be32(hd, 12);
        dur = be32(hd, 16);
    }
    return {scale ? scale : 1, dur};
}

Kind kind_of(const FourCC& handler) {
    if (handler == fourcc("vide")) return Kind::Video;
    if (handler == fourcc("soun")) return Kind::Sound;
    if (handler == fourcc("text")) return Kind::Text;
    return Kind::Other;
}

// "elst": version/flags (4), count (32) at 4, then 12-byte entries:
// segment duration (32), media time (32, signed), media rate (32, ignored).
// Version 1 files are read with the same layout.
std::vector<Edit> read_edits(Span trak) {
    std::vector<Edit> edits;
    auto edts = child(trak, "edts");
    if (!edts) return edits;
    auto elst = child(*edts, "elst");
    if (!elst || elst->size() < 8) return edits;
    std::size_t n = entries_in(*elst, 8, 12, be32(*elst, 4));
    edits.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        edits.push_back({be32(*elst, 8 + 12 * i), std::int64_t(std::int32_t(be32(*elst, 12 + 12 * i)))});
    return edits;
}

// "stsd": version/flags (4), count (32) at 4, then the descriptions, each
// starting with its 32-bit size (itself included) and 4-byte data format.
Span first_description(Span stsd) {
    if (stsd.size() <= 8) return {};
    Span rest = stsd.subspan(8);
    std::size_t size = be32(stsd, 8);
    return rest.first(std::min(size, rest.size()));
}

std::vector<FourCC> description_formats(Span stsd) {
    std::vector<FourCC> formats;
    std::uint32_t count = be32(stsd, 4);
    std::size_t pos = 8;
    for (std::uint32_t i = 0; i < count && fits(stsd, pos, 8); ++i) {
        formats.push_back(four(stsd, pos + 4));
        std::uint32_t size = be32(stsd, pos);
        if (size < 8) break;
        pos += size;
    }
    return formats;
}

// Sound description (offsets within the entry): version (16) at 16,
// channels (16) at 24, sample size (16) at 26, rate (16.16) at 32; version 1
// adds samples per packet (32) at 36 and bytes per packet (32) at 40.
SoundDesc read_sound(Span d) {
    SoundDesc s;
    s.channels = be16(d, 24);
    s.bits = be16(d, 26);
    s.rate = be32(d, 32) >> 16;
    if (be16(d, 16) == 0) {
        s.samples_per_packet = 1;
        s.bytes_per_packet = 0;
    } else {
        s.samples_per_packet = be32(d, 36);
        s.bytes_per_packet = be32(d, 40);
    }
    return s;
}

// The atom at p, moving p past it; nothing at the end of the buffer or at
// an atom shorter than its header or running past the buffer.
std::optional<Atom> next_atom(Span buffer, std::size_t& p) {
    const std::size_t len = buffer.size();
    if (len - p < 8) return std::nullopt;
    std::uint64_t size = be32(buffer, p);
    std::size_t header = 8;
    if (size == 1) {
        header = 16;
        size = be64(buffer, p + 8);
    } else if (size == 0) {
        size = len - p;
    }
    if (size < header || size > len - p) return std::nullopt;
    Atom a{four(buffer, p + 4), buffer.subspan(p + header, std::size_t(size) - header)};
    p += std::size_t(size);
    return a;
}

struct StscEntry {
    std::uint32_t first_chunk, samples, desc;
};

// "tkhd" (fixed offsets whatever its version): flags in bytes 1-3 (bit 0:
// enabled), layer (16, signed) at 32, matrix translation x/y (16.16, signed)
// at 64/68, width/height (16.16) at 76/80.
void read_tkhd(Span trak, Track& t) {
    auto tkhd = child(trak, "tkhd");
    if (!tkhd || tkhd->size() < 4) return;
    t.enabled = ((*tkhd)[3] & 1) != 0;
    t.layer = std::int16_t(be16(*tkhd, 32));
    t.tx = std::int32_t(be32(*tkhd, 64)) >> 16;
    t.ty = std::int32_t(be32(*tkhd, 68)) >> 16;
    t.width = be32(*tkhd, 76) >> 16;
    t.height = be32(*tkhd, 80) >> 16;
}

// The first sample description: its format and, by the track's kind, the
// frame size, the sound layout or the text style. Nothing when the table
// holds no description.
bool read_description(Span stsd, Track& t) {
    Span d = first_description(stsd);
    if (d.size() <= 4) return false;
    t.format = four(d, 4);
    switch (t.kind) {
    case Kind::Video:
        t.video_width = be16(d, 32);
        t.video_height = be16(d, 34);
        break;
    case Kind::Sound: t.sound = read_sound(d); break;
    case Kind::Text: t.text = TextDesc::parse(d); break;
    case Kind::Other: break;
    }
    return true;
}

// "stco": count at 4, 32-bit offsets from 8; "co64": 64-bit offsets.
// Nothing when the track has neither table.
std::optional<std::vector<std::uint64_t>> chunk_offsets(Span stbl) {
    std::vector<std::uint64_t> offsets;
    if (auto stco = child(stbl, "stco")) {
        std::size_t n = entries_in(*stco, 8, 4, be32(*stco, 4));
        offsets.reserve(n);
        for (std::size_t i = 0; i < n; ++i) offsets.push_back(be32(*stco, 8 + 4 * i));
    } else if (auto co64 = child(stbl, "co64")) {
        std::size_t n = entries_in(*co64, 8, 8, be32(*co64, 4));
        offsets.reserve(n);
        for (std::size_t i = 0; i < n; ++i) offsets.push_back(be64(*co64, 8 + 8 * i));
    } else {
        return std::nullopt;
    }
    return offsets;
}

// "stsc": count at 4, 12-byte entries: first chunk (1-based), samples
// per chunk, sample description index (1-based).
std::vector<StscEntry> chunk_runs(Span stsc) {
    std::vector<StscEntry> runs(entries_in(stsc, 8, 12, be32(stsc, 4)));
    for (std::size_t i = 0; i < runs.size(); ++i)
        runs[i] = {be32(stsc, 8 + 12 * i), be32(stsc, 12 + 12 * i), be32(stsc, 16 + 12 * i)};
    return runs;
}

// Fills the track's chunks and, up to count samples sized by stsz, its
// samples (with each sample's format when the descriptions mix formats).
void lay_out_samples(Span stsd, Span stsz, const std::vector<std::uint64_t>& offsets,
                     const std::vector<StscEntry>& runs, Track& t) {
    // "stsz": version/flags (4), fixed size (32) at 4, count (32) at 8, then
    // one 32-bit size per sample when the fixed size is 0.
    std::uint32_t fixed = be32(stsz, 4);
    std::uint64_t count = t.kind == Kind::Sound ? 0 : be32(stsz, 8);
    count = fixed ? std::min(count, max_fixed_size_samples) : entries_in(stsz, 12, 4, count);
    auto sample_size = [&](std::size_t s) { return fixed ? fixed : be32(stsz, 12 + 4 * s); };

    auto formats = description_formats(stsd);
    bool mixed = t.kind != Kind::Sound &&
                 std::any_of(formats.begin(), formats.end(), [&](const FourCC& f) { return f != t.format; });

    // The entry for chunk c is the last one in file order whose first chunk
    // is at most c. As c grows that set only grows, so one sweep over the
    // entries sorted by first chunk keeps the answer without searching the
    // whole table per chunk.
    std::vector<std::size_t> by_first(runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) by_first[i] = i;
    std::stable_sort(by_first.begin(), by_first.end(),
                     [&](std::size_t a, std::size_t b) { return runs[a].first_chunk < runs[b].first_chunk; });
    std::size_t next = 0;
    std::optional<std::size_t> current;

    std::size_t s = 0;
    t.chunks.reserve(offsets.size());
    for (std::size_t ci = 0; ci < offsets.size(); ++ci) {
        std::uint64_t c = ci + 1;
        while (next < by_first.size() && runs[by_first[next]].first_chunk <= c) {
            if (!current || by_first[next] > *current) current = by_first[next];
            ++next;
        }
        std::uint32_t n = 1;
        FourCC fmt = t.format;
        if (current) {
            n = runs[*current].samples;
            std::uint32_t idx = runs[*current].desc;
            if (idx >= 1 && idx - 1 < formats.size()) fmt = formats[idx - 1];
        }
        std::uint64_t o = offsets[ci];
        t.chunks.push_back({o, n});
        for (std::uint32_t k = 0; k < n && s < count; ++k, ++s) {
            std::uint32_t size = sample_size(s);
            t.samples.push_back({o, size});
            o += size;
            if (mixed) t.sample_formats.push_back(fmt);
        }
    }
}

// "stts": count at 4, 8-byte entries: sample count, sample delta. Gives
// every sample its decode time; samples past the table keep the time at
// its end.
void read_times(Span stts, Track& t) {
    const std::size_t want = t.samples.size();
    std::uint64_t time = 0;
    if (stts.size() >= 8) {
        std::size_t n = entries_in(stts, 8, 8, be32(stts, 4));
        t.times.reserve(want);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t k = be32(stts, 8 + 8 * i);
            std::uint32_t delta = be32(stts, 12 + 8 * i);
            // Only as many times as there are samples are kept; the
            // running time still advances over the whole entry.
            std::size_t keep = std::min<std::size_t>(k, want - std::min(want, t.times.size()));
            for (std::size_t j = 0; j < keep; ++j) {
                t.times.push_back(time);
                time += delta;
            }
            time += std::uint64_t(k - keep) * delta;
        }
    }
    t.times.resize(want, time);
}

std::optional<Track> read_track(Span trak) {
    Track t;
    auto mdia = child(trak, "mdia");
    if (!mdia) return std::nullopt;
    auto mdhd = child(*mdia, "mdhd");
    if (!mdhd) return std::nullopt;
    std::tie(t.timescale, t.duration) = scale_and_duration(*mdhd);
    // "hdlr": version/flags (4), component type (4), subtype (4) at 8.
    auto hdlr = child(*mdia, "hdlr");
    if (!hdlr) return std::nullopt;
    t.kind = kind_of(four(*hdlr, 8));
    t.edits = read_edits(trak);

    auto minf = child(*mdia, "minf");
    if (!minf) return std::nullopt;
    auto stbl = child(*minf, "stbl");
    if (!stbl) return std::nullopt;
    auto stsd = child(*stbl, "stsd");
    if (!stsd || !read_description(*stsd, t)) return std::nullopt;
    auto stsz = child(*stbl, "stsz");
    if (!stsz) return std::nullopt;
    auto offsets = chunk_offsets(*stbl);
    if (!offsets) return std::nullopt;
    auto stsc = child(*stbl, "stsc");
    if (!stsc) return std::nullopt;
    lay_out_samples(*stsd, *stsz, *offsets, chunk_runs(*stsc), t);
    auto stts = child(*stbl, "stts");
    if (!stts) return std::nullopt;
    if (t.kind != Kind::Sound) read_times(*stts, t);
    read_tkhd(trak, t);
    return t;
}

// The payload of the movie's uncompressed "moov": the buffer's own, or the
// one its compressed header ("cmov" holding "dcom", the method "zlib", and
// "cmvd", the uncompressed size (32) then a zlib stream of a whole "moov")
// inflates to, kept in store. A buffer without a "moov" atom is not a
// movie; a compressed header that cannot be inflated, has the wrong size, or
// nests a second compressed header says why.
Result<Span> plain_moov(Span buffer, io::Bytes& store) {
    auto moov = child(buffer, "moov");
    if (!moov) return not_a_movie();
    auto cmov = child(*moov, "cmov");
    if (!cmov) return *moov;
    auto bad = [](std::string_view why) {
        return fail(ErrorKind::invalid_data, fmt::format("compressed movie header: {}", why));
    };
    auto dcom = child(*cmov, "dcom");
    if (!dcom || dcom->size() < 4) return bad("no compression method");
    if (std::memcmp(dcom->data(), "zlib", 4) != 0) return bad("a compression method other than zlib");
    auto cmvd = child(*cmov, "cmvd");
    if (!cmvd || cmvd->size() < 4) return bad("no compressed data");
    std::uint32_t stated = be32(*cmvd, 0);
    auto out = inflate::zlib(cmvd->subspan(4));
    if (!out) return bad(out.error().text());
    if (out->size() != stated) return bad(fmt::format("inflates to {} bytes, not the {} it states", out->size(), stated));
    store = std::move(*out);
    auto inner = child(store, "moov");
    if (!inner) return bad("no \"moov\" atom inside");
    if (child(*inner, "cmov")) return bad("a second compressed header inside");
    return *inner;
}

Result<Movie> parse_moov(Span buffer) {
    io::Bytes inflated;
    auto moov = plain_moov(buffer, inflated);
    if (!moov) return fail(moov.error());
    auto mvhd = child(*moov, "mvhd");
    if (!mvhd) return not_a_movie();
    Movie m;
    std::tie(m.timescale, m.duration) = scale_and_duration(*mvhd);
    for (const Atom& a : atoms(*moov)) {
        if (a.type != fourcc("trak")) continue;
        if (auto t = read_track(a.payload)) m.tracks.push_back(std::move(*t));
    }
    return m;
}

// A top-level atom of a movie file: where it starts, its whole size and
// its header's length.
struct TopAtom {
    FourCC type{};
    std::uint64_t at = 0, size = 0, header = 8;
};

// Walks the top-level atoms by their 8- or 16-byte heads alone, so the
// media data is never read, calling visit(atom) until it answers false.
// The walk ends quietly at an atom shorter than its header or running past
// the file (or when the file shrank while being read).
template <class Visit>
Result<void> walk_top(const io::Fs& fs, const io::Path& path, std::uint64_t file_size, Visit visit) {
    std::uint64_t h = 0;
    while (file_size - h >= 8) {
        auto head = io::read_range(fs, path, h, 16);
        if (!head) return fail(head.error());
        if (head->size() < 8) break;
        TopAtom a{four(*head, 4), h, be32(*head, 0), 8};
        if (a.size == 1) {
            if (head->size() < 16) break;
            a.size = be64(*head, 8);
            a.header = 16;
        } else if (a.size == 0) {
            a.size = file_size - h;
        }
        if (a.size < a.header || a.size > file_size - h) break;
        if (!visit(a)) break;
        h += a.size;
    }
    return {};
}

void put32(io::Bytes& out, std::size_t at, std::uint32_t v) { bytes::store<std::endian::big>(out.data() + at, v); }
void put64(io::Bytes& out, std::size_t at, std::uint64_t v) { bytes::store<std::endian::big>(out.data() + at, v); }
void append_head(io::Bytes& out, std::uint32_t size, std::string_view type) {
    out.resize(out.size() + 8);
    put32(out, out.size() - 8, size);
    std::memcpy(out.data() + out.size() - 4, type.data(), 4);
}

}  // namespace

std::vector<Atom> atoms(Span buffer) {
    std::vector<Atom> out;
    std::size_t p = 0;
    while (auto a = next_atom(buffer, p)) out.push_back(*a);
    return out;
}

std::optional<Span> child(Span buffer, std::string_view type) {
    const FourCC want = fourcc(type);
    std::size_t p = 0;
    while (auto a = next_atom(buffer, p))
        if (a->type == want) return a->payload;
    return std::nullopt;
}

Result<Movie> Movie::parse(Span buffer) { return parse_moov(buffer); }

Result<Movie> Movie::open_header(const io::Path& path) { return open_header(io::fs(), path); }

Result<Movie> Movie::open_header(const io::Fs& fs, const io::Path& path) {
    // Messages put the path first; an I/O error keeps its kind.
    auto io_error = [&](const Error& e) { return fail(e.kind, fmt::format("{}: {}", path.string(), e.text())); };
    auto not_movie = [&] { return fail(ErrorKind::invalid_data, fmt::format("{}: not a QuickTime movie", path.string())); };
    auto read_range = [&](std::uint64_t offset, std::size_t len) { return io::read_range(fs, path, offset, len); };

    auto size = fs.size(path);
    if (!size) return io_error(size.error());
    std::optional<TopAtom> moov;
    auto walked = walk_top(fs, path, *size, [&](const TopAtom& a) {
        if (a.type == fourcc("moov")) moov = a;
        return !moov;
    });
    if (!walked) return io_error(walked.error());
    if (!moov) return not_movie();
    auto bytes = read_range(moov->at, std::size_t(moov->size));
    if (!bytes) return io_error(bytes.error());
    auto movie = parse(*bytes);
    if (!movie) return io_error(movie.error());
    return movie;
}

Result<io::Bytes> sound_only(const io::Fs& fs, const io::Path& path) {
    auto io_error = [&](const Error& e) { return fail(e.kind, fmt::format("{}: {}", path.string(), e.text())); };
    auto not_movie = [&] { return fail(ErrorKind::invalid_data, fmt::format("{}: not a QuickTime movie", path.string())); };
    auto size = fs.size(path);
    if (!size) return io_error(size.error());
    const std::uint64_t file_size = *size;
    std::vector<TopAtom> top;
    auto walked = walk_top(fs, path, file_size, [&](const TopAtom& a) {
        top.push_back(a);
        return true;
    });
    if (!walked) return io_error(walked.error());
    auto moov_at = std::find_if(top.begin(), top.end(), [](const TopAtom& a) { return a.type == fourcc("moov"); });
    if (moov_at == top.end()) return not_movie();
    auto raw = io::read_range(fs, path, moov_at->at, std::size_t(moov_at->size));
    if (!raw) return io_error(raw.error());
    io::Bytes inflated;
    auto moov = plain_moov(*raw, inflated);
    if (!moov) return io_error(moov.error());
    if (!child(*moov, "mvhd")) return not_movie();

    // The atoms of the header kept as they are: everything but the tracks,
    // and of the tracks the first sound track only. Every chunk of every
    // track marks where the chunk before it ends.
    std::vector<Span> kept;
    std::size_t sound_index = SIZE_MAX;
    std::optional<Track> sound;
    std::vector<std::uint64_t> starts;
    std::size_t p = 0;
    for (std::size_t before = 0; auto a = next_atom(*moov, p); before = p) {
        const Span whole = moov->subspan(before, p - before);
        if (a->type != fourcc("trak")) {
            kept.push_back(whole);
            continue;
        }
        auto t = read_track(a->payload);
        if (!t) continue;
        for (const Chunk& c : t->chunks) starts.push_back(c.offset);
        if (t->kind == Kind::Sound && !sound) {
            sound_index = kept.size();
            kept.push_back(whole);
            sound = std::move(*t);
        }
    }
    if (!sound) return fail(ErrorKind::invalid_data, fmt::format("{}: no sound track", path.string()));
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    // Each sound chunk runs to the next chunk of any track, or to the end of
    // the atom that holds it: the bytes any reader of the chunk may take.
    auto chunk_end = [&](std::uint64_t at) {
        std::uint64_t end = file_size;
        for (const TopAtom& a : top)
            if (at >= a.at + a.header && at < a.at + a.size) end = a.at + a.size;
        auto next = std::upper_bound(starts.begin(), starts.end(), at);
        if (next != starts.end()) end = std::min(end, *next);
        return std::max(end, at);
    };
    struct Piece {
        std::uint64_t from, to;  // in the movie file
    };
    std::vector<Piece> pieces;  // distinct chunk extents, in file order
    for (const Chunk& c : sound->chunks)
        if (c.offset < file_size) pieces.push_back({c.offset, chunk_end(c.offset)});
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from < b.from; });
    pieces.erase(std::unique(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.from == b.from; }),
                 pieces.end());
    std::uint64_t data_size = 0;
    for (const Piece& pc : pieces) data_size += pc.to - pc.from;

    // The new file: the original "ftyp" when the movie opens with one, the
    // header, then one "mdat" of the sound's chunks.
    io::Bytes out;
    if (!top.empty() && top.front().type == fourcc("ftyp") && top.front().size <= 4096) {
        auto ftyp = io::read_range(fs, path, 0, std::size_t(top.front().size));
        if (!ftyp) return io_error(ftyp.error());
        out = std::move(*ftyp);
    }
    std::uint64_t moov_size = 8;
    for (Span k : kept) moov_size += k.size();
    if (out.size() + moov_size + 8 + data_size > UINT32_MAX)
        return fail(ErrorKind::limit_reached, fmt::format("{}: its sound track is too large to copy", path.string()));
    const std::size_t moov_start = out.size();
    append_head(out, std::uint32_t(moov_size), "moov");
    std::size_t sound_at = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i == sound_index) sound_at = out.size();
        out.insert(out.end(), kept[i].begin(), kept[i].end());
    }
    const std::uint64_t data_start = moov_start + moov_size + 8;

    // The sound chunks' new places, in the track's own offset table.
    std::vector<std::uint64_t> placed;
    placed.reserve(pieces.size());
    for (std::uint64_t at = data_start; const Piece& pc : pieces) {
        placed.push_back(at);
        at += pc.to - pc.from;
    }
    auto new_offset = [&](std::uint64_t old) -> std::uint64_t {
        auto it = std::lower_bound(pieces.begin(), pieces.end(), old,
                                   [](const Piece& pc, std::uint64_t v) { return pc.from < v; });
        if (it != pieces.end() && it->from == old) return placed[std::size_t(it - pieces.begin())];
        return data_start + data_size;  // a chunk past the end of the file stays past it
    };
    const Span trak = Span(out).subspan(sound_at);
    auto trak_payload = child(trak, "trak");
    auto mdia = trak_payload ? child(*trak_payload, "mdia") : std::nullopt;
    auto minf = mdia ? child(*mdia, "minf") : std::nullopt;
    auto stbl = minf ? child(*minf, "stbl") : std::nullopt;
    if (!stbl) return not_movie();
    if (auto stco = child(*stbl, "stco")) {
        const std::size_t base = std::size_t(stco->data() - out.data());
        const std::size_t n = std::min(entries_in(*stco, 8, 4, be32(*stco, 4)), (stco->size() - 8) / 4);
        for (std::size_t i = 0; i < n; ++i) put32(out, base + 8 + 4 * i, std::uint32_t(new_offset(be32(*stco, 8 + 4 * i))));
    } else if (auto co64 = child(*stbl, "co64")) {
        const std::size_t base = std::size_t(co64->data() - out.data());
        const std::size_t n = std::min(entries_in(*co64, 8, 8, be32(*co64, 4)), (co64->size() - 8) / 8);
        for (std::size_t i = 0; i < n; ++i) put64(out, base + 8 + 8 * i, new_offset(be64(*co64, 8 + 8 * i)));
    }

    append_head(out, std::uint32_t(8 + data_size), "mdat");
    out.reserve(out.size() + data_size);
    // Chunks that follow each other in the file are read in one piece.
    for (std::size_t i = 0; i < pieces.size();) {
        std::size_t j = i + 1;
        while (j < pieces.size() && pieces[j].from == pieces[j - 1].to) ++j;
        const std::uint64_t from = pieces[i].from, to = pieces[j - 1].to;
        auto bytes = io::read_range(fs, path, from, std::size_t(to - from));
        if (!bytes) return io_error(bytes.error());
        if (bytes->size() != to - from)
            return fail(ErrorKind::invalid_data, fmt::format("{}: the file ends inside its sound data", path.string()));
        out.insert(out.end(), bytes->begin(), bytes->end());
        i = j;
    }
    return out;
}

}  // namespace zq::media::qt
