// Reads the input as a whole movie file (its "moov" among its top-level
// atoms, sample offsets pointing into the input), builds the cue timeline
// and decodes the input as a single text sample too.
#include <cstdint>
#include <span>

#include "zq/media/captions/captions.hpp"
#include "zq/media/subs/cues.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zq::media;
    std::span<const std::uint8_t> in(data, size);
    auto s = captions::decode_sample(in);
    std::size_t sum = s.text.size();
    auto m = qt::Movie::parse(in);
    if (!m) return 0;
    auto cues = subs::visible_cues(*m, in);
    std::uint64_t last_end = 0;
    for (const auto& c : cues) {
        // Cues are in time order, never empty, and end after they start.
        if (c.text.empty() || c.end <= c.start || c.start < last_end) __builtin_trap();
        last_end = c.end;
        sum += c.text.size();
    }
    for (std::uint64_t t : {0ull, 500ull, 1000ull, 123456789ull}) sum += captions::text_captions(*m, in, t).size();
    return sum == 42 ? 0 : 0;
}
