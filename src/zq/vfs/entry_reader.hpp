#pragma once
// How the files of installer archives are read. By default a read goes to
// the archive itself, which keeps nothing it decoded; each thread keeps only
// the last compressed entry it read in pieces, decoded whole, which suits a
// program that reads one file after the other. A program that reads the
// same entries again and again, in pieces and for several clients at once
// (the web server), installs a reader that keeps what it decoded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zq/error.hpp"
#include "zq/io/io.hpp"

namespace zq::gentee {
class Setup;
}

namespace zq::vfs {

class EntryReader {
public:
    virtual ~EntryReader() = default;
    // The whole of entry index of the archive.
    virtual Result<io::Bytes> read(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index) const = 0;
    // Bytes of the entry from offset, as gentee::Setup::read_at answers them.
    virtual Result<std::size_t> read_at(const std::shared_ptr<const gentee::Setup>& setup, std::size_t index,
                                        std::uint64_t offset, std::span<std::uint8_t> buffer) const = 0;
};

// Makes reader answer every installer entry read that begins later. The
// reader must live until the process ends; install it once, at start.
void install_entry_reader(const EntryReader& reader);

}  // namespace zq::vfs
