#pragma once
// Decoded compressed entries of installer archives, kept for the reads that
// follow. A compressed entry can only be decoded from its start, while the
// web server reads it in pieces, often for several clients at once: each
// entry is decoded by one decoder on a thread of its own, which publishes
// the bytes piece by piece, so that a reader waits only until the bytes it
// asked for are there. Every reader of an entry shares that one decode, a
// reader that goes away does not stop it, and the cache keeps the most
// recently used entries within a byte budget. The cache knows entries only
// by their archive and index; what decodes them is given with each ask.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "zq/error.hpp"
#include "zq/limits.hpp"

namespace zq::serve {

using Bytes = std::vector<std::uint8_t>;

// The step in which a decoder publishes what it has decoded.
constexpr std::size_t decode_piece = limits::stream_piece;

// Decoded entries are kept up to this many bytes together. The web server
// streams an entry in pieces while other clients stream others (a movie,
// its sound, the data files of a scene): keeping the last few lets them take
// turns without decoding again, and the budget bounds what the process holds
// in memory. The entry decoded last is kept even when it alone is larger.
constexpr std::size_t decoded_cache_budget = 64u << 20;

// One compressed entry's bytes, filled in by its one decoder while readers
// take what is there. The bytes are held in pieces, each allocated when the
// decoder reaches it: an entry whose list record claims far more bytes than
// its data gives holds only what was decoded.
class Decoding {
public:
    explicit Decoding(std::uint64_t size);
    Decoding(const Decoding&) = delete;
    Decoding& operator=(const Decoding&) = delete;

    std::uint64_t size() const { return size_; }
    // Copies min(buffer, size - offset) bytes from offset once they are all
    // decoded, waiting for the decoder as needed; the decode's error when it
    // fails before it gets there.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    // Waits for the end of the decode: nothing, or its error.
    Result<void> wait() const;
    // Whether the decode is over (whatever its outcome).
    bool finished() const;
    // Bytes decoded so far.
    std::uint64_t ready() const;
    // Bytes held in memory.
    std::size_t held() const;

    // The decoder's side: room for the next piece (allocated now; empty once
    // the size is reached), the count of bytes decoded into it (published to
    // the readers at once), and the outcome at the end.
    std::span<std::uint8_t> next_piece();
    void publish(std::size_t n);
    void finish(Result<void> outcome);

private:
    const std::uint64_t size_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    // Room for every piece is reserved at the start, so that readers may
    // copy out of published pieces while the decoder adds new ones.
    std::vector<std::unique_ptr<std::uint8_t[]>> pieces_;
    std::uint64_t allocated_ = 0;
    std::uint64_t ready_ = 0;
    bool done_ = false;
    std::optional<Error> error_;
};

// An entry of an archive. The archive is held for as long as its entry is
// kept or decoded, so that the decoder reads an archive that is still there
// and no other archive is ever taken for it.
struct EntryKey {
    std::shared_ptr<const void> archive;
    std::size_t index = 0;
};

class DecodedCache {
public:
    // Called between pieces by a decode: false when the decode must stop
    // (the cache is going away). It holds up a background decode while any
    // other decode runs for readers.
    using Turn = std::function<bool()>;
    // Fills the decoding, asking for its turn before each piece.
    using Decode = std::function<Result<void>(Decoding& out, const Turn& turn)>;

    // Finished entries are dropped, least recently used first, while the
    // entries' bytes exceed budget; the newest entry stays even when it
    // alone exceeds it, and an entry being decoded is never dropped.
    explicit DecodedCache(std::size_t budget) : budget_(budget) {}
    // Stops the running decodes at their next piece and waits for them.
    ~DecodedCache();
    DecodedCache(const DecodedCache&) = delete;
    DecodedCache& operator=(const DecodedCache&) = delete;

    // The decoding of the entry (size bytes): the kept one, the one under
    // way, or a new one that decode fills on a thread of its own. A
    // background decode runs only while no decode for readers does; asking
    // for it in the foreground makes it one of those. A failed decode is
    // handed to every reader that has it and is not kept.
    std::shared_ptr<const Decoding> get(const EntryKey& key, std::uint64_t size, const Decode& decode,
                                        bool background = false);

    // Bytes held by the kept entries and those being decoded.
    std::size_t kept_bytes() const;

private:
    struct Kept {
        EntryKey key;
        std::shared_ptr<Decoding> decoding;
        bool running = true;
        bool background = false;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void run(std::shared_ptr<Decoding> decoding, Decode decode);
    bool turn(const Decoding& decoding);
    void drop_over_budget();
    Kept* find(const Decoding& decoding);

    const std::size_t budget_;
    mutable std::mutex lock_;
    std::condition_variable turns_;
    std::vector<Kept> kept_;  // least recently used first
    std::size_t foreground_ = 0;  // decodes under way for readers
    bool stopping_ = false;
    std::vector<Worker> workers_;
};

}  // namespace zq::serve
