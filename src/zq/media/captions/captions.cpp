/*
 * Finds the captions on view at one moment of a movie. text_captions turns the time into each text
 * track's media time through its edit list and picks the sample covering it. decode_sample then
 * reads that sample's text, style and box, and the track's text defaults fill in what the sample
 * lacks.
 */
#include "zq/media/captions/captions.hpp"

#include <algorithm>

#include "zq/media/qt/bytes.hpp"
#include "zq/text/text.hpp"

namespace zq::media::captions {

using qt::muldiv;

// A sample is a 16-bit big-endian text length, that many Mac Roman bytes, then atoms. A length
// running past the bytes gives an empty sample.
TextSample decode_sample(std::span<const std::uint8_t> bytes) {
    TextSample s;
    std::size_t n = qt::be16(bytes, 0);
    if (bytes.size() < 2 || bytes.size() - 2 < n) return s;
    s.text = mac_roman_to_utf8(bytes.subspan(2, n));
    for (const qt::Atom& a : qt::atoms(bytes.subspan(2 + n))) {
        const auto& p = a.payload;
        if (a.type == qt::fourcc("styl") && p.size() >= 22) {
            // A TextEdit style scrap: entry count (16), then 20-byte entries:
            // start char (32), line height (16), ascent (16), font (16),
            // face (8 + pad), size (16) at 14, color (3 x 16) at 16.
            // The first entry's size and colour high bytes are kept.
            s.style = Style{qt::be16(p, 14), {p[16], p[18], p[20]}};
        } else if (a.type == qt::fourcc("tbox") && p.size() >= 8) {
            // The four signed 16-bit values are kept in the order they are stored.
            s.box = Box{std::int16_t(qt::be16(p, 0)), std::int16_t(qt::be16(p, 2)), std::int16_t(qt::be16(p, 4)),
                        std::int16_t(qt::be16(p, 6))};
        }
    }
    return s;
}

std::vector<Caption> text_captions(const qt::Movie& movie, std::span<const std::uint8_t> movie_bytes,
                                   std::uint64_t ms) {
    std::vector<Caption> out;
    const std::uint64_t mscale = movie.timescale ? movie.timescale : 1;
    // The moment in movie time units: at a timescale of 600, 1500 ms gives m = 900.
    const std::uint64_t m = muldiv(ms, mscale, 1000);
    for (std::size_t i = 0; i < movie.tracks.size(); ++i) {
        const qt::Track& tr = movie.tracks[i];
        // Skips tracks that are not text, that have no samples or text description, or that have
        // bit 0 of display_flags set.
        if (tr.kind != qt::Kind::Text || tr.samples.empty() || !tr.text || (tr.text->display_flags & 1)) continue;
        const std::uint64_t tscale = tr.timescale ? tr.timescale : 1;
        const std::uint64_t dur = tr.duration ? tr.duration : 1;

        // The media time on view: through the edit that holds m, or
        // straight from the movie time without an edit list.
        std::uint64_t o = 0;
        if (!tr.edits.empty()) {
            std::uint64_t s = 0;
            bool shown = false;
            for (const qt::Edit& e : tr.edits) {
                // The m >= s test keeps the unsigned difference from wrapping. Example: an edit of
                // 1200 at media time 100, with track scale 1000 and movie scale 600, turns m = 900
                // into o = 100 + 900·1000/600 = 1600. A negative media time is an empty edit,
                // which shows nothing.
                if (m - s < e.duration && m >= s) {
                    if (e.media_time >= 0) {
                        o = std::uint64_t(e.media_time) + muldiv(m - s, tscale, mscale);
                        shown = true;
                    }
                    break;
                }
                s += e.duration;
            }
            if (!shown) continue;
        } else {
            o = muldiv(m, tscale, mscale);
            if (o >= dur) continue;
        }

        // The sample in view is the last one whose start time is at most o. A time before the
        // first start still takes sample 0.
        auto after = std::upper_bound(tr.times.begin(), tr.times.end(), o);
        std::size_t idx = after == tr.times.begin() ? 0 : std::size_t(after - tr.times.begin()) - 1;
        if (idx >= tr.samples.size()) idx = tr.samples.size() - 1;
        // Past the track's duration, the last sample is no longer shown.
        if (idx + 1 == tr.samples.size() && o >= dur) continue;

        const qt::Sample& smp = tr.samples[idx];
        std::span<const std::uint8_t> bytes;
        // A sample outside the movie's bytes leaves the span empty, so the caption gets no text
        // and takes the track's default box and style.
        if (smp.offset <= movie_bytes.size() && smp.size <= movie_bytes.size() - smp.offset)
            bytes = movie_bytes.subspan(std::size_t(smp.offset), smp.size);
        TextSample ts = decode_sample(bytes);
        Caption c;
        c.text = std::move(ts.text);
        c.layer = tr.layer;
        c.track = i;
        c.box = ts.box ? *ts.box : Box(tr.text->default_box);
        c.style = ts.style ? *ts.style : Style{tr.text->font_size, tr.text->foreground};
        out.push_back(std::move(c));
    }
    // Higher layers come first; the sort is stable, so equal layers keep track order.
    std::stable_sort(out.begin(), out.end(), [](const Caption& a, const Caption& b) { return a.layer > b.layer; });
    return out;
}

}  // namespace zq::media::captions
