#pragma once
// Disc image files and the volumes they hold. A disc image reaches the
// player in one of several containers: a plain ISO 9660 image (.iso, .cdr,
// .toast), a raw sector dump (.bin, .img, .mdf), a cue sheet naming such a
// dump, an Apple UDIF disk image (.dmg). Each container is one row of one
// table: a sniff that looks at a file's content (never its name) and an
// open that turns the file into a source of 2048-byte logical blocks, which
// the ISO 9660 reader reads.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/error.hpp"
#include "zq/io/source.hpp"

namespace zq::iso {

using Path = std::filesystem::path;

// What an image file holds once its container is taken off.
struct Volume {
    std::shared_ptr<const io::Source> blocks;  // logical data, block 0 at offset 0
    std::uint64_t sector_size = 2048;  // bytes per block as stored: 2048, 2352 or 2448
    std::uint64_t data_offset = 0;     // of the user data inside a stored sector
    std::uint64_t stored_len = 0;      // bytes the container holds for the volume
    // Damage the container read around (a chunk table pointing outside the
    // data, say), said once at start-up by whoever announces the image.
    std::vector<std::string> warnings;
    // Called once the volume's directories have been read. A container that
    // hands out bytes before it has checked them (the start of a compressed
    // chunk whose check value covers the whole chunk) serves only checked
    // bytes from then on: directories are read defensively, file data is
    // served as it is.
    std::function<void()> directories_read;
};

// A file's first and last bytes, as sniffing sees them: only pieces of the
// first 64 KiB and the last 512 bytes are ever read, a few small reads a file.
class Probe {
public:
    static constexpr std::uint64_t head_limit = 64 * 1024;
    static constexpr std::uint64_t tail_limit = 512;

    explicit Probe(std::shared_ptr<const io::FileSource> file) : file_(std::move(file)) {}
    std::uint64_t size() const { return file_->len(); }
    // n bytes at offset when they lie inside the first head_limit bytes
    // (and inside the file); none otherwise.
    std::optional<std::span<const std::uint8_t>> head(std::uint64_t offset, std::size_t n);
    // The last n bytes (n at most tail_limit); none when the file is shorter.
    std::optional<std::span<const std::uint8_t>> tail(std::size_t n);
    const std::shared_ptr<const io::FileSource>& file() const { return file_; }

private:
    std::shared_ptr<const io::FileSource> file_;
    // The window of the head read last, and where it starts.
    std::vector<std::uint8_t> window_, tail_;
    std::uint64_t window_at_ = 0;
    bool tail_read_ = false;
};

// One container format.
struct Format {
    std::string_view name;
    bool (*sniff)(Probe& probe);
    Result<Volume> (*open)(std::shared_ptr<const io::FileSource> file, Probe& probe);
};
// Every container, in the order files are tried.
std::span<const Format> formats();

// The format whose sniff accepts the file at path; none for anything else,
// including files that cannot be opened.
const Format* sniff(const Path& path);
// Opens the file at path through the first format that accepts it; "{}: not
// an ISO 9660 image" when none does.
Result<Volume> open_volume(const Path& path);

// The names disc image files are commonly given, lower case, without the
// dot; a file of any other name (or none) is still tried by its content.
inline constexpr std::string_view image_extensions[] = {"iso", "cdr", "toast", "dmg", "img", "bin", "mdf", "cue"};
bool has_image_extension(const Path& path);

// Raw sectors: the 2048 user bytes of each sector of a raw dump, read a run
// of sectors at a time with one scattering read.
class SectorSource final : public io::Source {
public:
    SectorSource(std::shared_ptr<const io::FileSource> file, std::uint64_t sector_size, std::uint64_t data_offset);
    std::uint64_t len() const override { return len_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override;
    std::string name() const override { return file_->name(); }

private:
    std::shared_ptr<const io::FileSource> file_;
    std::uint64_t sector_size_, data_offset_, len_;
};

// The container rows, each in a file of its own.
bool sniff_plain(Probe& probe);
Result<Volume> open_plain(std::shared_ptr<const io::FileSource> file, Probe& probe);
bool sniff_raw(Probe& probe);
Result<Volume> open_raw(std::shared_ptr<const io::FileSource> file, Probe& probe);
bool sniff_udif(Probe& probe);
Result<Volume> open_udif(std::shared_ptr<const io::FileSource> file, Probe& probe);
bool sniff_cue(Probe& probe);
Result<Volume> open_cue(std::shared_ptr<const io::FileSource> file, Probe& probe);

}  // namespace zq::iso
