// The programs' entry point to the game data: run the search, say what was
// taken and why, remember it for the next start, or answer the not-found
// text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "zq/front/settings/settings.hpp"
#include "zq/locate/locate.hpp"
#include "zq/text/text.hpp"

namespace zq::locate {
namespace {

using front::settings::Settings;
namespace settings = front::settings;

// What the remembered place is read over and written from: a settings file
// made from nothing does not pause the game when its window is hidden.
Settings remember_base() {
    Settings base = Settings::defaults();
    (void)base.set("pause_hidden", "off");
    return base;
}

}  // namespace

const std::string_view not_found_text =
    "The Karnex Game data was not found. This port needs your own copy of the game:\n"
    "- put the disc image(s) (.iso / .mdf / .bin / .img) or the installed game's folder next to the program, or\n"
    "- drop the disc image or the game folder onto the program, or\n"
    "- start it with --data PATH (an installed game folder, a disc image, or a folder of disc images, or of "
    "folders\n"
    "    holding them).\n"
    "The window also asks for it when started with a double-click. Once found, the place is remembered.";

Result<Path> find_data(std::string_view program, std::span<const Path> data, std::span<const Path> given,
                       const Path& dev, bool may_remember) {
    const std::optional<Path> settings_path = settings::config_path();
    Search search;
    search.data.assign(data.begin(), data.end());
    if (const char* env = std::getenv("ZQ_DATA")) search.env = split_list(env);
    search.given.assign(given.begin(), given.end());
    search.dev = dev;
    search.beside = beside_dirs();
    if (settings_path) {
        auto loaded = Settings::load(*settings_path, remember_base());
        if (auto value = loaded.settings.get("data")) search.remembered = split_list(*value);
    }

    auto note = [&](std::string_view line) { fmt::print(stderr, "{}: {}\n", program, line); };
    auto outcome = search.resolve(note);
    if (!outcome) return fail(outcome.error());
    if (!*outcome) return fail(ErrorKind::not_found, std::string(not_found_text));
    const Taken& taken = **outcome;
    fmt::print(stderr, "{}: game data {} ({}: {})\n", program, display(taken.root), label(taken.found.kind),
               taken.found.text);

    // Only a choice the player would otherwise have to make again is worth
    // remembering: never what they typed as an option or set in the
    // environment, the development copy, or what was remembered already.
    const Kind k = taken.found.kind;
    if (may_remember && settings_path && (k == Kind::given || k == Kind::beside || k == Kind::dialog)) {
        if (auto r = remember(*settings_path, taken.found.paths))
            fmt::print(stderr, "{}: remembered in {}\n", program, display(*settings_path));
        else
            fmt::print(stderr, "{}: could not remember the game data: {}\n", program, r.error().text());
    }
    return taken.root;
}

// The settings file is the player's: only its data line changes (and a
// pause_hidden line is added when it has none); every other line, comment
// and unknown key stays byte for byte. A file that exists but cannot be read
// as text is left alone rather than replaced by defaults.
Result<void> remember(const Path& settings_path, std::span<const Path> paths) {
    auto text = settings::read_text(settings_path);
    if (!text && text.error().kind != ErrorKind::not_found)
        return fail(text.error().kind, fmt::format("{}: {}", display(settings_path), text.error().text()));
    const bool fresh = !text || trim_white_space(*text).empty();
    Settings s = text ? Settings::parse_over(remember_base(), *text).settings : remember_base();

    const std::vector<Path> chosen = absolute(paths);
    if (split_list(s.get("data").value_or("")) == chosen) return {};
    if (auto r = s.set_data_paths(chosen); !r) return fail(r.error());

    std::string out;
    if (fresh) {
        out = s.to_text();
    } else {
        std::vector<std::string_view> keys{"data"};
        auto present = settings::line_keys(*text);
        if (std::ranges::find(present, "pause_hidden") == present.end()) keys.push_back("pause_hidden");
        out = s.rewrite(*text, keys);
    }
    if (auto w = settings::write_file(settings_path, out); !w)
        return fail(w.error().kind, fmt::format("{}: {}", display(settings_path), w.error().text()));
    return {};
}

}  // namespace zq::locate
