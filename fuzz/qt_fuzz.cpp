// Reads the input as a movie header buffer (a "moov" atom, possibly
// compressed) and walks everything the reader built.
#include <cstdint>
#include <span>

#include "zq/media/qt/qt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zq::media::qt;
    std::span<const std::uint8_t> in(data, size);
    std::uint64_t sum = 0;
    for (const Atom& a : atoms(in)) sum += a.payload.size();
    auto m = Movie::parse(in);
    if (!m) return 0;
    for (const Track& t : m->tracks) {
        // The reader promises one time per sample.
        if (t.times.size() != t.samples.size()) __builtin_trap();
        if (!t.sample_formats.empty() && t.sample_formats.size() != t.samples.size()) __builtin_trap();
        for (const auto& s : t.samples) sum += s.offset + s.size;
        for (const auto& c : t.chunks) sum += c.samples;
        for (const auto& e : t.edits) sum += e.duration;
    }
    return sum == 42 ? 0 : 0;
}
