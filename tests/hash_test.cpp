// FNV-1a 64, the hash that names the game's executables and ties a PCM
// cache entry to its movie: known values, whole and fed in pieces.

#include <gtest/gtest.h>

#include <string_view>

#include "zq/hash/fnv.hpp"

using zq::hash::Fnv64;
using zq::hash::fnv64;

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(Fnv64, KnownValuesWholeAndInPieces) {
    EXPECT_EQ(fnv64(bytes("")), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv64(bytes("a")), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv64(bytes("abc")), 0xe71fa2190541574bull);
    EXPECT_EQ(fnv64(bytes("foobar")), 0x85944171f73967e8ull);
    Fnv64 h;
    h.update(bytes("foo"));
    h.update(bytes("bar"));
    EXPECT_EQ(h.value(), 0x85944171f73967e8ull);
}
