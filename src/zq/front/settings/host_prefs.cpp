// The host_prefs value: engine variables the host sets before the game runs.
#include <charconv>

#include <fmt/format.h>

#include "zq/front/settings/settings.hpp"
#include "zq/text/text.hpp"

namespace zq::front::settings {
namespace {

// The variables a settings file may set. Each host preference overwrites a
// variable of the running game, so only the variables the engine treats as
// host preferences are let through: every other variable is the game's own
// state, which a line in a settings file must never change. The numbers are
// the engine's list; 0x3d8, between the two blocks, is not on it.
bool is_host_pref(std::uint32_t v) {
    return v == 0x369 || (v >= 0x3d0 && v <= 0x3d7) || (v >= 0x3d9 && v <= 0x3e3) || v == 0xa0c || v == 0xa0d ||
           v == 0x1072 || v == 0x13b6;
}

}  // namespace

Result<HostPrefs> parse_host_prefs(std::string_view value) {
    HostPrefs out;
    std::size_t i = 0;
    while (i < value.size()) {
        if (std::size_t n = white_space_at(value, i)) {
            i += n;
            continue;
        }
        std::size_t end = i;
        while (end < value.size() && white_space_at(value, end) == 0) ++end;
        std::string_view word = value.substr(i, end - i);
        i = end;
        auto bad = [&] {
            return fail(ErrorKind::invalid_input, fmt::format("host_prefs: {}? (var:value, var in hex)", word));
        };
        std::size_t colon = word.find(':');
        if (colon == std::string_view::npos) return bad();
        std::string_view var = word.substr(0, colon), val = word.substr(colon + 1);
        while (var.starts_with("0x")) var.remove_prefix(2);
        std::uint32_t v = 0;
        std::int32_t n = 0;
        if (var.empty() || val.empty() || val.front() == '+') return bad();
        auto [ve, vec] = std::from_chars(var.data(), var.data() + var.size(), v, 16);
        if (vec != std::errc() || ve != var.data() + var.size()) return bad();
        auto [ne, nec] = std::from_chars(val.data(), val.data() + val.size(), n, 10);
        if (nec != std::errc() || ne != val.data() + val.size()) return bad();
        if (!is_host_pref(v)) return bad();
        out.emplace_back(v, n);
    }
    return out;
}

}  // namespace zq::front::settings
