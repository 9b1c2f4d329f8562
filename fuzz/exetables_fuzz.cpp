// Identifies the input as the game's executable: every input ends in a
// build or one of the two messages, and a parsed header's section table lies
// inside the input.
#include <cstdint>
#include <span>

#include "zq/exetables/exetables.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    auto pe = zq::exetables::parse_pe(bytes);
    if (pe && pe->sections.size() * 40 > size) __builtin_trap();
    auto id = zq::exetables::identify(bytes);
    if (!id && id.error().text().empty()) __builtin_trap();
    if (pe.has_value() == (!id && id.error().text() == "not a PE32 image")) __builtin_trap();
    return 0;
}
