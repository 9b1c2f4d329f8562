// The web server's reading of installer entries: the cache of decoded
// entries (one decode per entry however many read it, pieces handed out as
// they are decoded, a byte budget, background decodes that yield), and the
// reader over an archive that uses it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "decoded_cache.hpp"
#include "entry_cache.hpp"
#include "support/archive_source.hpp"
#include "support/ppmd_vectors.hpp"
#include "zq/gentee/gentee.hpp"

using namespace zq;
using test::ByteVec;
using test::MemSource;
using test::expected_content;
using test::mixed_items;

namespace {

std::string str(const ByteVec& b) { return {b.begin(), b.end()}; }

}  // namespace

// An archive of mixed_items() in memory, opened, with its counting source,
// and a cache of its own.
class EntryReads : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = gentee::Setup::open(src);
        ASSERT_TRUE(opened) << opened.error().text();
        setup = *opened;
    }
    const std::vector<test::SetupItem> items = mixed_items();
    std::shared_ptr<MemSource> src = std::make_shared<MemSource>(test::setup_program(items));
    std::shared_ptr<const gentee::Setup> setup;
    serve::EntryCache cache;
};

// --- the cache of decoded entries -----------------------------------------

namespace {

using serve::DecodedCache;
using serve::Decoding;
using serve::EntryKey;

// Entry index of one archive that every test shares.
EntryKey key(std::size_t index) {
    static const auto archive = std::make_shared<int>(0);
    return {archive, index};
}

// A decode that counts its runs and fills n bytes of value v, piece by piece.
struct CountedDecode {
    std::atomic<int> runs{0};
    DecodedCache::Decode of(std::uint8_t v) {
        return [this, v](Decoding& out, const DecodedCache::Turn& turn) -> Result<void> {
            ++runs;
            for (;;) {
                if (!turn()) return fail(ErrorKind::other, "stopped");
                auto room = out.next_piece();
                if (room.empty()) return {};
                std::fill(room.begin(), room.end(), v);
                out.publish(room.size());
            }
        };
    }
};

// The whole of a decoding, once it is over.
Result<ByteVec> whole(const Decoding& d) {
    if (auto done = d.wait(); !done) return std::unexpected(done.error());
    ByteVec out(static_cast<std::size_t>(d.size()));
    auto n = d.read_at(0, out);
    if (!n) return std::unexpected(n.error());
    return out;
}

}  // namespace

TEST(DecodedCache, KeepsTheLastEntriesWithinItsBudget) {
    DecodedCache cache(100);
    CountedDecode d;
    auto get = [&](std::size_t index, std::size_t n) {
        auto r = whole(*cache.get(key(index), n, d.of(static_cast<std::uint8_t>(index))));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), n);
        EXPECT_EQ(r->front(), index);
    };
    get(0, 40);
    get(1, 40);
    EXPECT_EQ(d.runs, 2);
    EXPECT_EQ(cache.kept_bytes(), 80u);
    get(0, 40);  // kept; now the most recently used
    EXPECT_EQ(d.runs, 2);
    get(2, 40);  // over the budget: entry 1, used least recently, goes
    EXPECT_EQ(d.runs, 3);
    EXPECT_EQ(cache.kept_bytes(), 80u);
    get(0, 40);
    get(2, 40);
    EXPECT_EQ(d.runs, 3);
    get(1, 40);
    EXPECT_EQ(d.runs, 4);
    // An entry larger than the whole budget is kept, alone.
    get(3, 150);
    get(3, 150);
    EXPECT_EQ(d.runs, 5);
    EXPECT_EQ(cache.kept_bytes(), 150u);
    get(2, 40);
    EXPECT_EQ(d.runs, 6);
    EXPECT_EQ(cache.kept_bytes(), 40u);
}

