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
#include "zq/gentee/header.hpp"
#include "zq/gentee/list.hpp"
#include "zq/gentee/stream.hpp"
#include "zq/io/source.hpp"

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


// Where Setup::decode puts a compressed entry's bytes, a piece at a time.
class EntryOutput {
public:
    virtual ~EntryOutput() = default;
    // Room for the next bytes of the entry; empty when no more are wanted.
    virtual std::span<std::uint8_t> room() = 0;
    // n bytes were decoded into the room last given.
    virtual void publish(std::size_t n) = 0;
    // Asked before each piece: false stops the decode, which then fails.
    virtual bool go_on() { return true; }
};

// One opened archive. Immutable after open; safe to read from several
// threads. Stored entries are read straight from the source. A compressed
// entry can only be decoded from its start, and the archive keeps nothing
// it decoded: a reader that reads the same entries again and again keeps
// the decoded bytes itself, through decode().
class Setup {
public:
    static Result<std::shared_ptr<Setup>> open(std::shared_ptr<Source> source);

    const std::vector<Entry>& entries() const { return entries_; }
    const std::shared_ptr<Source>& source() const { return source_; }
    std::uint64_t data_start() const { return data_start_; }
    std::uint64_t data_len() const { return data_len_; }
    std::uint32_t rotation() const { return rotation_; }

    // The index must name an entry of entries() (here and below).
    Result<Bytes> read(std::size_t index) const;
    // Bytes of the entry from offset: min(buffer, size - offset), 0 at or
    // past the end. A compressed entry is decoded from its start as far as
    // the bytes asked for, and to its end when they reach it, so that the
    // read of its last bytes finds a damaged end.
    Result<std::size_t> read_at(std::size_t index, std::uint64_t offset, std::span<std::uint8_t> buffer) const;
    // Up to buffer.size() bytes of the data area from a logical position,
    // through the rotation (the entry heads are read with 5).
    Result<std::size_t> read_logical(std::uint64_t pos, std::span<std::uint8_t> buffer) const;
    // Decodes the compressed entry index from its start into out, until out
    // wants no more bytes or the entry ends. The entry's last piece is
    // published only once the stream has proved whole and as long as the
    // list says, so that a damaged entry's error reaches every reader of its
    // end.
    Result<void> decode(std::size_t index, EntryOutput& out) const;

private:
    Setup() = default;

    std::vector<Entry> entries_;
    std::shared_ptr<Source> source_;
    std::uint64_t data_start_ = 0;
    std::uint64_t data_len_ = 0;
    std::uint32_t rotation_ = 0;
};

// Whether an error of Setup::open says that the program holds an installer
// archive that cannot be read (cut short, a broken file list: invalid_data),
// rather than that it is no installer at all (wrong_format) or could not be
// read (the source's own error).
bool is_damaged(const Error& e);

}  // namespace zq::gentee
