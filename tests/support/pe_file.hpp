#pragma once
// Executables for tests: PE32 files with chosen header fields, and files
// that reach a chosen 64-bit FNV-1a hash, so the known builds of the game's
// executable can be told apart without the game's own files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::test {

// A PE32 file of size bytes (at least 512): an "MZ" stub whose offset at 60
// points to the PE signature at 0x80, timestamp in the header, one section
// header, zeros after it (but for text, written at 0x400 when given). With
// fnv given, its last 13 bytes are chosen so that the FNV-1a hash of the
// whole file is fnv.
std::string pe_file(std::uint64_t size, std::uint32_t timestamp, std::optional<std::uint64_t> fnv = std::nullopt,
                    std::string_view text = {});

// 13 bytes that take an FNV-1a state from h0 to target, or none (rare; a
// caller changes an earlier byte and asks again).
std::optional<std::string> fnv_tail(std::uint64_t h0, std::uint64_t target);

}  // namespace zq::test