// A failed decode reaches the caller and is not kept: the next read tries
// again, and what was kept stays.
TEST(DecodedCache, FailuresAreNotKept) {
    DecodedCache cache(100);
    CountedDecode d;
    ASSERT_TRUE(whole(*cache.get(key(0), 10, d.of(0))));
    int failing = 0;
    auto broken = [&](Decoding&, const DecodedCache::Turn&) -> Result<void> {
        ++failing;
        return fail(ErrorKind::invalid_data, "broken");
    };
    for (int i = 0; i < 2; ++i) {
        auto r = whole(*cache.get(key(1), 10, broken));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "broken");
    }
    EXPECT_EQ(failing, 2);
    EXPECT_TRUE(whole(*cache.get(key(0), 10, d.of(0))));
    EXPECT_EQ(d.runs, 1);
    EXPECT_EQ(cache.kept_bytes(), 10u);
}

// Many threads asking at once for entries, a few of them the same: every
// entry is decoded once and every thread gets its bytes. Each decode holds
// off until every thread has asked, so every ask after the first meets its
// entry's decode under way.
TEST(DecodedCache, ConcurrentAskersShareOneDecode) {
    DecodedCache cache(1u << 20);
    std::atomic<int> runs[4] = {};
    std::atomic<int> wrong{0};
    std::latch start(16);
    std::latch asked(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            const std::size_t index = static_cast<std::size_t>(t % 4);
            start.arrive_and_wait();
            auto d = cache.get(key(index), 1000, [&](Decoding& out, const DecodedCache::Turn&) -> Result<void> {
                ++runs[index];
                asked.wait();
                auto room = out.next_piece();
                std::fill(room.begin(), room.end(), static_cast<std::uint8_t>(index));
                out.publish(room.size());
                return {};
            });
            asked.count_down();
            auto r = whole(*d);
            if (!r || r->size() != 1000 || r->front() != index) ++wrong;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (auto& r : runs) EXPECT_EQ(r.load(), 1);
}

// A reader gets the pieces that are decoded while the decode still runs; a
// reader of a later piece waits for it; a decode that fails after its first
// piece hands its error to the readers of the rest.
TEST(DecodedCache, ReadersTakeEachPieceAsItIsDecoded) {
    constexpr std::size_t piece = serve::decode_piece;
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing" : "whole");
        DecodedCache cache(64u << 20);
        std::promise<void> go_on;
        auto gate = go_on.get_future().share();
        auto d = cache.get(key(0), 3 * piece, [&](Decoding& out, const DecodedCache::Turn&) -> Result<void> {
            for (std::uint8_t k = 0;; ++k) {
                auto room = out.next_piece();
                if (room.empty()) return {};
                if (k == 1) {
                    gate.wait();
                    if (fails) return fail(ErrorKind::invalid_data, "broken in the middle");
                }
                std::fill(room.begin(), room.end(), k);
                out.publish(room.size());
            }
        });
        ByteVec buf(piece);
        // The whole first piece, while the decode is held after it.
        auto first = d->read_at(0, buf);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, piece);
        EXPECT_EQ(buf, ByteVec(piece, 0));
        EXPECT_FALSE(d->finished());
        // Across the first two pieces, and the last byte: both wait.
        auto across = std::async(std::launch::async, [&] {
            ByteVec b(100);
            auto n = d->read_at(piece - 50, b);
            return n ? ByteVec(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n)) : ByteVec{};
        });
        auto last = std::async(std::launch::async, [&] {
            std::uint8_t b = 0xEE;
            auto n = d->read_at(3 * piece - 1, std::span(&b, 1));
            return n ? std::optional<std::uint8_t>(b) : std::nullopt;
        });
        go_on.set_value();
        ByteVec want(50, 0);
        want.resize(100, 1);
        if (fails) {
            EXPECT_TRUE(across.get().empty());
            EXPECT_FALSE(last.get());
            auto again = d->read_at(0, buf);
            EXPECT_TRUE(again) << "the pieces before the failure stay readable";
            EXPECT_EQ(d->wait().error().text(), "broken in the middle");
        } else {
            EXPECT_EQ(across.get(), want);
            EXPECT_EQ(last.get(), std::optional<std::uint8_t>(2));
            EXPECT_TRUE(d->wait());
        }
    }
}

