// The settings file's text: "key = value" lines read over a base with their
// warnings, written whole, or rewritten key by key.
#include <algorithm>

#include <fmt/format.h>

#include "zq/front/settings/settings.hpp"
#include "zq/text/text.hpp"

namespace zq::front::settings {
namespace {

constexpr std::string_view header = "# The Karnex port: player settings (the in-game settings screen writes this file)\n";

// Each line of the file format, without its line feed and a carriage
// return before it; start is the byte offset of the line in the text.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line, start, next);
        start = next;
    }
}

// The key of a "key = value" line, or none for skipped and malformed lines.
std::optional<std::string_view> key_of(std::string_view line) {
    std::string_view t = trim_white_space(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim_white_space(t.substr(0, eq));
}

}  // namespace

Parsed Settings::parse_over(const Settings& base, std::string_view text) {
    Parsed out{base, {}};
    for_each_line(text, [&](std::string_view line, std::size_t, std::size_t) {
        std::string_view t = trim_white_space(line);
        if (t.empty() || t.front() == '#') return;
        std::size_t eq = t.find('=');
        if (eq == std::string_view::npos) {
            out.warnings.push_back(fmt::format("not key = value: {}", t));
            return;
        }
        if (auto r = out.settings.set(trim_white_space(t.substr(0, eq)), trim_white_space(t.substr(eq + 1))); !r)
            out.warnings.push_back(r.error().text());
    });
    return out;
}

std::string Settings::to_text() const {
    std::string out(header);
    for (const auto& [k, v] : entries) out += fmt::format("{} = {}\n", k, v);
    return out;
}

std::vector<std::string> line_keys(std::string_view text) {
    std::vector<std::string> keys;
    for_each_line(text, [&](std::string_view line, std::size_t, std::size_t) {
        if (auto k = key_of(line)) keys.emplace_back(*k);
    });
    return keys;
}

std::string Settings::rewrite(std::string_view text, std::span<const std::string_view> keys) const {
    auto wanted = [&](std::string_view k) { return std::ranges::find(keys, k) != keys.end(); };
    // New lines end the way the file's lines end.
    std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::vector<std::string_view> written;
    std::string out;
    for_each_line(text, [&](std::string_view line, std::size_t start, std::size_t next) {
        auto k = key_of(line);
        if (!k || !wanted(*k)) {
            out.append(text.substr(start, next - start));
            return;
        }
        if (std::ranges::find(written, *k) != written.end()) return;
        written.push_back(*k);
        auto v = get(*k);
        if (!v) return;
        // The line keeps its own ending.
        std::size_t end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
        out += fmt::format("{} = {}", *k, *v);
        out.append(text.substr(end, next - end));
    });
    for (const auto& [k, v] : entries) {
        if (!wanted(k) || std::ranges::find(written, k) != written.end()) continue;
        written.push_back(k);
        if (!out.empty() && out.back() != '\n') out += eol;
        out += fmt::format("{} = {}", k, v);
        out += eol;
    }
    return out;
}

}  // namespace zq::front::settings
