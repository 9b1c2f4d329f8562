/*
 * Tells which known build of the game executable a byte buffer holds. parse_pe reads the PE32
 * header fields and section headers, checking every read against the buffer length. identify uses
 * that header's time stamp, matches file size and time stamp against a fixed table, and confirms a
 * match with a whole-file hash.
 */
#include "zq/exetables/exetables.hpp"

#include "zq/bytes/le.hpp"
#include "zq/hash/fnv.hpp"

#include <optional>

#include <fmt/format.h>

namespace zq::exetables {
namespace {

// One recognised build: its exact file size in bytes, PE time stamp and fnv64 hash of the whole
// file.
struct Known {
    Build build;
    std::uint64_t size;
    std::uint32_t timestamp;
    std::uint64_t fnv;
};
constexpr Known known[] = {
    {Build::ru_100, 3360768, 0x356109e8, 0xed9a5dbb96ba0e25},
    {Build::en_dvd, 3379200, 0x378cfe55, 0x7752e441ea656257},
    {Build::de_100_19, 3376128, 0x35ca20b3, 0x9b3cc4dea05848c8},
};

std::unexpected<Error> not_pe() { return fail(ErrorKind::invalid_data, "not a PE32 image"); }

}  // namespace

std::string_view name(Build build) {
    switch (build) {
    case Build::ru_100: return "RU 1.00";
    case Build::en_dvd: return "the EN DVD Edition";
    case Build::de_100_19: return "the German 1.00.19";
    }
    return "";
}

Result<Pe> parse_pe(std::span<const std::uint8_t> bytes) {
    // Offsets are 64-bit so that a header offset near 2^32 cannot wrap past
    // the length checks.
    const std::uint64_t len = bytes.size();
    if (len < 64) return not_pe();
    const std::uint64_t e = le::u32(bytes, 60);
    // The last header field read is the 32-bit image base at e + 52, so e + 56 bytes must exist.
    if (e + 56 > len) return not_pe();
    if (bytes[e] != 'P' || bytes[e + 1] != 'E' || bytes[e + 2] != 0 || bytes[e + 3] != 0) return not_pe();
    Pe pe;
    const std::uint64_t count = le::u16(bytes, e + 6);
    pe.timestamp = le::u32(bytes, e + 8);
    const std::uint64_t table = e + 24 + le::u16(bytes, e + 20);
    pe.image_base = le::u32(bytes, e + 52);
    // The 16-bit count keeps count * 40 small, and 64-bit sums cannot wrap, so every section
    // header fits.
    if (table + count * 40 > len) return not_pe();
    pe.sections.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t h = table + i * 40;
        pe.sections.push_back(
            {le::u32(bytes, h + 8), le::u32(bytes, h + 12), le::u32(bytes, h + 16), le::u32(bytes, h + 20)});
    }
    return pe;
}

Result<Build> identify(std::span<const std::uint8_t> bytes) {
    auto pe = parse_pe(bytes);
    if (!pe) return fail(pe.error());
    // The hash runs over the whole file (about 3.3 MB), so only once size and
    // time stamp already name a build, or for the message.
    std::optional<std::uint64_t> hash;
    for (const Known& k : known) {
        // Size and time stamp must both match before the costly hash is computed for this entry.
        if (k.size != bytes.size() || k.timestamp != pe->timestamp) continue;
        hash = hash::fnv64(bytes);
        if (*hash == k.fnv) return k.build;
    }
    // The message reuses a hash already computed, or computes one so an unknown file can still be
    // reported.
    return fail(ErrorKind::invalid_data,
                fmt::format("unknown build (size {}, PE timestamp {:#x}, fnv {:#x}); only RU 1.00, the EN DVD Edition "
                            "and the German 1.00.19 are mapped",
                            bytes.size(), pe->timestamp, hash ? *hash : hash::fnv64(bytes)));
}

}  // namespace zq::exetables
