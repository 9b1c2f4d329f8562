/*
 * Wraps open host files as positional sources and cuts byte regions out of other sources; a region
 * fixes its length when built, then clamps each read to that length and forwards it to the base at
 * start plus offset.
 */
#include "zq/io/source.hpp"

#include <algorithm>

#include "zq/io/io.hpp"
#include "zq/text/text.hpp"

namespace zq::io {

Result<std::shared_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    auto opened = open_regular(path);
    if (!opened) return fail(opened.error());
    return std::shared_ptr<FileSource>(new FileSource(std::move(opened->fd), opened->size, path));
}

std::string FileSource::name() const { return display(path_); }

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    // Positional reads: threads sharing the file never move each other's
    // file position.
    return pread_full(fd_.get(), offset, buffer);
}

RegionSource::RegionSource(std::shared_ptr<const Source> base, std::uint64_t start, std::uint64_t len)
    : base_(std::move(base)), start_(start) {
    const std::uint64_t whole = base_->len();
    // Cut at the base's end: with a base of 100 bytes, start 90 and len 50 give 10; start 120
    // gives 0.
    len_ = start >= whole ? 0 : std::min(len, whole - start);
}

Result<std::size_t> RegionSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset >= len_) return std::size_t{0};
    // Without this cap a read would run on into base bytes after the region.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), len_ - offset));
    return base_->read_at(start_ + offset, buffer.first(n));
}

}  // namespace zq::io
