// Reads the input as a PCM cache sidecar, judged against a movie whose size
// and hash come from the input's first bytes; a sidecar written for them
// always matches.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "zq/media/pcmcache/pcmcache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zq::media::pcmcache;
    std::uint64_t movie_size = 0, hash = 0;
    if (size >= 16) {
        std::memcpy(&movie_size, data, 8);
        std::memcpy(&hash, data + 8, 8);
    }
    (void)sidecar_matches(std::span(data, size), movie_size, hash);
    std::string text(reinterpret_cast<const char*>(data), size);
    (void)parse_hex64(text);
    const std::string own = sidecar_json(text, movie_size, hash, Pcm{{1, 2}, 8000, 2}, text);
    auto m = sidecar_matches(std::span(reinterpret_cast<const std::uint8_t*>(own.data()), own.size()), movie_size, hash);
    if (!m || !*m) __builtin_trap();
    return 0;
}
