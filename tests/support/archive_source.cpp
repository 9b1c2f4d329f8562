#include "support/archive_source.hpp"

#include <algorithm>
#include <cstring>

#include "support/ppmd_vectors.hpp"

namespace zq::test {
namespace {

std::string fixture(const std::string& name) {
    auto b = ppmd_file(name);
    return {b.begin(), b.end()};
}

}  // namespace

Result<std::size_t> MemSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    ++reads;
    // A read at hold_at is counted in held and then waits on the gate, so a test can hold one read
    // open while others proceed.
    if (offset == hold_at) {
        ++held;
        gate.wait();
    }
    // The test uses the end of the request, so a read that starts before fail_from but reaches it
    // also fails.
    if (offset + buffer.size() > fail_from) return fail(ErrorKind::other, "disc read error");
    // A read past the end returns 0 bytes rather than an error.
    if (offset >= data_.size()) return std::size_t{0};
    // Near the end only the remaining bytes are copied, giving a short read.
    std::size_t n = std::min<std::uint64_t>(buffer.size(), data_.size() - offset);
    if (n > 0) std::memcpy(buffer.data(), data_.data() + offset, n);
    return n;
}

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    // The uint32_t state wraps modulo 2^32, and each byte is its top 8 bits. For seed 0 the state
    // becomes 1013904223, giving a first byte of 60.
    for (char& c : s) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    return s;
}

std::vector<SetupItem> mixed_items() {
    // Covers an empty stored item, a 70,001-byte stored item and two packed fixture streams
    // between stored ones.
    return {
        stored_item("MININST\\Karnex.hdb", pattern(3000, 1)),
        packed_item("MININST\\License.txt", fixture("s01_single.stream"), 237320),
        stored_item("Empty.dat", ""),
        stored_item("MEDINST\\Data\\Big.bin", pattern(70'001, 2)),
        packed_item("Mixed.bin", fixture("s05_stored_mix.stream"), 125000),
        stored_item("Tail.dat", "tail"),
    };
}

std::string expected_content(const SetupItem& item) {
    // An item with no stream is stored, so its bytes are its data.
    if (item.stream.empty()) return item.data;
    if (item.name == "MININST\\License.txt") return fixture("out_licenses.bin");
    // Any other packed item is taken to be Mixed.bin, which holds only for the two packed items in
    // mixed_items.
    return fixture("out_s05_stored_mix.bin");
}

}  // namespace zq::test
