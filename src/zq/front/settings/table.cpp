// The rows of the settings screen, in the order of the file.
#include <array>

#include "zq/front/settings/settings.hpp"

namespace zq::front::settings {
namespace {

// In each pair, the first string is the value stored in the file, and choice_value checks values
// against it.
constexpr Choice scale[] = {{"fsr", "smooth (FSR)"}, {"linear", "smooth (linear)"}, {"nearest", "pixelated"}};
// These pairs are the reverse of the older scale names in values.cpp, which reads "smooth" as
// "linear" and "pixelated" as "nearest".
constexpr Rename scale_renames[] = {{"nearest", "pixelated"}, {"linear", "smooth"}};
constexpr Choice window[] = {{"1", "1x (640x480)"}, {"2", "2x (1280x960)"}, {"3", "3x (1920x1440)"}};
// Shared by the fullscreen, overlay and pause_hidden rows.
constexpr Choice on_off[] = {{"on", "on"}, {"off", "off"}};
// Apart from "auto", every stored value is a whole number of milliseconds written as decimal text.
constexpr Choice av_delay[] = {{"auto", "auto"},     {"0", "0 ms"},     {"20", "20 ms"},   {"50", "50 ms"},
                               {"100", "100 ms"},    {"150", "150 ms"}, {"200", "200 ms"}, {"250", "250 ms"}};
constexpr Choice captions[] = {{"game", "as the game"}, {"on", "on"}, {"off", "off"}};
constexpr Choice subs[] = {{"auto", "auto"}, {"en", "English"}, {"ru", "Russian"}, {"off", "off (the game's own)"}};
constexpr Choice game_lang[] = {{"ru", "Russian (RU 1.00)"},
                                {"en", "English (EN DVD)"},
                                {"de", "German (DE CDs)"},
                                {"fr", "French (EN DVD)"}};
constexpr Choice long_timers[] = {{"wine", "Wine / 9x"}, {"nt", "Windows NT"}};
constexpr Choice pad[] = {{"free", "free pointer"}, {"centred", "centred pointer (PS1)"}};
constexpr Choice pad_speed[] = {
    {"50", "slow"}, {"75", "slower"}, {"100", "normal"}, {"150", "faster"}, {"200", "fast"}};

// The keys and order match default_values in values.cpp. The count 13 is part of the type, so
// adding a row changes it. The volume row has no choices, which makes Settings::set read its value
// as a number rounded and clamped to 0..100.
const std::array<Opt, 13> rows = {{
    {"scale", "Scaling", "F2", "how the 640x480 picture is enlarged", scale, 0, 1, scale_renames},
    {"window", "Window size", "", "the window's size at start (it stays resizable)", window, 1, 0, {}},
    {"fullscreen", "Full screen", "F11", "the picture fills the screen", on_off, 0, 0, {}},
    {"volume", "Volume", "Alt+0-9", "the port's output volume (times the game's own Volume preference)", {}, 0, 0,
     {}},
    {"av_delay", "Picture delay", "",
     "movie pictures wait this long for their sound (auto: the audio buffer; more for Bluetooth, H1794)", av_delay, 3,
     0, {}},
    {"captions", "Subtitles", "F3", "the game's closed captions (its own preference when 'as the game')", captions, 0,
     0, {}},
    {"subs", "Subtitle language", "",
     "a subtitle pack made by zq-prep (auto: Russian, else English); not shown without one or over English game "
     "data (its own captions)",
     subs, 0, 0, {}},
    {"game_lang", "Game language", "",
     "voices and the game's own text: every language of the discs given (Session::set_game_lang; English needs "
     "--en-data DIR, H1836; French: the EN DVD's French folder, H2374 / H2380)",
     game_lang, 0, 0, {}},
    {"long_timers", "Long timers", "", "NT: the Gordon's Hauling bomb goes off 120 s after the manifest", long_timers,
     0, 0, {}},
    {"overlay", "Show hotspots", "F1", "outline everything clickable", on_off, 0, 0, {}},
    {"pause_hidden", "Pause when hidden", "", "stop the game while the window is minimised / the tab is hidden",
     on_off, 0, 0, {}},
    {"pad", "Controller", "",
     "gamepad: left stick = pointer (free, or resting at the View's centre as on the PS1), D-pad = next target", pad,
     0, 0, {}},
    {"pad_speed", "Pointer speed", "", "the free pointer's speed (a trigger held: slower, for precision)", pad_speed,
     0, 0, {}},
}};

}  // namespace

// The span views the static array, so it stays valid for the whole program.
std::span<const Opt> table() { return rows; }

const Opt* opt(std::string_view key) {
    // This is a linear, exact, case-sensitive comparison over the rows. "data" and "host_prefs"
    // are not rows, and Settings::set handles them before it calls opt.
    for (const Opt& o : rows)
        if (o.key == key) return &o;
    // Settings::set turns this null into an "unknown setting" error.
    return nullptr;
}

}  // namespace zq::front::settings
