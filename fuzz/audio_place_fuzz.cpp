// Lays decoded sound out along an edit list made from the input, as the
// preparation tool does before it writes a WAVE file. Whatever the list
// says (empty edits, edits past the media's end, huge durations, time
// scales of 0), the result is refused with limit_reached or holds exactly
// the samples the edits ask for, whole frames only.
//
// Input: bytes 0-1 the rate (= the track's time scale, 1..1000), byte 2 the
// channels (0..2), bytes 3-4 the decoded frames, bytes 5-8 the movie's time
// scale, bytes 9-12 the track's duration; then 12 bytes per edit: duration
// (6 bytes) and media time (6 bytes, signed; negative: an empty edit).
#include <cstdint>
#include <cstring>
#include <vector>

#include "zq/media/audio/audio.hpp"

namespace {

std::uint64_t take(const std::uint8_t*& p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | *p++;
    return v;
}

using u128 = unsigned __int128;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace qt = zq::media::qt;
    if (size < 13) return 0;
    const std::uint8_t* p = data;
    zq::media::audio::Pcm pcm;
    pcm.rate = static_cast<std::uint32_t>(take(p, 2) % 1000 + 1);
    pcm.channels = static_cast<std::uint16_t>(take(p, 1) % 3);
    const std::uint64_t frames = take(p, 2);
    const std::uint64_t c = pcm.channels ? pcm.channels : 1;
    pcm.samples.resize(frames * c);
    for (std::size_t i = 0; i < pcm.samples.size(); ++i) pcm.samples[i] = static_cast<std::int16_t>(i);

    qt::Movie movie;
    movie.timescale = static_cast<std::uint32_t>(take(p, 4));
    qt::Track t;
    t.kind = qt::Kind::Sound;
    t.timescale = pcm.rate;
    t.duration = take(p, 4);
    t.sound = qt::SoundDesc{pcm.rate, pcm.channels, 16, 1, 2};
    while (static_cast<std::size_t>(data + size - p) >= 12 && t.edits.size() < 64) {
        qt::Edit e;
        e.duration = take(p, 6);
        const std::uint64_t m = take(p, 6);
        e.media_time = (m & 0x800000000000ull) ? -1 : static_cast<std::int64_t>(m);
        t.edits.push_back(e);
    }
    movie.tracks.push_back(t);

    // The samples the edits ask for, worked out here on their own.
    std::uint64_t have = pcm.samples.size();
    if (t.duration != 0 && have >= u128{t.duration} * c) have = t.duration * c;
    u128 want = 0;
    const u128 scale = movie.timescale ? movie.timescale : 1;
    for (const auto& e : t.edits) {
        const u128 n = u128{e.duration} * pcm.rate / scale * c;
        if (e.media_time < 0) {
            want += n;
        } else {
            const u128 start = std::min<u128>(have, u128{static_cast<std::uint64_t>(e.media_time)} * c);
            want += std::min<u128>(have, start + n) - start;
        }
    }

    auto placed = zq::media::audio::place(movie, pcm);
    if (!placed) {
        if (placed.error().kind != zq::ErrorKind::limit_reached) __builtin_trap();
        return 0;
    }
    if (t.edits.empty()) {
        if (placed->samples.size() != have) __builtin_trap();
    } else if (placed->samples.size() != want) {
        __builtin_trap();
    }
    if (placed->samples.size() % c != 0) __builtin_trap();
    if (placed->rate != pcm.rate || placed->channels != pcm.channels) __builtin_trap();
    return 0;
}
