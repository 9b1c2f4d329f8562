/*
 * Tests the installer archive reader, starting from its pieces: decode_stream on reference and
 * hand-made compressed streams, and parse_list on file list records. Setup::open is then checked
 * on whole setup programs built in memory by the test helpers: it must find the archive past decoy
 * signatures and sort its failures into wrong-format and damaged. Entries are read whole, at
 * offsets, through any rotation of the data area, by several threads at once, and from a host file
 * and a disc image. MemSource stands under most tests: its read counter, failure point and
 * resizable bytes let a test watch source reads or break them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "support/archive_source.hpp"
#include "support/gentee_archive.hpp"
#include "support/ppmd_sha256.hpp"
#include "support/ppmd_vectors.hpp"
#include "support/game_discs.hpp"
#include "support/tmpdir.hpp"
#include "zq/gentee/gentee.hpp"
#include "zq/iso/iso.hpp"

using namespace zq;
using test::ByteVec;
using test::SetupItem;
using test::MemSource;
using test::expected_content;
using test::mixed_items;
using test::pattern;
namespace fs = std::filesystem;

namespace {

std::string str(const ByteVec& b) { return {b.begin(), b.end()}; }
ByteVec bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Wraps the program bytes in a MemSource and opens the archive from it.
Result<std::shared_ptr<gentee::Setup>> open_mem(const std::string& program) {
    return gentee::Setup::open(std::make_shared<MemSource>(program));
}

// Throws on failure, so that a fixture that fails to open fails the test with the archive's
// message.
std::shared_ptr<gentee::Setup> must_open(const std::string& program) {
    auto s = open_mem(program);
    if (!s) throw std::runtime_error(s.error().message);
    return *s;
}

}  // namespace

// --- streams ------------------------------------------------------------

TEST(GenteeStream, ReferenceStreamsDecodeExactly) {
    // Only vectors of kind "stream" are used, and exactly 9 are expected, so losing a vector from
    // the table would be noticed. The full bytes are compared only when the vector names an
    // expected file rather than "-".
    int n = 0;
    for (const auto& v : test::ppmd_vectors()) {
        if (v.kind != "stream") continue;
        ++n;
        SCOPED_TRACE(v.file + ": " + v.description);
        auto out = gentee::decode_stream(test::ppmd_file(v.file), v.cap);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_EQ(out->bytes.size(), v.expected_len);
        EXPECT_EQ(test::sha256_hex(out->bytes), v.sha256);
        EXPECT_EQ(out->consumed, v.consumed);
        if (v.expected_file != "-") {
            EXPECT_EQ(out->bytes, test::ppmd_file(v.expected_file));
        }
    }
    EXPECT_EQ(n, 9);
}

TEST(GenteeStream, BadStreamsGiveTheirMessages) {
    int n = 0;
    // Each error vector's description is the exact message decode_stream must give.
    for (const auto& v : test::ppmd_vectors()) {
        if (v.kind != "stream-error") continue;
        ++n;
        SCOPED_TRACE(v.file);
        auto out = gentee::decode_stream(test::ppmd_file(v.file), v.cap);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, v.description);
        EXPECT_EQ(out.error().kind, ErrorKind::invalid_data);
    }
    EXPECT_EQ(n, 5);
}

TEST(GenteeStream, HandMadeCases) {
    struct Case {
        const char* what;
        std::string stream;
        std::size_t wanted;
        const char* result;  // decoded bytes, or the error message
        std::size_t consumed;
        bool ok;
    };
    // A stored block of 2 bytes: head 0x80000002, little-endian.
    const std::string stored2 = std::string("\x02\x00\x00\x80", 4);
    // The consumed counts trace the layout: 5 header bytes plus two 6-byte stored blocks make 17.
    // When wanted is 1, only "a" is returned, but the whole first block is consumed (5 + 6 = 11).
    // An open count stops at the 4-byte zero head: 4 + 6 + 4 = 14, leaving "junk" unread. When
    // wanted is 0, only the 4 header bytes are consumed.
    const Case cases[] = {
        {"limited count of two stored blocks", std::string("\x01\x02\x01\x04\x02", 5) + stored2 + "ab" + stored2 + "cd",
         100, "abcd", 17, true},
        {"wanted reached after the first block", std::string("\x01\x02\x01\x04\x02", 5) + stored2 + "ab" + stored2 + "cd",
         1, "a", 11, true},
        {"open count ends at a zero head", std::string("\x01\x02\x01\x00", 4) + stored2 + "ab" + std::string(4, '\0') + "junk",
         100, "ab", 14, true},
        {"count of three, two blocks there", std::string("\x01\x02\x01\x04\x03", 5) + stored2 + "ab" + stored2 + "cd",
         100, "installer stream: cut short", 0, false},
        {"open count without an end", std::string("\x01\x02\x01\x00", 4) + stored2 + "ab", 100,
         "installer stream: cut short", 0, false},
        {"payload past the end", std::string("\x01\x02\x01\x02", 4) + stored2 + "a", 100, "installer stream: cut short",
         0, false},
        {"memory 0", std::string("\x00\x06\x01\x02", 4), 100, "installer stream: unknown parameters [00, 06, 01, 02]", 0,
         false},
        {"order 1", std::string("\xff\x01\x0a\x02", 4), 100, "installer stream: unknown parameters [ff, 01, 0a, 02]", 0,
         false},
        {"empty", "", 100, "installer stream: too short", 0, false},
        {"wanted 0 reads no block", std::string("\x01\x02\x01\x00", 4), 0, "", 4, true},
    };
    // On failure only the message is compared; consumed is not checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = gentee::decode_stream(bytes(c.stream), c.wanted);
        if (c.ok) {
            ASSERT_TRUE(out) << out.error().message;
            EXPECT_EQ(str(out->bytes), c.result);
            EXPECT_EQ(out->consumed, c.consumed);
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error().message, c.result);
        }
    }
}

// --- file list ----------------------------------------------------------

TEST(GenteeList, RecordsAndNames) {
    // list_record(item, packed, size) builds one record. Offsets add up packed sizes in order: 0,
    // 10, 17, and again 17 after the third record's packed size of 0. Backslashes become slashes,
    // and byte 0xE9 in a name comes back as UTF-8 C3 A9.
    SetupItem a = test::stored_item("Dir\\Sub\\A.txt", "");
    a.items = 3;
    a.extra = 0xDEADBEEF;
    SetupItem b = test::stored_item("Caf\xe9.dat", "");
    SetupItem c = test::stored_item("plain", "");
    std::string list = test::list_record(a, 10, 5) + test::list_record(b, 7, 2) + test::list_record(c, 0, 0);
    // A name cut by the record end instead of a 0 byte.
    std::string cut = test::list_record(c, 1, 1);
    // Removing the name's terminating zero and resetting the first byte, which holds the record
    // length, leaves a name that ends at the record's end; it must still read as "plain".
    cut.pop_back();
    cut[0] = static_cast<char>(cut.size());
    list += cut;
    // Each of the three tails after the records must leave the same four entries.
    for (std::string end : {std::string(2, '\0') + "ignored", std::string("\x01"), std::string()}) {
        auto entries = gentee::parse_list(bytes(list + end));
        ASSERT_TRUE(entries) << entries.error().message;
        ASSERT_EQ(entries->size(), 4u);
        const auto& e = *entries;
        EXPECT_EQ(e[0].name, "Dir/Sub/A.txt");
        EXPECT_EQ(e[0].packed, 10u);
        EXPECT_EQ(e[0].size, 5u);
        EXPECT_EQ(e[0].extra, 0xDEADBEEFu);
        EXPECT_EQ(e[0].offset, 0u);
        EXPECT_EQ(e[1].name, "Caf\xc3\xa9.dat");
        EXPECT_EQ(e[1].offset, 10u);
        EXPECT_EQ(e[2].offset, 17u);
        EXPECT_EQ(e[3].name, "plain");
        EXPECT_EQ(e[3].offset, 17u);
    }
}

TEST(GenteeList, BrokenRecords) {
    const SetupItem item = test::stored_item("x", "");
    // The record holds 32 bytes before its item and name bytes, so a record of exactly 32 bytes is
    // too short, and a record whose remaining bytes are all used up by an item has no name left.
    const std::string good = test::list_record(item, 1, 1);
    std::string without_name = good;
    without_name[32] = '\x05';
    std::string item_at_end = good;  // one 9-byte item running to the record end
    item_at_end = item_at_end.substr(0, 32) + "\x02" + std::string(8, 'i');
    item_at_end[0] = static_cast<char>(item_at_end.size());
    std::string too_short = good.substr(0, 32);
    too_short[0] = 32;
    struct Case {
        const char* what;
        std::string list;
        const char* message;
    };
    const Case cases[] = {
        {"record past the list", good.substr(0, good.size() - 1), "installer file list: entry cut short"},
        {"record of 32 bytes", too_short, "installer file list: entry too short"},
        {"no name byte", without_name, "installer file list: entry without a name"},
        {"items up to the end", item_at_end, "installer file list: entry without a name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = gentee::parse_list(bytes(c.list));
        ASSERT_FALSE(entries);
        EXPECT_EQ(entries.error().message, c.message);
        EXPECT_EQ(entries.error().kind, ErrorKind::invalid_data);
    }
}

// --- opening ------------------------------------------------------------

TEST(GenteeOpen, FindsTheArchiveAndClassifiesEntries) {
    // The stub puts decoy "GEA\0" signatures ahead of the real archive, so open must check each
    // candidate and go on. An entry is stored exactly when its item has no stream, offsets are
    // running sums of packed sizes, and the data area ends exactly at the end of the source.
    auto items = mixed_items();
    test::SetupOptions opt;
    // Signatures inside the program's code are passed over: one whose header
    // size is wrong, one whose archive size does not reach the end, one cut
    // short by the next byte.
    opt.stub = std::string("MZ\x90\x00", 4) + std::string("GEA\0\x1e\0", 6) + std::string(40, 'c') +
               std::string("GEA\0\x1f\0", 6) + std::string(40, 'c') + "GEA";
    // The opener must pass over a decoy whose header size field is 0x1e, or 30; the "header size
    // 30" failure case below shows that value being refused.
    auto setup = must_open(test::setup_program(items, opt));
    ASSERT_EQ(setup->entries().size(), items.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& e = setup->entries()[i];
        EXPECT_EQ(e.stored, items[i].stream.empty()) << e.name;
        EXPECT_EQ(e.offset, offset);
        offset += e.packed;
    }
    EXPECT_EQ(setup->entries()[0].name, "MININST/Karnex.hdb");
    EXPECT_EQ(setup->entries()[3].name, "MEDINST/Data/Big.bin");
    EXPECT_EQ(setup->data_len(), offset);
    EXPECT_EQ(setup->data_start() + setup->data_len(), setup->source()->len());
}

TEST(GenteeOpen, Failures) {
    const auto items = mixed_items();
    const std::string good = test::setup_program(items);
    test::SetupOptions trailer;
    trailer.trailer = "appended";
    test::SetupOptions header30;
    header30.header_size = 30;
    // The rotation is the u32 at archive offset 19.
    std::string bad_rotation = good;
    {
        // C is the u32 at archive offset 19; make it larger than B.
        auto at = good.find(std::string("GEA") + '\0') + 19;
        // 0x7fffffff, written little-endian.
        bad_rotation.replace(at, 4, "\xff\xff\xff\x7f");
    }
    auto packed_wrong = items;
    // Item 5 really takes 9 packed bytes; listing 10 makes the entries total one byte more than
    // the data area, which the expected message below computes as size - 9 + 10.
    packed_wrong[5].list_packed = 10;
    auto stored_wrong = items;
    // For a stored entry, the listed size must equal the listed packed size; 2999 against 3005
    // must be refused.
    stored_wrong[0].list_size = 2999;
    stored_wrong[0].list_packed = 3005;
    struct Case {
        const char* what;
        std::string program;
        std::string message;
        // A damaged archive (invalid data), which start-up names, or no
        // installer at all (wrong format), which it passes over.
        bool damaged;
    };
    // "not a Windows program" and "no installer archive" are wrong_format, for input that is not
    // an installer at all. A header that contradicts itself, a copy cut short and lists that
    // disagree with the data area are invalid_data, and is_damaged must agree with that split.
    // Bytes appended after the archive make it unfindable rather than damaged.
    const Case cases[] = {
        {"empty file", "", "not a Windows program", false},
        {"one byte", "M", "not a Windows program", false},
        {"not MZ", "ZM" + good.substr(2), "not a Windows program", false},
        {"no signature", "MZ" + std::string(5000, 'x'),
         "no installer archive (not a Gentee setup program, or a multi-volume one)", false},
        {"bytes after the archive", test::setup_program(items, trailer),
         "no installer archive (not a Gentee setup program, or a multi-volume one)", false},
        {"header size 30", test::setup_program(items, header30),
         "no installer archive (not a Gentee setup program, or a multi-volume one)", false},
        {"rotation past the data area", bad_rotation, "installer archive: bad header", true},
        // A copy that stopped early: the header claims more than is there.
        {"cut short", good.substr(0, good.size() - 100),
         fmt::format("installer archive cut short ({} of {} bytes): a copy that did not finish?", good.size() - 100,
                     good.size()),
         true},
        {"packed sizes do not add up", test::setup_program(packed_wrong),
         fmt::format("installer archive: the entries take {} bytes, the data area {}",
                     test::data_area(items).size() - 9 + 10 - 0, test::data_area(items).size()),
         true},
        {"stored size disagrees", test::setup_program(stored_wrong),
         "installer archive: MININST/Karnex.hdb: stored size does not match", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = open_mem(c.program);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.message);
        EXPECT_EQ(s.error().kind, c.damaged ? ErrorKind::invalid_data : ErrorKind::wrong_format);
        EXPECT_EQ(gentee::is_damaged(s.error()), c.damaged);
    }
}

TEST(GenteeOpen, ListCutShortAndSourceErrors) {
    const std::string program = test::setup_program(mixed_items());
    // A source that claims more bytes than it has: the archive seems to
    // reach the claimed end, but the list is not all there.
    {
        // The archive size A, at offset 12 from the signature, and the source's claimed length
        // both grow by 1 MiB, so the check that the archive reaches the end of the source still
        // passes. The list then lies partly beyond the bytes that data_ really holds.
        auto src = std::make_shared<MemSource>(program);
        const auto at = program.find(std::string("GEA") + '\0');
        // A grows by 1 MiB, as does the claimed length; the data area stays.
        std::uint32_t a;
        // memcpy copies in host byte order, so this edit matches the field as stored only on a
        // little-endian host.
        std::memcpy(&a, program.data() + at + 12, 4);
        a += 1u << 20;
        std::memcpy(src->data_.data() + at + 12, &a, 4);
        src->len_ = program.size() + (1u << 20);
        auto s = gentee::Setup::open(src);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "installer archive: file list cut short");
    }
    // Source errors pass through unchanged.
    {
        auto src = std::make_shared<MemSource>(program);
        // With fail_from set, the source's reads fail; the error must come back with its own
        // message and kind, not be recast as a damaged or missing archive.
        src->fail_from = 10;
        auto s = gentee::Setup::open(src);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "disc read error");
        EXPECT_EQ(s.error().kind, ErrorKind::other);
    }
}

// --- reading ------------------------------------------------------------

// Every entry reads back whole and in pieces, whatever the rotation of the
// data area (none, one byte, through a stored entry, all but one byte).
TEST(GenteeRead, EntriesThroughTheRotation) {
    const auto items = mixed_items();
    const auto b = static_cast<std::uint32_t>(test::data_area(items).size());
    // Big.bin starts after Karnex.hdb, License.txt and Empty.dat.
    const std::uint32_t big_at = 3005 + static_cast<std::uint32_t>(items[1].stream.size()) + 5;
    for (std::uint32_t rotation : {0u, 1u, b - (big_at + 5 + 40'000), b - 1, b}) {
        SCOPED_TRACE(rotation);
        test::SetupOptions opt;
        opt.rotation = rotation;
        auto setup = must_open(test::setup_program(items, opt));
        EXPECT_EQ(setup->rotation(), rotation);
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(items[i].name);
            const std::string want = expected_content(items[i]);
            auto whole = setup->read(i);
            ASSERT_TRUE(whole) << whole.error().message;
            EXPECT_EQ(str(*whole), want);
            // The offsets are the start, one byte in, the middle, the last byte, the end and past
            // the end. For an empty entry, want.size() - 1 wraps to SIZE_MAX, which still goes to
            // the off >= size branch and expects 0 bytes.
            for (std::size_t off : {std::size_t{0}, std::size_t{1}, want.size() / 2, want.size() - 1, want.size(),
                                    want.size() + 100}) {
                // The buffer is filled with 0xEE so that bytes written beyond the returned count
                // would show up in the comparison.
                ByteVec buf(40'123, 0xEE);
                auto n = setup->read_at(i, off, buf);
                ASSERT_TRUE(n) << n.error().message;
                const std::size_t expect = off >= want.size() ? 0 : std::min(buf.size(), want.size() - off);
                ASSERT_EQ(*n, expect);
                EXPECT_EQ(str(ByteVec(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))),
                          want.substr(std::min(off, want.size()), expect));
            }
        }
    }
}

// read_logical reads the data area in its unrotated order, with the seam at b - rotation. For
// rotation 7, pos b - 9 reads logical bytes b-9..b-5, two from before the seam and three after.
// Reads at b or beyond return 0, and reads near the end are cut short.
TEST(GenteeRead, ReadLogicalFollowsTheRotation) {
    const auto items = mixed_items();
    const std::string logical = test::data_area(items);
    const auto b = logical.size();
    for (std::size_t rotation : {std::size_t{0}, std::size_t{7}, b - 3}) {
        test::SetupOptions opt;
        opt.rotation = static_cast<std::uint32_t>(rotation);
        auto setup = must_open(test::setup_program(items, opt));
        for (std::size_t pos : {std::size_t{0}, b - rotation - 2, b - rotation, b - 5, b - 2, b, b + 10}) {
            std::uint8_t buf[5] = {};
            auto n = setup->read_logical(pos, buf);
            ASSERT_TRUE(n);
            const std::size_t expect = pos >= b ? 0 : std::min<std::size_t>(5, b - pos);
            ASSERT_EQ(*n, expect);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), logical.substr(std::min(pos, b), expect));
        }
    }
}

// The archive keeps nothing it decoded: each read of a compressed entry
// reads its packed bytes and decodes it from its start, as far as the read
// needs; stored reads go to the source for their own bytes.
TEST(GenteeRead, EachReadDecodesAfresh) {
    // src->reads counts source reads. Repeating offset 5 at the end shows that nothing is kept
    // between calls: it costs one source read again.
    const auto items = mixed_items();
    auto src = std::make_shared<MemSource>(test::setup_program(items));
    auto setup = gentee::Setup::open(src);
    ASSERT_TRUE(setup);
    const auto& s = *setup;
    const std::string want = expected_content(items[1]);
    ByteVec buf(1000);
    // Offsets near the start, deep inside (100 000) and 10 bytes before the end of the 237
    // 320-byte License.txt.
    for (std::size_t offset : {std::size_t{5}, std::size_t{100'000}, want.size() - 10, std::size_t{5}}) {
        SCOPED_TRACE(offset);
        const int before = src->reads;
        auto n = s->read_at(1, offset, buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(str(ByteVec(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))), want.substr(offset, 1000));
        EXPECT_EQ(src->reads - before, 1);  // the packed bytes, each time
    }
    const int before = src->reads;
    // A whole read of entry 4 also costs one source read.
    auto whole = s->read(4);
    ASSERT_TRUE(whole);
    EXPECT_EQ(str(*whole), expected_content(items[4]));
    EXPECT_EQ(src->reads - before, 1);
}

// A reader that wants no more bytes stops the decode where it is; only a
// reader that reaches the entry's end is told that the end is damaged.
// Pieces are handed on in the sizes the reader gives room for, in order.
TEST(GenteeRead, DecodeStopsWhereTheReaderDoes) {
    auto items = mixed_items();
    items[1].size = 237321;  // one byte more than the stream holds
    auto setup = must_open(test::setup_program(items));
    const std::string want = test::expected_content(mixed_items()[1]);

    // decode asks room() for a buffer, fills it, then calls publish with the count written; an
    // empty span from room() stops the decode. Each room here is 1000 bytes, and rooms_left caps
    // how many are handed out.
    struct Pieces final : gentee::EntryOutput {
        std::size_t rooms_left = 0;
        ByteVec room_bytes = ByteVec(1000);
        std::string got;
        std::span<std::uint8_t> room() override {
            if (rooms_left == 0) return {};
            --rooms_left;
            return room_bytes;
        }
        void publish(std::size_t n) override { got.append(room_bytes.begin(), room_bytes.begin() + n); }
    };
    Pieces three;
    three.rooms_left = 3;
    // Three rooms take 3000 bytes and the decode stops there without error, even though the listed
    // size is one byte more than the stream holds.
    ASSERT_TRUE(setup->decode(1, three));
    EXPECT_EQ(three.got, want.substr(0, 3000));

    Pieces all;
    // With unlimited rooms, 237 320 bytes come out as 237 full pieces and a last one of 320. The
    // last piece is not published, because the one-byte shortfall is found before it is handed on.
    all.rooms_left = SIZE_MAX;
    auto r = setup->decode(1, all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "installer archive: MININST/License.txt: decoded 237320 of 237321 bytes");
    // Every piece but the last was handed on before the end proved short.
    EXPECT_EQ(all.got, want.substr(0, 237000));
}

TEST(GenteeRead, CompressedFailures) {
    auto items = mixed_items();
    items[1].size = 237321;  // one byte more than the stream holds
    items[4].size = 4'000'000'000;  // far beyond the archive
    auto src = std::make_shared<MemSource>(test::setup_program(items));
    auto setup = gentee::Setup::open(src);
    ASSERT_TRUE(setup);
    ByteVec buf(10);
    // A read_at of only the first 10 bytes still fails with the shortfall message.
    auto r = (*setup)->read_at(1, 0, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "installer archive: MININST/License.txt: decoded 237320 of 237321 bytes");
    auto whole = (*setup)->read(4);
    ASSERT_FALSE(whole);
    // The stream holds 125 000 bytes against a listed 4 000 000 000.
    EXPECT_EQ(whole.error().message, "installer archive: Mixed.bin: decoded 125000 of 4000000000 bytes");
    // A failed decode leaves the archive as it was: the stored entry still reads.
    EXPECT_TRUE((*setup)->read(0));

    // A source that ends before the data area does.
    auto cut = std::make_shared<MemSource>(test::setup_program(mixed_items()));
    // The source loses its last 10 bytes only after open has succeeded, so the failures come from
    // the reads of entries 4 and 5, whose bytes reach the end of the data area.
    auto opened = gentee::Setup::open(cut);
    ASSERT_TRUE(opened);
    cut->data_.resize(cut->data_.size() - 10);
    auto short_read = (*opened)->read(4);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().message, "installer archive: Mixed.bin: data cut short");
    auto short_stored = (*opened)->read(5);
    ASSERT_FALSE(short_stored);
    EXPECT_EQ(short_stored.error().message, "installer archive: Tail.dat: data cut short");
    auto error = std::make_shared<MemSource>(test::setup_program(mixed_items()));
    auto opened2 = gentee::Setup::open(error);
    ASSERT_TRUE(opened2);
    // From 0, every source read fails; the error comes back with its own message.
    error->fail_from = 0;
    auto failed = (*opened2)->read(1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disc read error");
}

// Threads reading the same archive, compressed and stored entries mixed, all
// get the right bytes.
TEST(GenteeRead, ConcurrentReaders) {
    // Six threads run 20 rounds each, spreading reads over all six entries. Taking the offset
    // modulo size + 1 allows a read exactly at the end and keeps an empty entry at offset 0; for
    // example, t = 2 and round = 5 read entry 1 at offset 1555. Mismatches are counted in an
    // atomic and checked once, after every thread has joined.
    const auto items = mixed_items();
    test::SetupOptions opt;
    opt.rotation = 12345;
    auto setup = must_open(test::setup_program(items, opt));
    std::vector<std::string> want;
    for (const auto& item : items) want.push_back(expected_content(item));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                std::size_t i = static_cast<std::size_t>((t + round) % 6);
                ByteVec buf(777);
                std::size_t off = static_cast<std::size_t>(round * 311) % (want[i].size() + 1);
                auto n = setup->read_at(i, off, buf);
                if (!n || str(ByteVec(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n))) !=
                              want[i].substr(off, *n))
                    ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --- sources ------------------------------------------------------------

TEST(GenteeSource, HostFileAndImage) {
    // The same program is opened from a host file and from inside a disc image built from the src
    // folder, where it lies under Setup; both must list the same entries and read the same bytes.
    // A missing host file fails as not_found.
    test::TempDir dir;
    const auto items = mixed_items();
    test::SetupOptions opt;
    opt.rotation = 999;
    const std::string program = test::setup_program(items, opt);
    test::write_file(dir / "src/Setup/SETUP.EXE", program);

    auto missing = gentee::FileSource::open(dir / "nothing.exe");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);

    auto file = gentee::FileSource::open(dir / "src/Setup/SETUP.EXE");
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->len(), program.size());
    auto from_file = gentee::Setup::open(*file);
    ASSERT_TRUE(from_file) << from_file.error().message;

    const fs::path image_path = dir / "disc.iso";
    test::make_image(dir / "src", image_path, "SETUPDISC", test::IsoTool::xorriso, false);
    auto image = iso::Image::open(image_path);
    ASSERT_TRUE(image) << image.error().message;
    // The image path is looked up as "setup/setup.exe", though the folder and file were written as
    // Setup/SETUP.EXE.
    auto node = (*image)->lookup(0, "setup/setup.exe");
    ASSERT_TRUE(node);
    auto from_image = gentee::Setup::open(std::make_shared<gentee::IsoSource>(*image, *node));
    ASSERT_TRUE(from_image) << from_image.error().message;
    EXPECT_EQ((*from_image)->source()->len(), program.size());

    // Loops over pointers to both open results, so that each archive goes through the same checks.
    for (auto* setup : {&*from_file, &*from_image}) {
        ASSERT_EQ((*setup)->entries().size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto got = (*setup)->read(i);
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(str(*got), expected_content(items[i])) << items[i].name;
        }
    }
}
