// Reads the input as a settings file and checks what the program promises
// about it: warnings never stop the reading, what is written reads back the
// same without warnings, and rewriting the data line keeps every other line.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zq/front/settings/settings.hpp"

using zq::front::settings::Settings;
namespace settings = zq::front::settings;

namespace {

std::vector<std::string> keys_but(std::string_view text, std::string_view a, std::string_view b) {
    std::vector<std::string> out;
    for (auto& k : settings::line_keys(text))
        if (k != a && k != b) out.push_back(std::move(k));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = Settings::parse_over(Settings::defaults(), text);
    for (const auto& w : parsed.warnings)
        if (w.empty()) __builtin_trap();

    auto again = Settings::parse_over(Settings::defaults(), parsed.settings.to_text());
    if (!again.warnings.empty() || again.settings.entries != parsed.settings.entries) __builtin_trap();

    // The input's pieces between ":" as game data paths.
    std::vector<std::filesystem::path> paths;
    std::size_t start = 0;
    while (start <= text.size() && paths.size() < 8) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) colon = text.size();
        paths.emplace_back(std::string(text.substr(start, colon - start)));
        start = colon + 1;
    }
    Settings s = parsed.settings;
    if (s.set_data_paths(paths)) {
        auto back = Settings::parse_over(Settings::defaults(), s.to_text());
        if (back.settings.get("data") != s.get("data")) __builtin_trap();
    }

    const std::string_view keys[] = {"data", "pause_hidden"};
    std::string out = s.rewrite(text, keys);
    if (keys_but(out, "data", "pause_hidden") != keys_but(text, "data", "pause_hidden")) __builtin_trap();
    auto reread = Settings::parse_over(Settings::defaults(), out);
    if (reread.settings.get("data") != s.get("data")) __builtin_trap();

    (void)settings::parse_host_prefs(text);
    return 0;
}
