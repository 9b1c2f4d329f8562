// Telling the game executable's builds apart: PE header checks and the three
// known builds made as small PE files whose size, time stamp and hash match
// each build.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "support/pe_file.hpp"
#include "support/tmpdir.hpp"
#include "zq/exetables/exetables.hpp"
#include "zq/hash/fnv.hpp"

using namespace zq;
using namespace zq::test;

namespace {

// Views the string's characters as unsigned bytes without copying, so the span is only usable
// while the string lives and is not resized; each test rebuilds it after changing the string.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes v little-endian into the four bytes starting at `at`, lowest byte first; for example,
// 0x12345678 becomes 78 56 34 12. The caller must leave room for all four bytes, because
// std::string indexing does not grow the string.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// One known build, with the file size, PE time stamp and 64-bit FNV hash that pe_file builds into
// a synthetic image, and the build that identify must report for such an image.
struct BuildCase {
    exetables::Build build;
    std::uint64_t size;
    std::uint32_t timestamp;
    std::uint64_t fnv;
};
constexpr BuildCase builds[] = {
    {exetables::Build::ru_100, 3360768, 0x356109e8, 0xed9a5dbb96ba0e25},
    {exetables::Build::en_dvd, 3379200, 0x378cfe55, 0x7752e441ea656257},
    {exetables::Build::de_100_19, 3376128, 0x35ca20b3, 0x9b3cc4dea05848c8},
};

}  // namespace

// For each build, the synthetic file is first checked against its target hash, so a failure here
// points at the fixture builder rather than at identify. Flipping one byte then keeps the size and
// the time stamp but changes the hash, and the rejection message must carry the new hash.
TEST(Exetables, TheThreeBuilds) {
    for (const auto& b : builds) {
        std::string exe = pe_file(b.size, b.timestamp, b.fnv);
        ASSERT_EQ(hash::fnv64(bytes(exe)), b.fnv);
        auto id = exetables::identify(bytes(exe));
        ASSERT_TRUE(id) << id.error().text();
        EXPECT_EQ(*id, b.build);

        // One changed byte: the same size and time stamp, another hash.
        exe[1000] ^= 1;
        // The message prints the size in decimal and the time stamp and hash in hex with a 0x
        // prefix ({:#x}), as the format string below expects.
        id = exetables::identify(bytes(exe));
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error().text(),
                  fmt::format("unknown build (size {}, PE timestamp {:#x}, fnv {:#x}); only RU 1.00, the EN DVD "
                              "Edition and the German 1.00.19 are mapped",
                              b.size, b.timestamp, hash::fnv64(bytes(exe))));
    }
    // A build's hash with another build's time stamp is no build.
    std::string mixed = pe_file(builds[1].size, builds[0].timestamp, builds[1].fnv);
    // The file has the second build's size and hash target but the first build's time stamp, so a
    // match on the hash alone is not enough.
    EXPECT_FALSE(exetables::identify(bytes(mixed)));
}

TEST(Exetables, UnknownBuildMessage) {
    std::string exe = pe_file(4096, 0x12345678);
    auto id = exetables::identify(bytes(exe));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(),
              fmt::format("unknown build (size 4096, PE timestamp 0x12345678, fnv {:#x}); only RU 1.00, the EN DVD "
                          "Edition and the German 1.00.19 are mapped",
                          hash::fnv64(bytes(exe))));
}

// pe_file lays out a fixed image: image base 0x400000 and one section with virtual size and
// address 0x1000 and raw size and offset 0x200, whatever size and time stamp are asked for.
TEST(Exetables, HeaderFields) {
    std::string exe = pe_file(4096, 0x378cfe55);
    auto pe = exetables::parse_pe(bytes(exe));
    ASSERT_TRUE(pe) << pe.error().text();
    EXPECT_EQ(pe->timestamp, 0x378cfe55u);
    EXPECT_EQ(pe->image_base, 0x400000u);
    ASSERT_EQ(pe->sections.size(), 1u);
    EXPECT_EQ(pe->sections[0].virtual_size, 0x1000u);
    EXPECT_EQ(pe->sections[0].virtual_address, 0x1000u);
    EXPECT_EQ(pe->sections[0].raw_size, 0x200u);
    EXPECT_EQ(pe->sections[0].raw_offset, 0x200u);
}

