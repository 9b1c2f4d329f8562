#pragma once
// ISO 9660 disc images, plain or as raw 2352/2448-byte sector dumps, read
// without mounting: the whole directory tree is loaded once by open, then
// files are looked up by path and read at any byte offset.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zq/error.hpp"
#include "zq/iso/volume.hpp"

namespace zq::iso {

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;

// Every piece of data the reader interprets lives in logical blocks of this size.
constexpr std::uint64_t block_size = 2048;

struct Extent {
    std::uint32_t block = 0;
    std::uint64_t length = 0;
};

// One file or directory. Nodes are named by their index in Image::nodes;
// index 0 is the root directory.
struct Node {
    std::string name;  // as recorded (version suffix and trailing dot gone); empty for the root
    std::vector<Extent> extents;  // in logical order; never empty
    std::vector<std::size_t> children;  // in record order; empty for files
    // Children keyed by the Unicode lower-case form of their names; the first
    // record of a name wins.
    std::unordered_map<std::string, std::size_t> by_name;
    std::uint64_t size = 0;  // sum of the extent lengths
    bool dir = false;
};

// One parsed directory record.
struct Rec {
    std::string name;  // empty for dot records
    std::uint64_t size = 0;
    std::uint32_t lba = 0;
    bool dir = false;
    bool multi = false;  // further extents of the same file follow
    bool dot = false;    // the directory itself or its parent
};

// Parses one whole directory record (byte 0 is its length); none for records
// that are too short, associated files, or names that are empty or hold "/"
// or NUL.
std::optional<Rec> parse_record(std::span<const std::uint8_t> record, bool joliet);

// True when path is a regular file that a disc image container recognises
// by its content (an ISO 9660 image, a raw sector dump, a UDIF disk image,
// a cue sheet); every failure answers false. Only a few small pieces at the
// file's start and end are read.
bool is_image(const Path& path);

// A name ending in ".cue" (any letter case): a cue sheet, which stands for
// the binary file of its first data track.
bool is_cue_name(const Path& path);
// A cue sheet by its name or, whatever its name, by its content.
bool is_cue(const Path& path);
// The binary file of the cue sheet's first data track (MODE1/2352,
// MODE2/2352 or MODE1/2048), relative to the cue sheet's folder; an error
// when there is none, or when that file is missing (naming it).
Result<Path> cue_data_file(const Path& cue);

class Image {
public:
    // Opens and validates the image and reads its whole directory tree.
    static Result<std::shared_ptr<Image>> open(const Path& path);
    // The same over a volume already taken out of its container; path names
    // the image in messages.
    static Result<std::shared_ptr<Image>> open(const Path& path, Volume volume);

    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    Path path;
    std::string label;  // volume identifier of the primary descriptor
    std::vector<Node> nodes;
    std::uint64_t sector_size = block_size;  // bytes per sector in the file: 2048, 2352 or 2448
    std::uint64_t data_offset = 0;           // of the user data inside a file sector: 0, 16 or 24
    bool joliet = false;                     // names came from a Joliet descriptor
    // What open found damaged but could read around: an image shorter than
    // the volume its descriptor states, records whose data lies past the end
    // of the file (left out of the tree). Each is said once, by whoever
    // announces the image.
    std::vector<std::string> warnings;
    bool cut_short = false;  // the first warning says the image is shorter than its volume

    // Walks rel from start, case-insensitively; "." is skipped, and a root,
    // ".." or drive prefix finds nothing. An empty path yields start.
    std::optional<std::size_t> lookup(std::size_t start, const Path& rel) const;
    // The entry of a directory node whose lower-case name equals name's.
    std::optional<std::size_t> child(std::size_t node, std::string_view name) const;

    // The node's whole content.
    Result<Bytes> read(std::size_t node) const;
    // Bytes of the node's content from offset; short only when the file
    // ends first, 0 at or past its end. An image that ends before the file
    // does (it shrank since it was opened) is an error: the bytes missing
    // are never passed off as data.
    Result<std::size_t> read_at(std::size_t node, std::uint64_t offset, std::span<std::uint8_t> buffer) const;

    // One logical block; "{}: block {} past the end" when the image ends inside it.
    Result<Bytes> block(std::uint32_t number) const;
    // Logical data from byte offset after the start of block number (offset
    // may exceed a block); short only at the end of the file.
    Result<std::size_t> read_blocks(std::uint32_t number, std::uint64_t offset, std::span<std::uint8_t> buffer) const;

private:
    Image() = default;
    Result<void> read_tree(std::span<const std::uint8_t> root_record);
    // Logical bytes that the file holds from block number onwards.
    std::uint64_t logical_bytes_from(std::uint32_t number) const;

    std::shared_ptr<const io::Source> blocks_;  // the logical blocks
    std::uint64_t stored_len_ = 0;              // bytes the container holds for them
};

}  // namespace zq::iso
