/*
 * Caches decoded 16-bit PCM audio per movie as a WAVE file plus a JSON sidecar, under a versioned
 * folder of the cache directory. key and paths turn a movie path into both file names. store
 * writes the WAVE file first and the sidecar last. load reads the sidecar first and checks it
 * against the movie's size and FNV-64 hash, and only then reads and parses the WAVE file. is_fresh
 * is a load that succeeds with a value.
 */
#include "zq/media/pcmcache/pcmcache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zq/json/json.hpp"
#include "zq/bytes/le.hpp"
#include "zq/hash/fnv.hpp"
#include "zq/layout/layout.hpp"
#include "zq/text/text.hpp"

namespace zq::media::pcmcache {
namespace {

using Json = nlohmann::json;

// The size check keeps the comparison inside b. Every tag passed here is four bytes long.
bool tag_at(std::span<const std::uint8_t> b, std::uint64_t at, std::string_view tag) {
    return b.size() >= at + 4 && std::equal(tag.begin(), tag.end(), b.begin() + static_cast<std::ptrdiff_t>(at),
                                            [](char c, std::uint8_t x) { return static_cast<std::uint8_t>(c) == x; });
}

// Entries are written straight to the host, so they are read from there too.
const io::StdFs host;

}  // namespace

std::optional<Path> dir() {
    const char* v = std::getenv("ZQ_CACHE");
    // An empty ZQ_CACHE counts as unset and falls back to the default directory.
    if (v && *v) return Path(v);
    return default_dir();
}

std::optional<Path> default_dir() { return layout::user_path(sys::UserDir::cache, Path()); }

// For example, /x/Disc/Intro.MOV gives "disc/intro.mov", and a movie with no parent folder name
// gives just "intro.mov". Two movies with the same folder and file name share one entry.
std::string key(const Path& movie) {
    std::string file = display(movie.filename());
    Path folder = movie.parent_path().filename();
    if (folder.empty()) return ascii_lower(file);
    return ascii_lower(fmt::format("{}/{}", display(folder), file));
}

Path entries_dir(const Path& cache) { return cache / "qdmc-v1"; }

std::pair<Path, Path> paths(const Path& cache, std::string_view key) {
    Path base = entries_dir(cache) / Path(std::string(key));
    // The extension is appended to the native string rather than replacing one, so
    // "disc/intro.mov" becomes disc/intro.mov.wav. The '/' in the key makes a subfolder, which
    // store creates.
    return {Path(base.native() + ".wav"), Path(base.native() + ".json")};
}

io::Bytes wav_bytes(const Pcm& pcm) {
    // A channel count of 0 is written as 1.
    const std::uint16_t ch = pcm.channels ? pcm.channels : 1;
    const auto data_size = static_cast<std::uint32_t>(pcm.samples.size() * 2);
    io::Bytes out;
    out.reserve(44 + std::size_t{data_size});
    auto tag = [&](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    tag("RIFF");
    le::append32(out, 36 + data_size);
    tag("WAVE");
    tag("fmt ");
    le::append32(out, 16);
    le::append16(out, 1);
    le::append16(out, ch);
    le::append32(out, pcm.rate);
    // Byte rate and block align assume two bytes per sample. For example, 22050 Hz in stereo gives
    // 88200 and 4.
    le::append32(out, pcm.rate * ch * 2u);
    le::append16(out, static_cast<std::uint16_t>(ch * 2));
    le::append16(out, 16);
    tag("data");
    le::append32(out, data_size);
    for (std::int16_t s : pcm.samples) le::append16(out, static_cast<std::uint16_t>(s));
    return out;
}

// Walks the chunks after the 12-byte header. "fmt " must come before "data", and the first "data"
// chunk ends the walk.
Result<Pcm> parse_wav(std::span<const std::uint8_t> b) {
    auto bad = [](std::string why) { return fail(ErrorKind::invalid_data, "not a 16-bit PCM WAVE file: " + why); };
    if (b.size() < 12 || !tag_at(b, 0, "RIFF") || !tag_at(b, 8, "WAVE")) return bad("no RIFF WAVE header");
    std::optional<Pcm> found;
    // Positions are 64-bit: a chunk size near 4 GiB cannot wrap them.
    std::uint64_t at = 12;
    const std::uint64_t n = b.size();
    while (at + 8 <= n) {
        const std::uint64_t size = le::u32(b, at + 4);
        const std::uint64_t body = at + 8;
        if (tag_at(b, at, "fmt ")) {
            if (body + 16 > n) return bad("its \"fmt \" chunk is cut short");
            if (const std::uint16_t format = le::u16(b, body); format != 1)
                return bad(fmt::format("sample format {}, not integer PCM (1)", format));
            const std::uint16_t channels = le::u16(b, body + 2);
            if (channels == 0) return bad("no channels");
            if (const std::uint16_t bits = le::u16(b, body + 14); bits != 16)
                return bad(fmt::format("{}-bit samples", bits));
            // The rate is read from the fmt body at offset 4. Samples are filled in once the data
            // chunk is found.
            found = Pcm{{}, le::u32(b, body + 4), channels};
        } else if (tag_at(b, at, "data")) {
            if (!found) return bad("its \"data\" chunk comes before \"fmt \"");
            // The length is clamped to the bytes actually present and rounded down to even, so a
            // cut-short file yields fewer samples rather than an error. For example, a size of
            // 1001 with 1001 bytes present gives 500 samples.
            std::uint64_t len = std::min(size, n - body) & ~std::uint64_t{1};
            found->samples.resize(len / 2);
            for (std::uint64_t i = 0; i < len / 2; ++i)
                found->samples[i] = static_cast<std::int16_t>(le::u16(b, body + 2 * i));
            return std::move(*found);
        }
        // Chunks of odd size are followed by one pad byte.
        at = body + size + (size & 1);
    }
    return bad("no \"data\" chunk");
}

std::string sidecar_json(std::string_view key, std::uint64_t movie_size, std::uint64_t hash, const Pcm& pcm,
                         std::string_view decoder) {
    Json j = Json::object();
    j["channels"] = pcm.channels;
    j["decoder"] = std::string(decoder);
    j["fnv64"] = fmt::format("{:016x}", hash);
    j["frames"] = pcm.frames();
    j["rate"] = pcm.rate;
    j["size"] = movie_size;
    j["source"] = std::string(key);
    // With the replace handler, invalid UTF-8 in the key or decoder name does not throw when
    // dumped.
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<void> store(const Path& cache, const Path& movie, std::span<const std::uint8_t> movie_bytes, const Pcm& pcm,
                   std::string_view decoder) {
    return store(cache, movie, movie_bytes.size(), hash::fnv64(movie_bytes), pcm, decoder);
}

Result<void> store(const Path& cache, const Path& movie, std::uint64_t movie_size, std::uint64_t hash,
                   const Pcm& pcm, std::string_view decoder) {
    // The key is also written into the sidecar as "source".
    const std::string k = key(movie);
    const auto [wav, side] = paths(cache, k);
    // Every error names the file or folder being written: a full disk or a
    // write limit is then plain from the message alone.
    auto named = [](const Path& p, const Error& e) {
        return fail(e.kind, fmt::format("{}: {}", display(p), e.text()));
    };
    std::error_code ec;
    std::filesystem::create_directories(wav.parent_path(), ec);
    // The directory created is the parent of the WAVE file, which includes the key's folder part.
    if (ec) return named(wav.parent_path(), os_error(ec.value()));
    const std::string text = sidecar_json(k, movie_size, hash, pcm, decoder);
    // From here until the new sidecar is in place the entry counts as absent.
    ::unlink(side.c_str());
    // write_atomic makes its rename durable before it returns, so a power cut
    // can never keep the sidecar's rename and lose the WAVE file's.
    if (auto w = io::write_atomic(wav, wav_bytes(pcm)); !w) return named(wav, w.error());
    // The sidecar goes last: load reads it first, so an entry whose WAVE write failed is never
    // taken as present.
    if (auto w = io::write_atomic(side, text); !w) return named(side, w.error());
    return {};
}

// Accepts an optional '+' and hex digits in either case. The check before each shift rejects any
// value that would need more than 64 bits, while leading zeros still pass because v stays small.
std::optional<std::uint64_t> parse_hex64(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (v >> 60) return std::nullopt;
        v = v << 4 | d;
    }
    return v;
}

Result<bool> sidecar_matches(std::span<const std::uint8_t> text, std::uint64_t movie_size, std::uint64_t hash) {
    auto parsed = json::parse(text);
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    // A parse failure is an error, but valid JSON that is not an object only makes the sidecar
    // mismatch.
    if (!j.is_object()) return false;
    auto size = j.find("size");
    auto fnv = j.find("fnv64");
    // A negative size is rejected before the unsigned read, so it cannot wrap into a large value
    // that matches.
    return size != j.end() && size->is_number_integer() &&
           (size->is_number_unsigned() || size->get<std::int64_t>() >= 0) &&
           size->get<std::uint64_t>() == movie_size && fnv != j.end() && fnv->is_string() &&
           parse_hex64(fnv->get_ref<const std::string&>()) == hash;
}

Result<std::optional<Pcm>> load(const Path& cache, const Path& movie, std::span<const std::uint8_t> movie_bytes) {
    return load(cache, movie, movie_bytes.size(), hash::fnv64(movie_bytes));
}

Result<std::optional<Pcm>> load(const Path& cache, const Path& movie, std::uint64_t movie_size,
                                std::uint64_t hash) {
    const auto [wav, side] = paths(cache, key(movie));
    auto text = host.read(side);
    // Any failure to read the sidecar, not only a missing file, counts as no entry.
    if (!text) return std::optional<Pcm>();
    auto fresh = sidecar_matches(*text, movie_size, hash);
    if (!fresh) return fail(fresh.error().kind, fmt::format("{}: {}", display(side), fresh.error().text()));
    // A sidecar that exists but describes another file is an error, not an empty result.
    if (!*fresh)
        return fail(ErrorKind::invalid_data,
                    fmt::format("{}: made from another file (size / hash differ)", display(side)));
    auto bytes = host.read(wav);
    if (!bytes) return fail(bytes.error().kind, fmt::format("{}: {}", display(wav), bytes.error().text()));
    auto pcm = parse_wav(*bytes);
    if (!pcm) return fail(pcm.error().kind, fmt::format("{}: {}", display(wav), pcm.error().text()));
    return std::optional<Pcm>(std::move(*pcm));
}

bool is_fresh(const Path& cache, const Path& movie, std::span<const std::uint8_t> movie_bytes) {
    return is_fresh(cache, movie, movie_bytes.size(), hash::fnv64(movie_bytes));
}

// Any error from load, including a stale sidecar or a bad WAVE file, counts as not fresh.
bool is_fresh(const Path& cache, const Path& movie, std::uint64_t movie_size, std::uint64_t hash) {
    auto r = load(cache, movie, movie_size, hash);
    return r && r->has_value();
}

}  // namespace zq::media::pcmcache
