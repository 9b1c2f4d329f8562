#pragma once
// How the web server reads the files of installer archives: compressed
// entries are decoded once, on threads of their own, and kept within a
// budget (decoded_cache.hpp), because a browser reads them in pieces, again
// and again, and several at once. Decoding ahead of the readers (the warm
// start) takes its turns behind every decode that a reader waits for. Every
// decode can be noted in a log for tests.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "decoded_cache.hpp"
#include "zq/error.hpp"
#include "zq/vfs/entry_reader.hpp"

namespace zq::gentee {
class Setup;
}

namespace zq::serve {

class EntryCache final : public vfs::EntryReader {
public:
    explicit EntryCache(std::size_t budget = decoded_cache_budget) : cache_(budget) {}

    Result<Bytes> read(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index) const override;
    Result<std::size_t> read_at(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index,
                                std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    // Decodes a compressed entry ahead of its readers, in the background:
    // the decode yields, a piece at a time, to every decode that readers
    // wait for, until a reader asks for this entry too. Returns when the
    // entry is decoded; nothing to do for a stored one.
    Result<void> warm(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index) const;
    // Bytes held by the kept entries and those being decoded.
    std::size_t kept_bytes() const { return cache_.kept_bytes(); }

private:
    // The decoding of a compressed entry: kept, under way, or begun now.
    std::shared_ptr<const Decoding> decoding(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index,
                                             bool background) const;

    mutable DecodedCache cache_;
};

// The process's cache, which start-up installs as the reader of every
// installer entry. It lives until the process ends: decodes under way then
// (a warm start's, say) end with the process.
EntryCache& entry_cache();

}  // namespace zq::serve
