#pragma once
// QuickTime movie headers: the tracks, their kinds, time scales, sample
// tables and edit lists, read from the "moov" atom (compressed or not)
// through the installed file access, so movies inside disc images and
// archives are read in place by byte ranges. Pictures and sound are never
// decoded here.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/io/io.hpp"
#include "zq/media/qt/text_desc.hpp"

namespace zq::media::qt {

using Span = std::span<const std::uint8_t>;
using FourCC = std::array<char, 4>;

constexpr FourCC fourcc(std::string_view s) {
    FourCC f{};
    for (std::size_t i = 0; i < 4 && i < s.size(); ++i) f[i] = s[i];
    return f;
}
inline std::string_view view(const FourCC& f) { return {f.data(), 4}; }

// a * b / c, for converting times between time scales: the product is taken
// in 128 bits so that long movies with fine time scales do not wrap. c is
// not 0.
inline std::uint64_t muldiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / c);
}

// An atom inside a buffer: 32-bit size (header included), 4-byte type, then
// the payload. Size 1: a 64-bit size follows the type (16-byte header);
// size 0: the atom runs to the end of the enclosing buffer.
struct Atom {
    FourCC type{};
    Span payload;
};

// The atoms of buffer in file order; the walk stops quietly at an atom that
// is shorter than its header or runs past the buffer.
std::vector<Atom> atoms(Span buffer);
// Payload of the first atom of that type among atoms(buffer).
std::optional<Span> child(Span buffer, std::string_view type);

enum class Kind { Video, Sound, Text, Other };

struct SoundDesc {
    std::uint32_t rate = 0;  // integer part of the 16.16 sample rate
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t samples_per_packet = 0;
    std::uint32_t bytes_per_packet = 0;
    bool operator==(const SoundDesc&) const = default;
};

struct Edit {
    std::uint64_t duration = 0;  // movie time units
    std::int64_t media_time = 0; // media time units; -1: an empty edit
    bool operator==(const Edit&) const = default;
};

struct Sample {
    std::uint64_t offset = 0;  // in the movie file
    std::uint32_t size = 0;
    bool operator==(const Sample&) const = default;
};

struct Chunk {
    std::uint64_t offset = 0;
    std::uint32_t samples = 0;
    bool operator==(const Chunk&) const = default;
};

struct Track {
    Kind kind = Kind::Other;
    bool enabled = true;
    std::int16_t layer = 0;
    std::int32_t tx = 0, ty = 0;
    std::uint32_t width = 0, height = 0;
    std::uint16_t video_width = 0, video_height = 0;
    std::uint32_t timescale = 1;
    std::uint64_t duration = 0;
    FourCC format{};
    std::optional<SoundDesc> sound;
    std::optional<TextDesc> text;
    std::vector<Edit> edits;
    std::vector<Sample> samples;       // decode order; empty for sound tracks
    std::vector<std::uint64_t> times;  // decode time of each sample
    std::vector<Chunk> chunks;
    // Format of each sample, only when the descriptions mix formats.
    std::vector<FourCC> sample_formats;

    bool operator==(const Track&) const = default;
};

struct Movie {
    std::vector<Track> tracks;
    std::uint64_t duration = 0;
    std::uint32_t timescale = 1;

    bool operator==(const Movie&) const = default;

    // buffer holds the "moov" atom with its header, or an inflated header.
    // A buffer without a movie header fails with "not a QuickTime movie", a
    // compressed header that cannot be inflated with "compressed movie
    // header: {why}" (both invalid data).
    static Result<Movie> parse(Span buffer);
    // Reads only the top-level atom heads and then the "moov" atom, through
    // the installed file access. Errors: "{path}: {I/O error}" (the I/O
    // error's kind), or "{path}: " and one of parse's errors.
    static Result<Movie> open_header(const io::Path& path);
    // The same through a given file access.
    static Result<Movie> open_header(const io::Fs& fs, const io::Path& path);
};

// A small QuickTime file holding the movie's first sound track alone: the
// movie's "ftyp" (when it opens with one), its header with every other track
// left out (uncompressed), and one "mdat" of the sound's chunks, the track's
// chunk offsets rewritten to their new places. Each chunk is copied up to
// the next chunk of any track or the end of the atom that holds it, so a
// decoder reads from it exactly the bytes it reads from the whole movie.
// Read through fs by byte ranges. Errors name the path: an I/O error (its
// kind), "not a QuickTime movie" or "no sound track" (invalid data).
Result<io::Bytes> sound_only(const io::Fs& fs, const io::Path& path);

}  // namespace zq::media::qt
