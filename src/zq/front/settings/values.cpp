// The settings' values: the defaults, and the rules a value must follow to
// be stored (the choices with their older names, the volume's number, the
// game data paths).
#include <algorithm>
#include <cmath>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "zq/front/settings/settings.hpp"
#include "zq/text/text.hpp"

namespace zq::front::settings {
namespace {

// The defaults, in the order of the table.
constexpr std::pair<std::string_view, std::string_view> default_values[] = {
    {"scale", "fsr"},        {"window", "2"},       {"fullscreen", "off"},     {"volume", "100"},
    {"av_delay", "auto"},    {"captions", "game"},  {"subs", "auto"},          {"game_lang", "ru"},
    {"long_timers", "wine"}, {"overlay", "off"},    {"pause_hidden", "on"},    {"pad", "free"},
    {"pad_speed", "100"},
};

// Value names of earlier versions, still read and stored under the new name.
struct Older {
    std::string_view key, before, now;
};
constexpr Older older_names[] = {
    {"scale", "smooth", "linear"},
    {"scale", "pixelated", "nearest"},
    {"long_timers", "bottle", "wine"},
    {"long_timers", "px", "wine"},
};

constexpr char list_separator = ':';

// A C0 or C1 control character or DEL anywhere in the (UTF-8) text.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
    }
    return false;
}

// A number as the volume row reads it: decimal or exponent notation, an
// optional sign; none for anything else.
std::optional<double> parse_number(std::string_view s) {
    bool plus = s.starts_with('+');
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    double v = 0;
    // fast_float reads the same numbers as from_chars, in every locale, and
    // exists where the C++ library's from_chars has no doubles.
    auto [end, ec] = fast_float::from_chars(s.data(), s.data() + s.size(), v);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too small reads as 0, too large as infinite.
        std::size_t e = s.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        return tiny ? 0.0 : (s.starts_with('-') ? -HUGE_VAL : HUGE_VAL);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// The stored form of a value of a row with choices.
Result<std::string> choice_value(const Opt& o, std::string_view value) {
    std::string_view v = value;
    for (const Older& n : older_names)
        if (n.key == o.key && n.before == v) v = n.now;
    if (std::ranges::find(o.choices, v, &Choice::value) != o.choices.end()) return std::string(v);
    std::string list;
    for (const Choice& c : o.choices) list += (list.empty() ? "" : " | ") + std::string(c.value);
    return fail(ErrorKind::invalid_input, fmt::format("{}: {}? ({})", o.key, value, list));
}

// The stored form of a value of a row without choices, the volume: a number
// with optional "%" signs after it, rounded and clamped to 0..100.
Result<std::string> number_value(const Opt& o, std::string_view value) {
    std::string_view t = trim_white_space(value);
    while (t.ends_with('%')) t.remove_suffix(1);
    auto n = parse_number(trim_white_space(t));
    // Infinity and NaN are no volume; clamping them would invent one.
    if (!n || !std::isfinite(*n)) return fail(ErrorKind::invalid_input, fmt::format("{}: {}? (0..100)", o.key, value));
    double r = std::clamp(std::round(*n), 0.0, 100.0);
    return std::to_string(static_cast<int>(r));
}

}  // namespace

Settings Settings::defaults() {
    Settings s;
    for (auto [k, v] : default_values) s.entries.emplace_back(k, v);
    return s;
}

std::optional<std::string_view> Settings::get(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    return std::nullopt;
}

Result<void> Settings::set(std::string_view key, std::string_view value) {
    auto replace_tail = [&](std::string_view v) {
        std::erase_if(entries, [&](const auto& e) { return e.first == key; });
        if (!v.empty()) entries.emplace_back(key, v);
    };
    if (key == "data") {
        replace_tail(trim_white_space(value));
        return {};
    }
    if (key == "host_prefs") {
        if (auto p = parse_host_prefs(value); !p) return fail(p.error());
        replace_tail(trim_white_space(value));
        return {};
    }
    const Opt* o = opt(key);
    if (!o) return fail(ErrorKind::invalid_input, fmt::format("unknown setting {}", key));
    auto stored = o->choices.empty() ? number_value(*o, value) : choice_value(*o, value);
    if (!stored) return fail(stored.error());
    for (auto& [k, v] : entries)
        if (k == key) {
            v = std::move(*stored);
            break;
        }
    return {};
}

Result<void> Settings::set_data_paths(std::span<const Path> paths) {
    std::string joined;
    bool first = true;
    for (const Path& p : paths) {
        const std::string& s = p.native();
        auto bad = [&](std::string_view why) {
            return fail(ErrorKind::invalid_input, fmt::format("data: {}: {}", display(p), why));
        };
        if (s.find(list_separator) != std::string::npos) return bad("holds the path-list separator \":\"");
        // A line feed would start a settings line of its own, and white space
        // at either end would be trimmed away when the file is read back.
        if (has_control(s)) return bad("holds a control character");
        if (white_space_at(s, 0) || white_space_before(s)) return bad("begins or ends with white space");
        if (!first) joined += list_separator;
        first = false;
        joined += s;
    }
    if (!valid_utf8(joined)) return fail(ErrorKind::invalid_input, "data: not a UTF-8 path");
    return set("data", joined);
}

}  // namespace zq::front::settings