// A background decode waits, a piece at a time, while a decode for readers
// runs, and goes on when that one is over; a reader asking for the
// background entry itself makes it a decode for readers.
TEST(DecodedCache, BackgroundDecodesYieldToReaders) {
    constexpr std::size_t piece = serve::decode_piece;
    DecodedCache cache(64u << 20);
    std::atomic<bool> reader_decode{false};
    std::atomic<int> overtaken{0};
    std::promise<void> reader_started, background_asks, release;
    auto released = release.get_future().share();
    auto reader_running = reader_started.get_future().share();
    bool asked = false;
    auto background = cache.get(key(0), 4 * piece, [&](Decoding& out, const DecodedCache::Turn& turn) -> Result<void> {
        for (int k = 0;; ++k) {
            if (k == 1) {
                // The second piece is asked for while the reader's decode runs.
                reader_running.wait();
                asked = true;
                background_asks.set_value();
            }
            const bool was = reader_decode;
            if (!turn()) return fail(ErrorKind::other, "stopped");
            if (was && reader_decode) ++overtaken;
            auto room = out.next_piece();
            if (room.empty()) return {};
            std::fill(room.begin(), room.end(), 7);
            out.publish(room.size());
        }
    }, true);
    // The first piece is decoded before any reader's decode begins.
    std::uint8_t one = 0;
    ASSERT_TRUE(background->read_at(0, std::span(&one, 1)));
    auto wanted = cache.get(key(1), piece, [&](Decoding& out, const DecodedCache::Turn&) -> Result<void> {
        reader_decode = true;
        reader_started.set_value();
        released.wait();
        auto room = out.next_piece();
        std::fill(room.begin(), room.end(), 1);
        out.publish(room.size());
        reader_decode = false;
        return {};
    });
    background_asks.get_future().wait();
    release.set_value();
    EXPECT_TRUE(wanted->wait());
    EXPECT_TRUE(background->wait());
    EXPECT_TRUE(asked);
    EXPECT_EQ(overtaken.load(), 0);

    // A background decode that a reader then asks for runs beside another
    // reader's decode.
    std::promise<void> second_release;
    auto second_released = second_release.get_future().share();
    auto blocker = cache.get(key(2), piece, [&](Decoding& out, const DecodedCache::Turn&) -> Result<void> {
        second_released.wait();
        auto room = out.next_piece();
        out.publish(room.size());
        return {};
    });
    CountedDecode d;
    auto promoted = cache.get(key(3), 2 * piece, d.of(3), true);
    auto same = cache.get(key(3), 2 * piece, d.of(3));
    EXPECT_EQ(same.get(), promoted.get());
    auto r = whole(*same);
    second_release.set_value();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ByteVec(2 * piece, 3));
    EXPECT_EQ(d.runs, 1);
    EXPECT_TRUE(blocker->wait());
}

// A cache that goes away stops its decodes at their next turn, also one
// that waits for its turn behind a decode for readers.
TEST(DecodedCache, GoingAwayStopsTheDecodes) {
    std::shared_ptr<const Decoding> reader, background;
    {
        DecodedCache cache(64u << 20);
        auto until_stopped = [](Decoding&, const DecodedCache::Turn& turn) -> Result<void> {
            while (turn()) std::this_thread::yield();
            return fail(ErrorKind::other, "stopped");
        };
        reader = cache.get(key(0), 10, until_stopped);
        background = cache.get(key(1), 10, until_stopped, true);
    }
    for (const auto& d : {reader, background}) {
        EXPECT_TRUE(d->finished());
        auto r = d->wait();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "stopped");
    }
}

