#pragma once
// Real movies made once per test program by ffmpeg: a video track, a sound
// track and QuickTime text tracks from subtitle files, in several layouts.

#include <filesystem>
#include <string>

#include "support/tmpdir.hpp"

namespace zq::test {

struct MovieSet {
    TempDir dir;
    // Video (10 fps, 4 s), PCM sound (8 kHz), one text track from first.srt;
    // media data before the header.
    std::filesystem::path plain;
    // The same with the header first (-movflags +faststart).
    std::filesystem::path faststart;
    // Video; sound delayed by half a second (an empty edit); two text tracks
    // (first.srt, then second.srt).
    std::filesystem::path multi;
};

// Subtitle texts and times of first.srt and second.srt (milliseconds).
struct SrtCue {
    const char* text;
    unsigned start, end;
};
inline constexpr SrtCue first_srt[] = {
    {"Hello there", 500, 1200},
    {"  Second line  \nwith two rows", 1500, 2700},
    {"Third\t", 2700, 3400},
    {"Third", 3400, 3800},
};
inline constexpr SrtCue second_srt[] = {
    {"Other track", 1000, 2000},
};

// Built on first use, kept for the life of the test program.
const MovieSet& movies();

}  // namespace zq::test
