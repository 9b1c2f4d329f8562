/*
 * Builds a TextDesc from one text sample description entry by reading big-endian fields at fixed
 * offsets. Each colour channel keeps only the first byte of its 16-bit value. The trailing
 * Pascal-string font name is converted from Mac OS Roman to UTF-8 only when its length byte and
 * characters fit inside the entry.
 */
#include "zq/media/qt/text_desc.hpp"

#include <cstring>

#include "zq/media/qt/bytes.hpp"
#include "zq/text/text.hpp"

namespace zq::media::qt {

std::optional<TextDesc> TextDesc::parse(std::span<const std::uint8_t> d) {
    if (d.size() < 58 || std::memcmp(d.data() + 4, "text", 4) != 0) return std::nullopt;
    TextDesc t;
    t.display_flags = be32(d, 16);
    t.justification = std::int32_t(be32(d, 20));
    t.background = {d[24], d[26], d[28]};
    for (int i = 0; i < 4; ++i) t.default_box[i] = std::int16_t(be16(d, 30 + 2 * i));
    t.reserved = {be16(d, 42), be16(d, 44)};
    t.font_number = be16(d, 46);
    t.font_face = d[48];
    t.font_size = be16(d, 50);
    t.foreground = {d[52], d[54], d[56]};
    // A description of exactly 58 bytes has no room for the name's length.
    if (d.size() > 58 && d[58] <= d.size() - 59) t.name = mac_roman_to_utf8(d.subspan(59, d[58]));
    return t;
}

}  // namespace zq::media::qt
