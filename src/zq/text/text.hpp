#pragma once
// Text conversions shared by the readers: host names, disc and archive names.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

// One UTF-8 sequence read from a text.
struct Utf8Char {
    // The code point; U+FFFD when the sequence is not UTF-8.
    char32_t cp;
    // Bytes taken: the whole sequence, or for an invalid one its longest
    // prefix that could still have begun a sequence (at least one byte), so
    // that each invalid stretch becomes one U+FFFD as Unicode recommends.
    std::size_t size;
    bool valid;
};
// Reads the sequence starting at text[at] (at < text.size()). Overlong
// forms, surrogates and values past U+10FFFF are not UTF-8.
Utf8Char decode_utf8(std::string_view text, std::size_t at);
// Whether the whole text is UTF-8.
bool valid_utf8(std::string_view text);
// UTF-8 text with every invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A host path as messages show it: its bytes as UTF-8, invalid sequences
// replaced.
std::string display(const std::filesystem::path& p);
// The pieces of text between the separators, empty pieces left out ("/a::/b:"
// split at ':' is "/a" and "/b").
std::vector<std::string> split_list(std::string_view text, char sep);
// Length of the Unicode white-space character (the White_Space property of
// the character database) that starts at text[at], or 0 (also past the end).
std::size_t white_space_at(std::string_view text, std::size_t at);
// Length of the white-space character that ends the text, or 0.
std::size_t white_space_before(std::string_view text);
// The text without Unicode white space at either end; invalid UTF-8 is kept.
std::string_view trim_white_space(std::string_view text);
// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// Mac OS Roman bytes (the texts of the movie files) as UTF-8: below 0x80
// ASCII, above it Apple's published table (0xDB the euro sign, 0xF0 the
// Apple logo U+F8FF).
std::string mac_roman_to_utf8(std::string_view bytes);
std::string mac_roman_to_utf8(std::span<const std::uint8_t> bytes);
// ASCII letters lower-cased; every other byte kept.
std::string ascii_lower(std::string_view s);
// ASCII-case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);
// The full Unicode lower-case form (U+0130 becomes "i\u0307"); invalid
// sequences are replaced by U+FFFD first. Names on discs, in archives and on
// the host are matched through it.
std::string unicode_lower(std::string_view text);
// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace zq