// An entry is known by its archive and its index: the same index in two
// archives is two entries. The cache holds an archive while its entry is
// decoded or kept, and lets it go once the entry is dropped.
TEST(DecodedCache, EntriesBelongToTheirArchive) {
    DecodedCache cache(100);
    CountedDecode d;
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> first_alive = first;
    ASSERT_TRUE(whole(*cache.get({first, 0}, 40, d.of(1))));
    auto second = std::make_shared<int>(2);
    auto r = whole(*cache.get({second, 0}, 40, d.of(2)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->front(), 2);
    EXPECT_EQ(d.runs, 2);
    first.reset();
    EXPECT_FALSE(first_alive.expired()) << "a kept entry holds its archive";
    // Entries of the other archive push the first archive's entry out of
    // the budget.
    ASSERT_TRUE(whole(*cache.get({second, 1}, 40, d.of(3))));
    ASSERT_TRUE(whole(*cache.get({second, 2}, 40, d.of(4))));
    EXPECT_TRUE(first_alive.expired());
}

// --- the server's reader of installer entries --------------------------------

// Compressed entries are decoded once and kept while they are read again,
// several of them side by side; stored reads go to the source every time.
TEST_F(EntryReads, DecodedEntriesAreKept) {
    const auto& s = setup;
    ByteVec buf(1000);
    auto reads = [&] { return src->reads.load(); };

    int before = reads();
    ASSERT_TRUE(cache.read_at(s, 1, 5, buf));
    EXPECT_EQ(reads() - before, 1);  // the packed bytes, once
    before = reads();
    ASSERT_TRUE(cache.read_at(s, 1, 100'000, buf));
    ASSERT_TRUE(cache.read(s, 1));
    EXPECT_EQ(reads(), before);  // no source read at all
    ASSERT_TRUE(cache.read_at(s, 0, 0, buf));  // stored
    EXPECT_EQ(reads() - before, 1);
    before = reads();
    ASSERT_TRUE(cache.read_at(s, 4, 0, buf));  // the other compressed entry
    EXPECT_EQ(reads() - before, 1);
    before = reads();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(cache.read_at(s, 1, 1000 * round, buf));
        ASSERT_TRUE(cache.read_at(s, 4, 1000 * round, buf));
    }
    EXPECT_EQ(reads(), before);
}

// Two threads streaming two different compressed entries piece by piece,
// taking turns: each entry is decoded once, not once per piece.
TEST_F(EntryReads, TwoStreamsTakingTurnsDecodeEachEntryOnce) {
    const int before = src->reads;
    const std::size_t entries[2] = {1, 4};
    constexpr std::size_t piece = 16 * 1024;
    std::barrier turn(2);
    std::atomic<int> wrong{0};
    auto stream = [&](std::size_t entry) {
        const std::string want = expected_content(items[entry]);
        // Both entries are longer than 7 pieces; each thread reads 7 and
        // waits for the other after every one.
        for (std::size_t k = 0; k < 7; ++k) {
            ByteVec buf(piece);
            auto n = cache.read_at(setup, entry, k * piece, buf);
            if (!n || *n != piece || str(buf) != want.substr(k * piece, piece)) ++wrong;
            turn.arrive_and_wait();
        }
    };
    std::thread a(stream, entries[0]);
    std::thread b(stream, entries[1]);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(src->reads - before, 2);
}

// While one thread decodes an entry (held up in the source), a stored entry
// and another compressed entry still read, and other readers of the held
// entry wait for that decode rather than starting their own.
TEST_F(EntryReads, DecodingHoldsNoLockAndIsShared) {
    const gentee::Entry& held = setup->entries()[1];
    std::promise<void> release;
    src->hold_at = setup->data_start() + held.offset;
    src->gate = release.get_future().share();

    const std::string want = expected_content(items[1]);
    std::atomic<int> wrong{0};
    auto read_held = [&] {
        ByteVec buf(500);
        auto n = cache.read_at(setup, 1, 200, buf);
        if (!n || str(ByteVec(buf.begin(), buf.begin() + *n)) != want.substr(200, 500)) ++wrong;
    };
    std::vector<std::thread> readers;
    readers.emplace_back(read_held);
    while (src->held == 0) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) readers.emplace_back(read_held);

    auto others = std::async(std::launch::async, [&] { return cache.read(setup, 0) && cache.read(setup, 4); });
    const bool done = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    for (auto& t : readers) t.join();
    ASSERT_TRUE(done) << "a decode held up the other entries";
    EXPECT_TRUE(others.get());
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(src->held.load(), 1);  // the held entry's packed bytes were read once
}

