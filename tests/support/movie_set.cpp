/*
 * Writes the subtitle files and makes the three test movies with ffmpeg the first time movies() is
 * called. They are kept in a temporary folder for the rest of the program. All three share the
 * same synthetic picture, sine sound and codec settings, and differ only in layout and tracks.
 */
#include "support/movie_set.hpp"

#include <fmt/format.h>

#include "support/movie_atoms.hpp"

namespace zq::test {

namespace {

// Numbers cues from 1. Minutes and hours are fixed at zero, so every time must be under 60 s; 1500
// ms becomes 00:00:01,500.
std::string srt(std::span<const SrtCue> cues) {
    std::string out;
    int n = 1;
    for (const auto& c : cues) {
        auto ts = [](unsigned ms) {
            return fmt::format("00:00:{:02},{:03}", ms / 1000, ms % 1000);
        };
        out += fmt::format("{}\n{} --> {}\n{}\n\n", n++, ts(c.start), ts(c.end), c.text);
    }
    return out;
}

}  // namespace

const MovieSet& movies() {
    // A function-local static, so the movies are built once, on the first call, even when threads
    // race.
    static const std::unique_ptr<MovieSet> set = [] {
        auto s = std::make_unique<MovieSet>();
        const auto& d = s->dir.path();
        write_file(d / "first.srt", srt(first_srt));
        write_file(d / "second.srt", srt(second_srt));
        const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=4";
        const std::string sound = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=4";
        const std::string codecs = "-c:v mpeg4 -c:a pcm_s16be -c:s mov_text -tag:s text -f mov";
        const std::string first = sh_quote((d / "first.srt").string());
        const std::string second = sh_quote((d / "second.srt").string());
        s->plain = d / "plain.mov";
        s->faststart = d / "faststart.mov";
        s->multi = d / "multi.mov";
        // The three -map options keep video, sound and subtitles, each as its own track.
        ffmpeg(fmt::format("{} {} -i {} -map 0 -map 1 -map 2 {} {}", video, sound, first, codecs,
                           sh_quote(s->plain.string())));
        ffmpeg(fmt::format("{} {} -i {} -map 0 -map 1 -map 2 {} -movflags +faststart {}", video, sound, first,
                           codecs, sh_quote(s->faststart.string())));
        // -itsoffset applies to the next input, the three-second sine, delaying it by half a
        // second.
        ffmpeg(fmt::format("{} -itsoffset 0.5 -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -i {} -i {} "
                           "-map 0 -map 1 -map 2 -map 3 {} {}",
                           video, first, second, codecs, sh_quote(s->multi.string())));
        return s;
    }();
    return *set;
}

}  // namespace zq::test
