#pragma once
// Installer archives in memory for the tests of their readers: a source that
// counts and can hold up or fail its reads, and a setup program of stored and
// compressed entries with their expected contents.

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "support/gentee_archive.hpp"
#include "zq/io/source.hpp"

namespace zq::test {

// An archive in memory. It counts the reads that reach it, can claim another
// length than it has, can fail every read from a given offset on, and can
// hold up the reads at one offset until told to go on.
class MemSource final : public io::Source {
public:
    explicit MemSource(std::string data) : data_(std::move(data)), len_(data_.size()) {}
    std::uint64_t len() const override { return len_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

    std::string data_;
    std::uint64_t len_;
    std::uint64_t fail_from = UINT64_MAX;
    mutable std::atomic<int> reads{0};
    // A read at hold_at waits until the gate opens; held counts such reads.
    std::uint64_t hold_at = UINT64_MAX;
    std::shared_future<void> gate;
    mutable std::atomic<int> held{0};
};

// n bytes of a fixed pseudo-random pattern chosen by seed.
std::string pattern(std::size_t n, unsigned seed);
// Stored entries of several sizes around two compressed ones taken from the
// reference streams: entries 1 (237320 bytes) and 4 (125000 bytes) are
// compressed.
std::vector<SetupItem> mixed_items();
// What an item of mixed_items() reads as.
std::string expected_content(const SetupItem& item);

}  // namespace zq::test
