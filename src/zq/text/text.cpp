/*
 * Converts bytes to and from UTF-8 and tests text byte by byte. decode_utf8 is the one strict
 * decoder: valid_utf8, utf8_lossy and unicode_lower walk text with it and advance by its size, and
 * append_utf8 is the encoder that latin1_to_utf8 builds on. The white-space helpers match
 * multi-byte forms on the raw bytes, so invalid UTF-8 never stops them.
 */
#include "zq/text/text.hpp"

namespace zq {

void append_utf8(std::string& out, char32_t cp) {
    // Without this, a lone surrogate would encode as ED A0 80, which decode_utf8 rejects.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
    constexpr Utf8Char bad{0xFFFD, 1, false};
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1, true};
    // The first byte gives the length and the range the second byte must lie
    // in; the narrowed ranges exclude overlong forms, surrogates and values
    // past U+10FFFF.
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, the overlong leads C0 and C1, and F5 and above begin nothing, so one
        // byte is taken.
        return bad;
    }
    for (std::size_t k = 1; k < len; ++k) {
        // Only the bytes checked so far are taken. For E2 41 the size is 1, so 'A' is read next on
        // its own, and E2 82 at the end gives size 2.
        if (i + k >= s.size()) return {0xFFFD, k, false};
        auto b = static_cast<unsigned char>(s[i + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {0xFFFD, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len, true};
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Utf8Char ch = decode_utf8(s, i);
        if (!ch.valid) return false;
        i += ch.size;
    }
    return true;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        Utf8Char ch = decode_utf8(s, i);
        // size is at least 1, so the loop always advances and each invalid stretch gives one
        // U+FFFD.
        if (ch.valid)
            out.append(s.substr(i, ch.size));
        else
            out += "\xEF\xBF\xBD";
        i += ch.size;
    }
    return out;
}

std::string display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

std::vector<std::string> split_list(std::string_view text, char sep) {
    std::vector<std::string> out;
    // For "/a::/b:" at ':', i runs 0, 3, 4, 7, 8. At i=3 and i=7, j equals i, so those empty
    // pieces are skipped.
    for (std::size_t i = 0; i <= text.size();) {
        std::size_t j = std::min(text.find(sep, i), text.size());
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Past the end b gives 0, which no test below matches, so a sequence cut off by the end is not
    // white space.
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = b(0);
    // U+0009..U+000D and U+0020.
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // U+0085, U+00A0.
    if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    // U+1680.
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
    // U+2000..U+200A, U+2028, U+2029, U+202F.
    if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf) && b(2) >= 0x80)
        return 3;
    // U+205F.
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
    // U+3000.
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

std::size_t white_space_before(std::string_view s) {
    // Tries 1, 2, then 3 bytes back. For text ending in C2 A0, the lone A0 fails and n=2 matches.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (white_space_at(s, s.size() - n) == n) return n;
    return 0;
}

// The result views the caller's text, which must outlive it.
std::string_view trim_white_space(std::string_view s) {
    while (std::size_t n = white_space_at(s, 0)) s.remove_prefix(n);
    while (std::size_t n = white_space_before(s)) s.remove_suffix(n);
    return s;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each Latin-1 byte is the code point of its own value, so 0xE9 becomes C3 A9.
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace zq
