// Save names and the default saves folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zq/save/save.hpp"
#include "support/env.hpp"

namespace {

using zq::save::is_slot_file;
using zq::save::sanitize;

// Each case gives a name and whether is_slot_file accepts it. Read together, the cases accept only
// uppercase ASCII names of at most 21 characters, made of letters, digits, spaces and the marks
// "(),-", with no space at either end, followed by a lowercase ".x". They also accept the exact
// name "slots.txt".
TEST(Save, SlotFileNames) {
    struct Case {
        const char* name;
        bool slot;
    };
    const Case cases[] = {
        {"SAVE 1.x", true},
        {"save 1.x", false},
        {".x", false},
        {"slots.txt", true},
        {"SLOTS.TXT", false},
        {"ABCDEFGHIJKLMNOPQRSTU.x", true},   // 21 characters
        {"ABCDEFGHIJKLMNOPQRSTUV.x", false}, // 22
        {" SAVE.x", false},
        {"SAVE .x", false},
        {"MY_SAVE.x", false},
        {"(A),B-C 9.x", true},
        {"A.X", false},
        {"A.x.x", false},
        {"A/B.x", false},
        {"..x", false},
        {"", false},
        {"\xc3\x89T\xc3\x89.x", false},
    };
    // The name goes into the failure message, so a failing case shows which input broke.
    for (const auto& k : cases) EXPECT_EQ(is_slot_file(k.name), k.slot) << k.name;
}

// The expected outputs show the order sanitize works in: it uppercases, drops characters outside
// the slot alphabet, cuts to 21 characters, and only then trims spaces.
TEST(Save, Sanitize) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  new game!  ", "NEW GAME"},
        {"\xc3\xa9\xc3\xa0\xc3\xbc", ""},
        {"a_b.c", "ABC"},
        {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTU"},
        // The cut comes before the trim: 20 letters, a space, then more.
        {"abcdefghijklmnopqrst xyz", "ABCDEFGHIJKLMNOPQRST"},
        {"(1), -2", "(1), -2"},
        {"\ttab", "TAB"},
    };
    for (const auto& k : cases) EXPECT_EQ(sanitize(k.in), k.out) << k.in;
}

// The cases rank the sources: ZQ_SAVES always wins. Elsewhere than Apple, XDG_DATA_HOME is used
// only when it is absolute, otherwise HOME/.local/share is used. With no usable variable, the
// relative "saves" is returned.
TEST(Save, DefaultDirFollowsTheEnvironment) {
    struct Case {
        const char* saves;
        const char* home;
        const char* xdg;
        const char* dir;
    };
    const Case cases[] = {
        {"/s", "/h", "/x", "/s"},
#if defined(__APPLE__)
        {nullptr, "/h", "/x", "/h/Library/Application Support/zq-port/saves"},
        {nullptr, nullptr, "/x", "saves"},
#else
        {nullptr, "/h", "/x", "/x/zq/saves"},
        {nullptr, "/h", nullptr, "/h/.local/share/zq/saves"},
        {nullptr, "/h", "relative", "/h/.local/share/zq/saves"},
        {nullptr, nullptr, "/x", "/x/zq/saves"},
#endif
        {nullptr, nullptr, nullptr, "saves"},
    };
    // The process's own settings come back after each case.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    // An optional separates an unset variable from one set to an empty string, so the check at the
    // end compares exactly.
    std::vector<Saved> saved;
    for (const char* name : {"ZQ_SAVES", "HOME", "XDG_DATA_HOME"}) {
        const char* v = std::getenv(name);
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    for (const auto& k : cases) {
        zq::test::ScopedEnv saves("ZQ_SAVES", k.saves), home("HOME", k.home), xdg("XDG_DATA_HOME", k.xdg);
        EXPECT_EQ(zq::save::default_dir(), k.dir);
    }
    // Confirms that every ScopedEnv restored or removed its variable on leaving the loop body.
    for (const auto& s : saved) {
        const char* v = std::getenv(s.name);
        EXPECT_EQ(v ? std::optional<std::string>(v) : std::nullopt, s.value) << s.name;
    }
}

}  // namespace
