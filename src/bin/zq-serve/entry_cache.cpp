#include "entry_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "zq/gentee/gentee.hpp"

namespace zq::serve {
namespace {

// The decode log: when the environment variable ZQ_DECODE_LOG names a file,
// each compressed-entry decode's start and end are appended to it, one line
// each ("decoding {name}", "decoded {name} in {ms} ms", "failed {name}:
// {error}").
void note_decode(std::string_view line) {
    static const char* const path = std::getenv("ZQ_DECODE_LOG");
    if (!path || !*path) return;
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fwrite(line.data(), 1, line.size(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

// An entry's decoder writing into the cache's decoding, asking for a turn
// before each piece.
class IntoDecoding final : public gentee::EntryOutput {
public:
    IntoDecoding(Decoding& out, const DecodedCache::Turn& turn) : out_(out), turn_(turn) {}
    std::span<std::uint8_t> room() override { return out_.next_piece(); }
    void publish(std::size_t n) override { out_.publish(n); }
    bool go_on() override { return turn_(); }

private:
    Decoding& out_;
    const DecodedCache::Turn& turn_;
};

}  // namespace

std::shared_ptr<const Decoding> EntryCache::decoding(const std::shared_ptr<const gentee::Setup>& setup,
                                                     std::size_t index, bool background) const {
    const gentee::Entry& e = setup->entries()[index];
    // The decoder holds the archive: the cache may drop the entry, and the
    // data set its archive, while the decode still runs.
    return cache_.get(
        {setup, index}, e.size,
        [setup, index](Decoding& out, const DecodedCache::Turn& turn) -> Result<void> {
            const std::string& name = setup->entries()[index].name;
            note_decode(fmt::format("decoding {}", name));
            const auto start = std::chrono::steady_clock::now();
            IntoDecoding into(out, turn);
            auto r = setup->decode(index, into);
            if (r) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                note_decode(fmt::format("decoded {} in {} ms", name, ms.count()));
            } else {
                note_decode(fmt::format("failed {}: {}", name, r.error().text()));
            }
            return r;
        },
        background);
}

Result<std::size_t> EntryCache::read_at(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index,
                                        std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const gentee::Entry& e = setup->entries()[index];
    if (e.stored || offset >= e.size) return setup->read_at(index, offset, buffer);
    return decoding(setup, index, false)->read_at(offset, buffer);
}

Result<Bytes> EntryCache::read(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index) const {
    const gentee::Entry& e = setup->entries()[index];
    if (e.stored) return setup->read(index);
    // Allocate only once the decoded length is known to be the size.
    auto d = decoding(setup, index, false);
    if (auto done = d->wait(); !done) return fail(done.error());
    Bytes out(static_cast<std::size_t>(e.size));
    auto got = d->read_at(0, out);
    if (!got) return fail(got.error());
    return out;
}

Result<void> EntryCache::warm(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index) const {
    if (setup->entries()[index].stored) return {};
    return decoding(setup, index, true)->wait();
}

EntryCache& entry_cache() {
    // Never destroyed: a decode may still run when the process ends.
    static EntryCache* const cache = new EntryCache();
    return *cache;
}

}  // namespace zq::serve
