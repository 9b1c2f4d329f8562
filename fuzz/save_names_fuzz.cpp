// Save names and the slot list: the input is tried as a slot file name, as
// a name to sanitise, as a slots.txt text and as a save body. What comes out
// must keep the rules the saves protocol relies on: sanitising is settled
// after one pass and never longer than the game's field; a sanitised,
// non-empty name with ".x" is a slot file name; a slot file name never
// leads out of the saves folder; a slots.txt text that passes has at most
// three lines of sanitised names.
#include <cstdint>
#include <string>
#include <string_view>

#include "zq/save/save.hpp"
#include "zq/save/store.hpp"

namespace {

bool only_sanitised_lines(std::string_view text) {
    std::size_t lines = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (++lines > zq::save::max_slots_lines) return false;
        if (!line.empty() && zq::save::sanitize(line) != line) return false;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string clean = zq::save::sanitize(text);
    if (clean.size() > zq::save::max_name) __builtin_trap();
    if (zq::save::sanitize(clean) != clean) __builtin_trap();
    if (!clean.empty() && !zq::save::is_slot_file(clean + ".x")) __builtin_trap();

    if (zq::save::is_slot_file(text)) {
        // A name inside the folder, never a path.
        if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos ||
            text.find('\0') != std::string_view::npos || text == "." || text == ".." || text.empty())
            __builtin_trap();
        if (text != "slots.txt" && !text.ends_with(".x")) __builtin_trap();
    }

    if (zq::save::is_slots_text(text)) {
        if (text.size() > zq::save::max_slots_bytes) __builtin_trap();
        if (!only_sanitised_lines(text)) __builtin_trap();
    }

    const auto* bytes = data;
    if (zq::save::is_save_file({bytes, size})) {
        if (size < 24 || size > zq::save::max_save_size) __builtin_trap();
    }
    return 0;
}
