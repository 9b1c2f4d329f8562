#pragma once
// SHA-256 of a byte string as 64 lower-case hexadecimal digits, for checking
// decoded outputs against the reference vectors' manifest.

#include <cstdint>
#include <span>
#include <string>

namespace zq::test {

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace zq::test
