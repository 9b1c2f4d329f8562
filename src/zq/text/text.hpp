#pragma once
// Text conversions shared by the readers: host names, disc and archive names.

#include <string>
#include <string_view>

namespace zq {

// UTF-8 text with every invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Whether bytes are well-formed UTF-8: no overlong forms, surrogates or
// values past U+10FFFF.
bool valid_utf8(std::string_view bytes);
// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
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
