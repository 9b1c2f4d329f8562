// Reads the input as a WAVE file of the PCM cache; what parses must come
// back the same through the cache's own writer.
#include <cstdint>
#include <span>

#include "zq/media/pcmcache/pcmcache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zq::media::pcmcache;
    auto pcm = parse_wav(std::span(data, size));
    if (!pcm) return 0;
    if (pcm->channels == 0) __builtin_trap();
    if (pcm->samples.size() * 2 > size) __builtin_trap();
    auto again = parse_wav(wav_bytes(*pcm));
    if (!again || *again != *pcm) __builtin_trap();
    return 0;
}
