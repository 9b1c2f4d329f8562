/*
 * Converts Mac OS Roman text to UTF-8 and reads a QuickTime text sample description into a
 * TextDesc. Bytes below 0x80 are copied as they are, and higher bytes go through a 128-entry table
 * to a UTF-16 unit that is then appended as UTF-8. TextDesc::parse reads big-endian fields at
 * fixed offsets and decodes the trailing name with the same conversion.
 */
#include "zq/media/captions/text_desc.hpp"

#include <cstring>

#include "zq/media/qt/bytes.hpp"
#include "zq/text/text.hpp"

namespace zq::media::captions {

namespace {

// Mac OS Roman, bytes 0x80-0xFF, as Apple publishes it (0xDB is the euro
// sign since Mac OS 8.5; 0xF0 the Apple logo in the private use area).
constexpr char16_t mac_roman_high[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7,
    0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5,
    0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9,
    0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248,
    0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7,
    0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD,
    0x02DB, 0x02C7,
};

}  // namespace

std::string mac_roman_to_utf8(std::string_view bytes) {
    std::string out;
    // This is only a lower bound, because a byte of 0x80 or above becomes two or three UTF-8
    // bytes.
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80)
            out.push_back(char(c));
        else
            append_utf8(out, mac_roman_high[c - 0x80]);
    }
    return out;
}

// The span overload views the same bytes as characters and forwards to the string_view form.
std::string mac_roman_to_utf8(std::span<const std::uint8_t> bytes) {
    return mac_roman_to_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<TextDesc> TextDesc::parse(std::span<const std::uint8_t> d) {
    using qt::be16;
    using qt::be32;
    // The 58 bytes cover every fixed field, up to the foreground colour at offsets 52-57. The four
    // bytes at offset 4 must spell "text".
    if (d.size() < 58 || std::memcmp(d.data() + 4, "text", 4) != 0) return std::nullopt;
    TextDesc t;
    t.display_flags = be32(d, 16);
    t.justification = std::int32_t(be32(d, 20));
    // Colour components are two bytes apart, and only the first byte of each pair is kept.
    t.background = {d[24], d[26], d[28]};
    for (int i = 0; i < 4; ++i) t.default_box[i] = std::int16_t(be16(d, 30 + 2 * i));
    t.reserved = {be16(d, 42), be16(d, 44)};
    t.font_number = be16(d, 46);
    t.font_face = d[48];
    t.font_size = be16(d, 50);
    t.foreground = {d[52], d[54], d[56]};
    // A description of exactly 58 bytes has no room for the name's length.
    if (d.size() > 58 && d[58] <= d.size() - 59) t.name = mac_roman_to_utf8(d.subspan(59, d[58]));
    // The name stays default when the length byte claims more than is left. For example, a size of
    // 60 with d[58] = 1 reads the name from d[59], but d[58] = 2 leaves the name unset.
    return t;
}

}  // namespace zq::media::captions
