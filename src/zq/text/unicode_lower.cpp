/*
 * Lower-cases text through a sorted table of runs, decoding each character with decode_utf8 so
 * that invalid sequences come out as U+FFFD. Text that is all ASCII skips the decoding, and only
 * A-Z change.
 */
#include <algorithm>
#include <iterator>

#include "zq/text/text.hpp"
#include "zq/text/unicode_lower_table.hpp"

namespace zq {
namespace {

char32_t lower_cp(char32_t cp) {
    using unicode_table::lower_runs, unicode_table::LowerRun;
    // The run before the first one that starts after cp is the only run that can hold it. Within
    // that run, only code points a whole number of strides from first change, and they change by
    // delta.
    auto it = std::upper_bound(std::begin(lower_runs), std::end(lower_runs), cp,
                               [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (it == std::begin(lower_runs)) return cp;
    const LowerRun& r = *std::prev(it);
    if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
    return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r.delta);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        out.assign(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return out;
    }
    for (std::size_t i = 0; i < text.size();) {
        Utf8Char ch = decode_utf8(text, i);
        if (ch.cp == 0x0130)
            out += "i\xCC\x87";  // U+0069 U+0307, the one unconditional two-character lower case
        else
            append_utf8(out, lower_cp(ch.cp));
        i += ch.size;
    }
    return out;
}

}  // namespace zq
