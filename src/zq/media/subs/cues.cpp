#include "zq/media/subs/cues.hpp"

#include <algorithm>
#include <optional>

#include "zq/media/captions/captions.hpp"
#include "zq/text/text.hpp"

namespace zq::media::subs {

namespace {

using qt::muldiv;

// Unicode White_Space: captions are Mac OS Roman, whose byte 0xCA is the
// no-break space, so ASCII blanks alone would leave padding behind.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        Utf8Char ch = decode_utf8(s, 0);
        if (!is_space(ch.cp)) break;
        s.remove_prefix(ch.size);
    }
    while (!s.empty()) {
        std::size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
        Utf8Char ch = decode_utf8(s, i);
        if (i + ch.size != s.size() || !is_space(ch.cp)) break;
        s.remove_suffix(ch.size);
    }
    return s;
}

// An edit list may replay the same samples any number of times, and every
// replay adds cut points to the timeline, each of which looks through every
// edit again. A film's subtitles need a few thousand cut points; a track that
// would take the timeline past either bound is a crafted one and is skipped.
constexpr std::uint64_t max_cuts = 1u << 20;
// Cut points times the edits each of them looks through.
constexpr std::uint64_t max_work = 1u << 27;

}  // namespace

std::string normalise(std::string_view text) {
    std::string unified;
    unified.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            unified.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            unified.push_back(text[i]);
        }
    }
    std::string out;
    std::string_view rest = unified;
    while (true) {
        std::size_t nl = rest.find('\n');
        std::string_view line = trim(rest.substr(0, nl));
        if (!line.empty()) {
            if (!out.empty()) out.push_back('\n');
            out.append(line);
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

std::vector<Cue> visible_cues(const qt::Movie& movie, std::span<const std::uint8_t> movie_bytes) {
    const std::uint64_t mscale = movie.timescale ? movie.timescale : 1;
    std::vector<std::uint64_t> cuts{0, muldiv(movie.duration, 1000, mscale)};
    // Text tracks whose edits would take the timeline past the bounds are
    // left out; the captions are then read from this copy without them.
    std::optional<qt::Movie> without;
    std::uint64_t edits_kept = 0;
    for (std::size_t ti = 0; ti < movie.tracks.size(); ++ti) {
        const qt::Track& tr = movie.tracks[ti];
        if (tr.kind != qt::Kind::Text) continue;
        const std::uint64_t tscale = tr.timescale ? tr.timescale : 1;
        struct Segment {
            std::uint64_t start;
            std::int64_t media_time;
            std::uint64_t duration;
        };
        std::vector<Segment> segments;
        if (tr.edits.empty()) {
            segments.push_back({0, 0, muldiv(tr.duration, mscale, tscale)});
        } else {
            std::uint64_t start = 0;
            for (const qt::Edit& e : tr.edits) {
                segments.push_back({start, e.media_time, e.duration});
                start += e.duration;
            }
        }
        // The samples strictly inside each segment's media span: sample
        // times only grow, so they are one run of the list.
        auto inside = [&](const Segment& sg) {
            const std::uint64_t e = std::uint64_t(sg.media_time);
            const std::uint64_t span = muldiv(sg.duration, tscale, mscale);
            auto first = std::upper_bound(tr.times.begin(), tr.times.end(), e);
            auto last = std::partition_point(first, tr.times.end(), [&](std::uint64_t t) { return t - e < span; });
            return std::pair{first, last};
        };
        std::uint64_t adds = 0;
        for (const Segment& sg : segments) {
            adds += 2;
            if (sg.media_time >= 0) {
                auto [first, last] = inside(sg);
                adds += std::uint64_t(last - first);
            }
            if (adds > max_cuts) break;
        }
        const std::uint64_t edits = edits_kept + tr.edits.size();
        if (cuts.size() + adds > max_cuts || (cuts.size() + adds) * (edits + 1) > max_work) {
            if (!without) without = movie;
            without->tracks[ti].kind = qt::Kind::Other;
            continue;
        }
        edits_kept = edits;
        for (const Segment& sg : segments) {
            const std::uint64_t start_ms = muldiv(sg.start, 1000, mscale);
            cuts.push_back(start_ms);
            cuts.push_back(muldiv(sg.start + sg.duration, 1000, mscale));
            if (sg.media_time < 0) continue;
            const std::uint64_t e = std::uint64_t(sg.media_time);
            auto [first, last] = inside(sg);
            for (auto g = first; g != last; ++g) cuts.push_back(muldiv(*g - e, 1000, tscale) + start_ms);
        }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    std::vector<Cue> cues;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const std::uint64_t a = cuts[i], b = cuts[i + 1];
        const std::uint64_t mid = std::uint64_t(((unsigned __int128)a + b) / 2);
        auto caps = captions::text_captions(without ? *without : movie, movie_bytes, mid);
        if (caps.empty()) continue;
        std::string text = normalise(caps.back().text);
        if (text.empty()) continue;
        if (!cues.empty() && cues.back().end == a && cues.back().text == text)
            cues.back().end = b;
        else
            cues.push_back({std::move(text), a, b});
    }
    return cues;
}

}  // namespace zq::media::subs
