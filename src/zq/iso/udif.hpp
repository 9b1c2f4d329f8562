#pragma once
// Apple's Universal Disk Image Format (UDIF, .dmg), read-only: the disk's
// 512-byte sectors as one source, assembled from the block tables of every
// partition. A read decodes only the chunks it touches and keeps the last
// few decoded chunks.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zq/error.hpp"
#include "zq/io/source.hpp"

namespace zq::iso {

// One run of sectors of a block table, with where its data lies in the file.
struct UdifChunk {
    std::uint32_t type = 0;
    std::uint64_t sector = 0;  // first sector on the disk
    std::uint64_t count = 0;   // sectors
    std::uint64_t offset = 0;  // of its stored bytes in the file
    std::uint64_t length = 0;  // stored bytes
    bool outside = false;      // the stored bytes do not lie inside the image's data
};

// A partition as the block tables name it, with its first sector and length.
struct UdifPartition {
    std::string name;
    std::uint64_t sector = 0;
    std::uint64_t count = 0;
};

class UdifDisk final : public io::Source {
public:
    // Reads the trailer and the block tables of the image in file; warnings
    // gets a line for each piece of damage read around.
    static Result<std::shared_ptr<UdifDisk>> open(std::shared_ptr<const io::FileSource> file,
                                                  std::vector<std::string>& warnings);

    std::uint64_t len() const override { return len_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::string name() const override { return file_->name(); }

    const std::vector<UdifChunk>& chunks() const { return chunks_; }
    const std::vector<UdifPartition>& partitions() const { return partitions_; }
    // Chunks decoded since the image was opened (cache hits not counted).
    std::uint64_t decoded() const { return decoded_.load(std::memory_order_relaxed); }
    // The most decoded bytes the cache holds at once.
    std::uint64_t cache_cap() const { return cache_cap_; }

    // Bytes the chunks' decoders have put out since the image was opened: a
    // chunk of which only the first bytes were read counts those alone.
    std::uint64_t decoded_bytes() const { return decoded_bytes_.load(std::memory_order_relaxed); }

    // From now on a read is served only from chunks decoded to their end and
    // checked, never from the first bytes of a paused one.
    void checked_chunks_only() const { checked_only_.store(true, std::memory_order_release); }

    // A chunk's decoded bytes, or only its first ones while its decoder is
    // paused (defined with the reader).
    struct Decoded;

private:
    UdifDisk() = default;
    Result<std::shared_ptr<const Decoded>> decoded_chunk(std::size_t index, std::size_t need, bool checked) const;
    Result<void> decode(const UdifChunk& c, std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) const;
    Result<void> decode_more(const UdifChunk& c, Decoded& d, std::size_t need, std::vector<std::uint8_t> into) const;
    Result<void> read_stored(const UdifChunk& c, Decoded& d, std::size_t upto) const;
    Error does_not_decode(const UdifChunk& c) const;

    std::shared_ptr<const io::FileSource> file_;
    std::vector<UdifChunk> chunks_;  // by first sector, none overlapping
    std::vector<UdifPartition> partitions_;
    std::uint64_t len_ = 0;
    std::uint64_t cache_cap_ = 0;

    mutable std::mutex lock_;
    // Most recently used first.
    mutable std::list<std::pair<std::size_t, std::shared_ptr<Decoded>>> cache_;
    mutable std::uint64_t cached_bytes_ = 0;
    // Buffers of chunks that left the cache, decoded over by the next
    // chunks: fresh memory for every chunk would cost more than decoding.
    mutable std::vector<std::vector<std::uint8_t>> spare_;
    mutable std::atomic<std::uint64_t> decoded_{0};
    mutable std::atomic<std::uint64_t> decoded_bytes_{0};
    mutable std::atomic<bool> checked_only_{false};
};

// Apple Data Compression (a small LZ of classic Mac OS), whole chunk at
// once: false when in does not decode to exactly out.size() bytes.
bool adc_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace zq::iso
