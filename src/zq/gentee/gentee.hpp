#pragma once
// The game's installer archive: a Gentee installer's data appended to its
// setup program. Finds the archive inside the program, reads its file list
// and reads archived files, stored or PPMd-compressed, by index and offset.
// The setup program may be a host file or a file inside a disc image. The
// pieces of the format have files of their own: the header (header.hpp),
// the compressed stream (stream.hpp) and the file list (list.hpp).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zq/error.hpp"
#include "zq/gentee/decoded_cache.hpp"
#include "zq/gentee/header.hpp"
#include "zq/gentee/list.hpp"
#include "zq/gentee/stream.hpp"
#include "zq/io/source.hpp"
#include "zq/ppmd/ppmd.hpp"

namespace zq::iso {
class Image;
}

namespace zq::gentee {

// Where an archive's bytes come from: any positional source, shared by the
// archive for its lifetime and called from several threads.
using Source = io::Source;
// A host file, open for the source's lifetime; its length is taken at open.
using FileSource = io::FileSource;

// A file inside a disc image. The image reads with positional reads and no
// lock, so several threads may read through one source at once.
class IsoSource final : public Source {
public:
    IsoSource(std::shared_ptr<const iso::Image> image, std::size_t node);
    std::uint64_t len() const override;
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;

private:
    std::shared_ptr<const iso::Image> image_;
    std::size_t node_;
};


// Decoded compressed entries are kept up to this many bytes together. The
// web server streams an entry in pieces while other clients stream others
// (a movie, its sound, the data files of a scene): keeping the last few lets
// them take turns without decoding again, and the budget bounds what an
// archive holds in memory. The entry decoded last is kept even when it alone
// is larger.
constexpr std::size_t decoded_cache_budget = 64u << 20;

// One opened archive. Immutable after open but for its cache of decoded
// entries; safe to read from several threads. A compressed entry is decoded
// once however many threads read it meanwhile, on a thread of its own, and a
// read waits only until the bytes it asks for are decoded; stored entries
// are read straight from the source.
class Setup {
public:
    static Result<std::shared_ptr<Setup>> open(std::shared_ptr<Source> source);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::shared_ptr<Source>& source() const { return source_; }
    std::uint64_t data_start() const { return data_start_; }
    std::uint64_t data_len() const { return data_len_; }
    std::uint32_t rotation() const { return rotation_; }

    // The index must name an entry of entries().
    Result<Bytes> read(std::size_t index) const;
    // Bytes of the entry from offset: min(buffer, size - offset), 0 at or past the end.
    Result<std::size_t> read_at(std::size_t index, std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    // Up to buffer.size() bytes of the data area from a logical position,
    // through the rotation (the entry heads are read with 5).
    Result<std::size_t> read_logical(std::uint64_t pos, std::span<std::uint8_t> buffer) const;
    // Decodes a compressed entry ahead of its readers, in the background:
    // the decode yields, a piece at a time, to every decode that readers
    // wait for, until a reader asks for this entry too. Returns when the
    // entry is decoded; nothing to do for a stored one.
    Result<void> warm(std::size_t index) const;

private:
    Setup() = default;
    // The decoding of a compressed entry: kept, under way, or begun now.
    std::shared_ptr<const Decoding> decoding(std::size_t index, bool background) const;
    // Fills out with the entry's bytes, asking for a turn before each piece.
    Result<void> decode_entry(const Entry& e, Decoding& out, const DecodedCache::Turn& turn) const;

    std::vector<Entry> entries_;
    std::shared_ptr<Source> source_;
    std::uint64_t data_start_ = 0;
    std::uint64_t data_len_ = 0;
    std::uint32_t rotation_ = 0;

    // Last, so that it goes first: its decoders read the members above.
    mutable DecodedCache cache_{decoded_cache_budget};
};

// Whether an error of Setup::open says that the program holds an installer
// archive that cannot be read (cut short, a broken file list: invalid_data),
// rather than that it is no installer at all (wrong_format) or could not be
// read (the source's own error).
bool is_damaged(const Error& e);

}  // namespace zq::gentee
