/*
 * Readers of one entry share a Decoding. Its decoder thread takes room with next_piece, fills it
 * and calls publish, while read_at blocks on changed_ until ready_ covers the range asked for or
 * finish marks the decode done. The cache keeps Kept records under its own lock, least recently
 * used first, and get starts one thread per new entry. Those threads are joined by a later get or
 * by the destructor. Each decode calls turn between pieces, which holds background decodes while
 * foreground_ is nonzero, and drop_over_budget runs after each new entry and each decode's end.
 */
#include "decoded_cache.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace zq::serve {

// --- one entry's decoding --------------------------------------------------

Decoding::Decoding(std::uint64_t size) : size_(size) {
    // Rounds up: size 100 with a piece of 64 gives 2 slots, size 0 gives none; every slot exists
    // now, so the vector never reallocates while readers copy from it.
    pieces_.resize(static_cast<std::size_t>((size + decode_piece - 1) / decode_piece));
}

Result<std::size_t> Decoding::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    // At or past the end, nothing is copied and nothing is waited for.
    if (offset >= size_) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    const std::uint64_t end = offset + want;
    {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return ready_ >= end || done_; });
        // Done yet short of end only happens after a failed decode, and finish then always sets
        // error_.
        if (ready_ < end) return fail(*error_);
    }
    // Published pieces never change again, and the list of pieces never
    // moves: they are copied without the lock.
    for (std::uint64_t pos = offset; pos < end;) {
        // With a piece of 64, pos 70 gives within 6 and copies at most 58 bytes from slot 1.
        const std::size_t within = static_cast<std::size_t>(pos % decode_piece);
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - pos, decode_piece - within));
        std::memcpy(buffer.data() + (pos - offset), pieces_[static_cast<std::size_t>(pos / decode_piece)].get() + within,
                    n);
        pos += n;
    }
    return want;
}

Result<void> Decoding::wait() const {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return done_; });
    if (error_) return fail(*error_);
    return {};
}

bool Decoding::finished() const {
    std::lock_guard guard(lock_);
    return done_;
}

std::uint64_t Decoding::ready() const {
    std::lock_guard guard(lock_);
    return ready_;
}

std::size_t Decoding::held() const {
    std::lock_guard guard(lock_);
    return static_cast<std::size_t>(allocated_);
}

std::span<std::uint8_t> Decoding::next_piece() {
    std::lock_guard guard(lock_);
    if (allocated_ >= size_) return {};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(decode_piece, size_ - allocated_));
    auto& piece = pieces_[static_cast<std::size_t>(allocated_ / decode_piece)];
    piece.reset(new std::uint8_t[n]);
    allocated_ += n;
    return {piece.get(), n};
}

void Decoding::publish(std::size_t n) {
    {
        std::lock_guard guard(lock_);
        // Clamped to allocated_, so a count larger than the room given publishes no bytes that
        // were never allocated.
        ready_ = std::min<std::uint64_t>(ready_ + n, allocated_);
    }
    changed_.notify_all();
}

void Decoding::finish(Result<void> outcome) {
    {
        std::lock_guard guard(lock_);
        if (!outcome) error_ = std::move(outcome.error());
        else if (ready_ != size_)
            error_ = Error{ErrorKind::invalid_data, fmt::format("decoded {} of {} bytes", ready_, size_)};
        done_ = true;
    }
    changed_.notify_all();
}

// --- the cache ---------------------------------------------------------------

DecodedCache::~DecodedCache() {
    {
        std::lock_guard guard(lock_);
        // Decodes see stopping_ in turn and stop at their next piece, so the joins below end.
        stopping_ = true;
    }
    turns_.notify_all();
    for (auto& w : workers_) w.thread.join();
}

DecodedCache::Kept* DecodedCache::find(const Decoding& decoding) {
    for (auto& k : kept_)
        if (k.decoding.get() == &decoding) return &k;
    return nullptr;
}

std::shared_ptr<const Decoding> DecodedCache::get(const EntryKey& key, std::uint64_t size, const Decode& decode,
                                                  bool background) {
    std::lock_guard guard(lock_);
    auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) {
        return k.key.archive == key.archive && k.key.index == key.index;
    });
    if (kept != kept_.end()) {
        // Most recently used goes last.
        std::rotate(kept, kept + 1, kept_.end());
        Kept& k = kept_.back();
        // A reader asking for a running background decode makes it count as foreground, and
        // waiters in turn are woken so it goes on.
        if (!background && k.running && k.background) {
            k.background = false;
            ++foreground_;
            turns_.notify_all();
        }
        return k.decoding;
    }

    // Decoders that have ended are joined here, so that their threads do
    // not pile up.
    std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        // done is set only after run returns, so this join does not wait on a decode.
        w.thread.join();
        return true;
    });
    auto decoding = std::make_shared<Decoding>(size);
    kept_.push_back({key, decoding, true, background});
    if (!background) ++foreground_;
    // The new entry is last and running, so it survives this drop.
    drop_over_budget();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread holds its own reference, so the decoding outlives its removal from kept_.
    std::thread thread([this, decoding, decode, done] {
        run(decoding, decode);
        done->store(true);
    });
    workers_.push_back({std::move(thread), std::move(done)});
    return decoding;
}

void DecodedCache::run(std::shared_ptr<Decoding> decoding, Decode decode) {
    Result<void> outcome = decode(*decoding, [&] { return turn(*decoding); });
    {
        std::lock_guard guard(lock_);
        if (Kept* k = find(*decoding)) {
            if (!k->background) --foreground_;
            k->running = false;
            // A failed decode is not kept: the next reader tries again.
            if (!outcome) std::erase_if(kept_, [&](const Kept& e) { return e.decoding == decoding; });
        }
        drop_over_budget();
    }
    turns_.notify_all();
    decoding->finish(std::move(outcome));
}

bool DecodedCache::turn(const Decoding& decoding) {
    std::unique_lock guard(lock_);
    turns_.wait(guard, [&] {
        // With no decode for readers under way every decode goes on; otherwise only foreground
        // ones, or ones no longer kept.
        if (stopping_ || foreground_ == 0) return true;
        const Kept* k = find(decoding);
        return !k || !k->background;
    });
    return !stopping_;
}

void DecodedCache::drop_over_budget() {
    // An entry under way counts with the bytes it will hold (as far as the
    // budget goes: a damaged list may claim any size).
    auto bytes = [&](const Kept& k) {
        const std::size_t held = k.decoding->held();
        if (!k.running) return held;
        // A running entry claiming 200 MB under a 64 MB budget, with 10 MB held, counts as 64 MB.
        return std::max(held, static_cast<std::size_t>(std::min<std::uint64_t>(k.decoding->size(), budget_)));
    };
    std::size_t total = 0;
    for (const auto& k : kept_) total += bytes(k);
    // The last, most recently used entry is never dropped, and running ones are skipped.
    for (auto it = kept_.begin(); total > budget_ && kept_.size() > 1 && it != kept_.end() - 1;) {
        if (it->running) {
            ++it;
            continue;
        }
        total -= bytes(*it);
        it = kept_.erase(it);
    }
}

std::size_t DecodedCache::kept_bytes() const {
    std::lock_guard guard(lock_);
    std::size_t total = 0;
    for (const auto& k : kept_) total += k.decoding->held();
    return total;
}

}  // namespace zq::serve