// Every damaged copy must fail in identify with the same generic header error, before any build
// matching, whatever the damage.
TEST(Exetables, NotAPe32Image) {
    const std::string good = pe_file(1024, 1);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    // 63 bytes cut the DOS header's 4-byte PE header offset at bytes 60..63 by one byte.
    cases.push_back({"63 bytes", good.substr(0, 63)});
    cases.push_back({"empty", ""});
    {
        std::string s = good;
        // The PE signature sits at 0x80 in pe_file's output, so byte 0x81 is its second letter.
        s[0x81] = 'X';
        cases.push_back({"no PE signature", s});
    }
    {
        std::string s = good;
        // 1024 - 55 = 969; the image base field lies 52..56 bytes past the PE signature (4
        // signature bytes, 20 COFF bytes, 28 into the optional header), so it would span
        // 1021..1025.
        put32(s, 60, 1024 - 55);  // image base would end one byte past the file
        cases.push_back({"offset: image base past the end", s});
    }
    {
        std::string s = good;
        // 0xfffffff0 plus the 56 header bytes is 0x100000028, so the bounds check has to hold that
        // sum without truncating it to 32 bits.
        put32(s, 60, 0xfffffff0);  // would wrap in 32 bits
        cases.push_back({"offset near 2^32", s});
    }
    {
        std::string s = good;
        put32(s, 60, 0xffffffff);
        cases.push_back({"offset 2^32 - 1", s});
    }
    {
        std::string s = good;
        // Byte 0x80 + 6 is the low byte of the COFF section count, after the 4-byte signature and
        // the 2-byte machine field; 255 section headers of 40 bytes cannot fit in 1024 bytes.
        s[0x80 + 6] = static_cast<char>(0xff);  // 255 sections
        cases.push_back({"sections past the end", s});
    }
    {
        std::string s = good;
        // Bytes 0x80 + 20 and 21 hold the optional header size, after the signature and the first
        // 16 COFF bytes.
        s[0x80 + 20] = static_cast<char>(0xff);
        s[0x80 + 21] = static_cast<char>(0xff);  // optional header of 65535 bytes
        cases.push_back({"optional header past the end", s});
    }
    {
        // A section table that ends exactly at the end of the file is fine.
        std::string s = good.substr(0, 0x80 + 24 + 0xe0 + 40);
        // 0x80 + 24 + 0xe0 + 40 = 416 bytes: the signature and COFF header, the 224-byte PE32
        // optional header, and one 40-byte section header.
        ASSERT_TRUE(exetables::parse_pe(bytes(s)));
        s.pop_back();
        cases.push_back({"section header one byte short", s});
    }
    for (const auto& c : cases) {
        auto id = exetables::identify(bytes(c.bytes));
        ASSERT_FALSE(id) << c.what;
        EXPECT_EQ(id.error().text(), "not a PE32 image") << c.what;
    }
}

// A real linker's PE32 file, read against objdump's view of it.
TEST(Exetables, RealLinkerOutputAgainstObjdump) {
    const std::string file = std::string(ZQ_FIXTURES) + "/pe/lld-i386.exe";
    std::string exe = read_file(file);
    auto pe = exetables::parse_pe(bytes(exe));
    ASSERT_TRUE(pe) << pe.error().text();
    std::string out;
    // Needs objdump on the PATH; run must report exit status 0, and its output is captured in
    // `out`.
    ASSERT_EQ(run("objdump -h -p " + sh_quote(file), &out), 0);
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> sections;
    std::uint64_t image_base = 0;
    // The last whitespace-separated word of the ImageBase line is read as hex. A line is taken as
    // a section row when it has at least six words and its first word starts with a digit, which
    // skips the "Idx Name ..." heading; size, VMA and file offset are kept as objdump prints them.
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string idx, name, size, vma, lma, off;
        if (line.starts_with("ImageBase")) image_base = std::stoull(line.substr(line.find_last_of(" \t") + 1), nullptr, 16);
        // The cast to unsigned char keeps isdigit defined for bytes above 0x7f.
        if (words >> idx >> name >> size >> vma >> lma >> off && std::isdigit(static_cast<unsigned char>(idx[0])))
            sections.push_back(fmt::format("{} {} {}", size, vma, off));
    }
    EXPECT_EQ(pe->image_base, image_base);
    // Fields are formatted as 8 lowercase hex digits to match objdump's columns; objdump shows the
    // VMA as an absolute address, so the image base is added to each section's virtual address.
    std::vector<std::string> ours;
    for (const auto& s : pe->sections)
        ours.push_back(fmt::format("{:08x} {:08x} {:08x}", s.virtual_size, pe->image_base + s.virtual_address,
                                   s.raw_offset));
    EXPECT_EQ(ours, sections);
    EXPECT_EQ(ours.size(), 4u);
    auto id = exetables::identify(bytes(exe));
    ASSERT_FALSE(id);
    // Only the prefix is checked, since the fixture's time stamp and hash are not fixed here; 3072
    // is the fixture's file size.
    EXPECT_TRUE(id.error().text().starts_with("unknown build (size 3072, PE timestamp ")) << id.error().text();
}
