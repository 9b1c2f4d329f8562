#pragma once
// The sample description of a QuickTime text track, read by the movie
// reader along with the other sample descriptions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zq::media::qt {

// Text sample description, offsets within the description entry (which
// starts with its 32-bit size and the format "text"), big-endian:
//   16 display flags (32), 20 justification (32, signed),
//   24/26/28 background red/green/blue (16 each, high byte kept),
//   30/32/34/36 default text box top/left/bottom/right (16 each, signed),
//   42/44 reserved (16 each), 46 font number (16), 48 font face (8),
//   50 font size (16), 52/54/56 foreground red/green/blue (16 each, high
//   byte kept), 58 font name (Pascal string).
struct TextDesc {
    std::string name;
    std::uint32_t display_flags = 0;  // bit 0: the track is not displayed
    std::int32_t justification = 0;
    std::array<std::uint8_t, 3> background{};
    std::array<std::int32_t, 4> default_box{};
    std::array<std::uint32_t, 2> reserved{};
    std::uint16_t font_number = 0;
    std::uint8_t font_face = 0;
    std::uint16_t font_size = 0;
    std::array<std::uint8_t, 3> foreground{};

    bool operator==(const TextDesc&) const = default;

    // Absent unless the entry is at least 58 bytes with format "text". The
    // name (Mac OS Roman, given as UTF-8) is empty when its length byte or
    // characters lie past the entry.
    static std::optional<TextDesc> parse(std::span<const std::uint8_t> d);
};

}  // namespace zq::media::qt
