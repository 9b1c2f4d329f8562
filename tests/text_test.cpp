#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zq/text/text.hpp"

using namespace zq;

namespace {

struct Utf8Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
};

const Utf8Case utf8_cases[] = {
    {"", true, ""},
    {"plain", true, "plain"},
    {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
    {"\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"\xF0\x9F\x8E\xAC", true, "\xF0\x9F\x8E\xAC"},
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},                    // U+10FFFF
    {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong NUL: two bad bytes
    {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong, three bad bytes
    {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // surrogate U+D800
    {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
    {"\xF5\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"a\x80z", false, "a\xEF\xBF\xBDz"},                                 // lone continuation byte
    {"\xE2\x82", false, "\xEF\xBF\xBD"},                                 // cut sequence: one U+FFFD
    {"\xE2\x82z", false, "\xEF\xBF\xBDz"},
    {"\xF0\x9F\x8Ez\xC3", false, "\xEF\xBF\xBDz\xEF\xBF\xBD"},
    {"\xFF", false, "\xEF\xBF\xBD"},
};

std::string utf8_of(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

}  // namespace

TEST(Utf8, ValidityAndReplacement) {
    for (const auto& c : utf8_cases) {
        EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
}

// Every scalar value encodes and decodes back as one sequence; surrogates
// encode as U+FFFD.
TEST(Utf8, EveryCodePointRoundTrips) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const std::string s = utf8_of(cp);
        const Utf8Char ch = decode_utf8(s, 0);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        ASSERT_TRUE(ch.valid) << std::hex << cp;
        ASSERT_EQ(std::uint32_t(ch.cp), surrogate ? 0xFFFDu : cp) << std::hex << cp;
        ASSERT_EQ(ch.size, s.size()) << std::hex << cp;
        ASSERT_TRUE(valid_utf8(s));
    }
    EXPECT_EQ(utf8_of(0x110000), "\xEF\xBF\xBD");
}

// The lower-case table against the Unicode Character Database that
// scripts/unicode-lower-table.sh generates it from: every code point with a
// simple lower-case mapping maps to it, every other one stays as it is.
TEST(UnicodeLower, MatchesTheCharacterDatabase) {
    std::ifstream in("/usr/share/unicode/UnicodeData.txt");
    ASSERT_TRUE(in) << "UnicodeData.txt missing: scripts/deps.sh test installs unicode-data";
    std::string line;
    std::size_t mapped = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string part; std::getline(ss, part, ';');) f.push_back(part);
        ASSERT_GE(f.size(), 14u) << line;
        const auto cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
        if (cp == 0x0130) continue;
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const char32_t lower = f[13].empty() ? cp : static_cast<char32_t>(std::stoul(f[13], nullptr, 16));
        mapped += lower != cp;
        ASSERT_EQ(unicode_lower(utf8_of(cp)), utf8_of(lower)) << line;
    }
    EXPECT_GT(mapped, 1000u);
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");
    EXPECT_EQ(unicode_lower("A\xC3\x89\xFF\xCE\xA3"), "a\xC3\xA9\xEF\xBF\xBD\xCF\x83");
}

// The white-space test against the character database's White_Space
// property: every code point, alone and at the end of a text.
TEST(WhiteSpace, MatchesTheCharacterDatabase) {
    std::ifstream in("/usr/share/unicode/PropList.txt");
    ASSERT_TRUE(in) << "PropList.txt missing: scripts/deps.sh test installs unicode-data";
    std::vector<bool> white(0x110000);
    std::string line;
    std::size_t listed = 0;
    while (std::getline(in, line)) {
        std::size_t semi = line.find(';');
        if (semi == std::string::npos || line.find("; White_Space ") != semi) continue;
        const std::string range = line.substr(0, line.find(' '));
        const std::size_t dots = range.find("..");
        const auto first = std::stoul(range.substr(0, dots), nullptr, 16);
        const auto last = dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
        for (auto cp = first; cp <= last; ++cp, ++listed) white[cp] = true;
    }
    EXPECT_EQ(listed, 25u);
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string s = utf8_of(cp);
        const std::size_t want = white[cp] ? s.size() : 0;
        ASSERT_EQ(white_space_at(s, 0), want) << std::hex << cp;
        ASSERT_EQ(white_space_at("a" + s + "b", 1), want) << std::hex << cp;
        ASSERT_EQ(white_space_before("a" + s), want) << std::hex << cp;
    }
}

TEST(WhiteSpace, Trim) {
    struct Case {
        std::string_view text, trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\xc2\xa0pad_speed = 150\xe3\x80\x80", "pad_speed = 150"},
        {"a b", "a b"},
        {"\xe2\x80\x8a x \xe2\x80\xa9", "x"},
        {" \xe2\x80\x8b ", "\xe2\x80\x8b"},  // U+200B ZERO WIDTH SPACE is not white space
        {" \xff ", "\xff"},                  // invalid UTF-8 is kept
        {"\xe2\x80", "\xe2\x80"},            // a cut sequence is no white space
        {"x\xa0", "x\xa0"},                  // nor a lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}
