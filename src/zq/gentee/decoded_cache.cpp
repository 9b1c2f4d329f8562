/*
 * Answers get from one of three places, checked in order under one mutex: the kept list, the list
 * of running decodes, or a fresh decode on the caller's own thread. The lock is released while
 * decoding. A finished decode is added to the kept list before its running entry is removed. keep
 * trims the kept list from its front.
 */
#include "zq/gentee/decoded_cache.hpp"

#include <algorithm>
#include <utility>

namespace zq::gentee {

Result<DecodedCache::Shared> DecodedCache::get(std::size_t index, const std::function<Result<Bytes>()>& decode) {
    std::promise<Result<Shared>> promise;
    {
        std::unique_lock guard(lock_);
        auto kept = std::find_if(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.index == index; });
        if (kept != kept_.end()) {
            // Most recently used goes last.
            std::rotate(kept, kept + 1, kept_.end());
            return kept_.back().bytes;
        }
        auto running = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.index == index; });
        if (running != running_.end()) {
            // The shared_future is copied before unlocking, because the decoding thread's Done may
            // erase this running entry as soon as the lock is free.
            auto result = running->result;
            guard.unlock();
            return result.get();
        }
        // The index is registered before the lock is released, so a second caller for the same
        // index waits on this promise instead of decoding it again.
        running_.push_back({index, promise.get_future().share()});
    }

    // Whatever happens to the decode, its entry must leave the running list,
    // or later readers would wait for it for ever.
    struct Done {
        DecodedCache& cache;
        std::size_t index;
        ~Done() {
            std::lock_guard guard(cache.lock_);
            std::erase_if(cache.running_, [&](const Running& r) { return r.index == index; });
        }
    };
    Result<Shared> result;
    {
        Done done{*this, index};
        auto decoded = decode();
        if (decoded)
            result = std::make_shared<const Bytes>(std::move(*decoded));
        else
            result = fail(std::move(decoded.error()));
        if (result) {
            std::lock_guard guard(lock_);
            // The entry is kept while Done still holds the running entry, so a later caller finds
            // it either running or kept, never neither.
            keep(index, *result);
        }
    }
    // Waiters already hold copies of the future, so the value can be set after the running entry
    // is gone.
    promise.set_value(result);
    return result;
}

void DecodedCache::keep(std::size_t index, Shared bytes) {
    kept_bytes_ += bytes->size();
    kept_.push_back({index, std::move(bytes)});
    // Keeping at least one entry lets the newest stay even when it alone is over budget. For
    // example, with a budget of 10 and entries of 6 then 8 bytes, the total of 14 drops the 6-byte
    // entry and leaves 8.
    while (kept_.size() > 1 && kept_bytes_ > budget_) {
        kept_bytes_ -= kept_.front().bytes->size();
        kept_.erase(kept_.begin());
    }
}

std::size_t DecodedCache::kept_bytes() const {
    std::lock_guard guard(lock_);
    return kept_bytes_;
}

}  // namespace zq::gentee
