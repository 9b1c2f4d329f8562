#pragma once
// The installer archive's decoded compressed entries, kept for the reads
// that follow. A compressed entry can only be decoded whole, while the web
// server reads it in pieces, often for several clients at once: the cache
// keeps the most recently used entries within a byte budget, decodes outside
// its lock, and lets threads that ask for an entry being decoded wait for
// that one decode instead of starting another.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "zq/error.hpp"

namespace zq::gentee {

using Bytes = std::vector<std::uint8_t>;

class DecodedCache {
public:
    using Shared = std::shared_ptr<const Bytes>;

    // Entries are dropped, least recently used first, while the kept bytes
    // exceed budget; the newest entry stays even when it alone exceeds it.
    explicit DecodedCache(std::size_t budget) : budget_(budget) {}
    DecodedCache(const DecodedCache&) = delete;
    DecodedCache& operator=(const DecodedCache&) = delete;

    // The decoded bytes of entry index: the kept ones, or those of a decode
    // already running for it, or else what decode() gives, run on this
    // thread without the lock. A failed decode is handed to every thread
    // that waited for it and is not kept.
    Result<Shared> get(std::size_t index, const std::function<Result<Bytes>()>& decode);

    // Bytes held by the kept entries.
    std::size_t kept_bytes() const;

private:
    struct Kept {
        std::size_t index;
        Shared bytes;
    };
    struct Running {
        std::size_t index;
        std::shared_future<Result<Shared>> result;
    };

    void keep(std::size_t index, Shared bytes);

    const std::size_t budget_;
    mutable std::mutex lock_;
    std::vector<Kept> kept_;  // least recently used first
    std::size_t kept_bytes_ = 0;
    std::vector<Running> running_;
};

}  // namespace zq::gentee
