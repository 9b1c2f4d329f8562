#pragma once
// The PCM cache: decoded movie sound tracks that zq-prep writes and zq-serve
// serves as they are.
//
// Below the cache folder, "qdmc-v1/{key}.wav" holds a movie's sound as a
// 16-bit PCM WAVE file and "qdmc-v1/{key}.json" the sidecar that says which
// movie file (length and FNV-1a 64 hash) the WAVE file was made from. An
// entry is absent (no sidecar), fresh (the sidecar matches the movie and the
// WAVE file parses) or stale (anything else).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zq/error.hpp"
#include "zq/io/io.hpp"

namespace zq::media::pcmcache {

using Path = std::filesystem::path;

// Decoded sound: interleaved samples, frame after frame.
struct Pcm {
    std::vector<std::int16_t> samples;
    std::uint32_t rate = 0;      // frames per second
    std::uint16_t channels = 0;  // per frame

    // Samples ÷ channels, a channel count of 0 counting as 1.
    std::uint64_t frames() const { return samples.size() / (channels ? channels : 1); }
    bool operator==(const Pcm&) const = default;
};

// The longest sound a WAVE file written here can hold: its sizes are 32-bit
// and the RIFF size adds 36 to the data size.
inline constexpr std::uint64_t max_wav_samples = (0xFFFFFFFFull - 36) / 2;

// The cache folder: ZQ_CACHE when set and not empty, else default_dir().
std::optional<Path> dir();
// The user's cache folder (layout::user_path: ~/.cache/zq or
// $XDG_CACHE_HOME/zq; ~/Library/Caches/zq on macOS); none without one.
std::optional<Path> default_dir();

// The movie key: "{parent folder's name}/{file name}" lower-cased (ASCII
// letters only), invalid UTF-8 replaced; the file name alone when the path
// has no parent folder name.
std::string key(const Path& movie);
// The folder of the entries below the cache folder ("qdmc-v1").
Path entries_dir(const Path& cache);
// (WAVE path, sidecar path) of a key below the cache folder.
std::pair<Path, Path> paths(const Path& cache, std::string_view key);

// The WAVE file of pcm: a 44-byte header, then the samples little-endian.
//   0 "RIFF", 4 36 + data size, 8 "WAVE", 12 "fmt ", 16 16, 20 1 (PCM),
//   22 channels (0 written as 1), 24 rate, 28 byte rate, 32 block align,
//   34 16 (bits), 36 "data", 40 data size = samples × 2, 44 samples.
// The caller keeps pcm within max_wav_samples.
io::Bytes wav_bytes(const Pcm& pcm);
// A 16-bit PCM WAVE file's sound: the first "fmt " chunk (format 1, channels
// not 0, 16 bits) and the "data" chunk after it, cut to the bytes present.
// Errors (invalid data): "not a 16-bit PCM WAVE file: {why}".
Result<Pcm> parse_wav(std::span<const std::uint8_t> bytes);

// The sidecar text: the members sorted by name, pretty-printed with two
// spaces, no line break at the end.
std::string sidecar_json(std::string_view key, std::uint64_t movie_size, std::uint64_t hash, const Pcm& pcm,
                         std::string_view decoder);

// Writes the entry of a movie: the old sidecar is removed first, the WAVE
// file is written, synced and renamed into place (and the rename made
// durable), the new sidecar only then. Whatever stops it, the entry is
// absent, stale, or fresh with a sidecar that describes the WAVE file beside
// it. Straight on the host file system.
Result<void> store(const Path& cache, const Path& movie, std::span<const std::uint8_t> movie_bytes, const Pcm& pcm,
                   std::string_view decoder);
// The same with the movie's hash already known.
Result<void> store(const Path& cache, const Path& movie, std::uint64_t movie_size, std::uint64_t hash,
                   const Pcm& pcm, std::string_view decoder);

// The cached sound of a movie: nullopt when there is no sidecar, an error
// when the entry is stale or damaged (invalid_data, or the failed read's
// kind), its text naming the file. Read from the host, where the entries are
// written, whatever file access is installed.
Result<std::optional<Pcm>> load(const Path& cache, const Path& movie, std::span<const std::uint8_t> movie_bytes);
Result<std::optional<Pcm>> load(const Path& cache, const Path& movie, std::uint64_t movie_size, std::uint64_t hash);
// Whether load gives a Pcm.
bool is_fresh(const Path& cache, const Path& movie, std::span<const std::uint8_t> movie_bytes);
bool is_fresh(const Path& cache, const Path& movie, std::uint64_t movie_size, std::uint64_t hash);

// Whether a sidecar's text describes the movie: "size" a non-negative integer
// equal to its length and "fnv64" its hash; the JSON reader's message when
// the text is not JSON (invalid_data). No other member is looked at.
Result<bool> sidecar_matches(std::span<const std::uint8_t> text, std::uint64_t movie_size, std::uint64_t hash);

// A sidecar's "fnv64": hexadecimal digits of either case, an optional
// leading "+", nothing else, fitting in 64 bits.
std::optional<std::uint64_t> parse_hex64(std::string_view text);

}  // namespace zq::media::pcmcache
