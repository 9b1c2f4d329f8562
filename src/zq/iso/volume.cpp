// The table of disc image containers, sniffing by content, and the two
// containers that hold ISO 9660 sectors as they are: plain images and raw
// sector dumps.

#include "zq/iso/volume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"

namespace zq::iso {
namespace {

constexpr std::uint64_t logical_block = 2048;

// The sector layouts a dump may be stored in, in the order they are probed.
// A raw Mode 2 dump has subheader bytes where Mode 1 has its data, so Mode 1
// at offset 16 cannot match it; the order only matters for crafted files.
struct Layout {
    std::uint64_t sector_size;
    std::uint64_t data_offset;
};
constexpr Layout plain_layout{2048, 0};
constexpr Layout raw_layouts[] = {
    {2352, 16},  // raw Mode 1: 12 sync bytes and a 4-byte header before the data
    {2352, 24},  // raw Mode 2 Form 1: sync, header, 8-byte subheader
    {2448, 16},  // raw Mode 1 with 96 bytes of subchannel data per sector
    {2448, 24},  // raw Mode 2 Form 1 with subchannel data
};

// The first volume descriptor lies in block 16; its bytes 1..5 are "CD001".
constexpr std::uint64_t first_descriptor = 16;

// Whether the layout's first volume descriptor is there. A file too short
// for the probe answers none: no later (larger) layout can fit either.
std::optional<bool> has_descriptor(Probe& probe, const Layout& l) {
    const std::uint64_t pos = first_descriptor * l.sector_size + l.data_offset;
    if (probe.size() < pos + 6) return std::nullopt;
    auto bytes = probe.head(pos, 6);
    return bytes && std::memcmp(bytes->data() + 1, "CD001", 5) == 0;
}

std::optional<Layout> raw_layout(Probe& probe) {
    for (const Layout& l : raw_layouts) {
        auto found = has_descriptor(probe, l);
        if (!found) return std::nullopt;
        if (*found) return l;
    }
    return std::nullopt;
}

// Raw sectors are fetched this many at a time with one scattering read, so a
// large read costs one system call per run of sectors, not per sector. Two
// buffer pieces per sector stay well below the system's limit (IOV_MAX, 1024).
constexpr std::size_t raw_batch_sectors = 256;
// The bytes between one sector's user data and the next one's (the trailer
// and the next header) of the largest layout.
constexpr std::size_t max_sector_gap = 2448 - 2048;

constexpr Format table[] = {
    // A UDIF image may hold its volume uncompressed at the same place a plain
    // image does; its trailer is the surer sign, so it is asked first.
    {"Apple disk image (UDIF)", sniff_udif, open_udif},
    {"ISO 9660 image", sniff_plain, open_plain},
    {"raw sector dump", sniff_raw, open_raw},
    {"cue sheet", sniff_cue, open_cue},
};

}  // namespace

std::optional<std::span<const std::uint8_t>> Probe::head(std::uint64_t offset, std::size_t n) {
    const std::uint64_t end = offset + n;
    if (end > head_limit || end > size()) return std::nullopt;
    if (offset < window_at_ || end > window_at_ + window_.size()) {
        // A window of at least 2 KiB: the probes of the raw layouts lie
        // within one, and a file turned down costs a few small reads. A
        // file no longer than the head is read whole, once, and that one
        // read serves every probe of it, its tail's too.
        const bool whole = size() <= head_limit;
        const std::uint64_t at = whole ? 0 : offset;
        const std::uint64_t want =
            whole ? size() : std::min<std::uint64_t>(std::max<std::uint64_t>(n, 2048), size() - offset);
        window_.resize(static_cast<std::size_t>(want));
        window_at_ = at;
        auto got = file_->read_at(at, window_);
        window_.resize(got ? *got : 0);
        if (window_.size() < end - window_at_) return std::nullopt;
    }
    return std::span<const std::uint8_t>(window_).subspan(static_cast<std::size_t>(offset - window_at_), n);
}

std::optional<std::span<const std::uint8_t>> Probe::tail(std::size_t n) {
    if (n > tail_limit || size() < n) return std::nullopt;
    if (size() <= head_limit) return head(size() - n, n);
    if (!tail_read_) {
        tail_read_ = true;
        const std::uint64_t want = std::min<std::uint64_t>(tail_limit, size());
        tail_.resize(want);
        auto got = file_->read_at(size() - want, tail_);
        if (!got || *got != want) tail_.clear();
    }
    if (tail_.size() < n) return std::nullopt;
    return std::span<const std::uint8_t>(tail_).last(n);
}

std::span<const Format> formats() { return table; }

const Format* sniff(const Path& path) {
    auto file = io::FileSource::open(path);
    if (!file) return nullptr;
    Probe probe(*file);
    for (const Format& f : table)
        if (f.sniff(probe)) return &f;
    return nullptr;
}

bool has_image_extension(const Path& path) {
    const std::string ext = path.extension().native();
    if (ext.size() < 2) return false;
    const std::string low = ascii_lower(std::string_view(ext).substr(1));
    return std::find(std::begin(image_extensions), std::end(image_extensions), low) != std::end(image_extensions);
}

Result<Volume> open_volume(const Path& path) {
    auto file = io::FileSource::open(path);
    if (!file) return fail(file.error());
    Probe probe(*file);
    for (const Format& f : table)
        if (f.sniff(probe)) return f.open(*file, probe);
    const std::string shown = display(path);
    if (iequals(path.extension().native(), ".dmg"))
        return fail(ErrorKind::invalid_data,
                    fmt::format("{}: not a disk image: no UDIF trailer (\"koly\") in its last 512 bytes; "
                                "a copy that did not finish?",
                                shown));
    return fail(ErrorKind::invalid_data, fmt::format("{}: not an ISO 9660 image", shown));
}

// --- plain images -----------------------------------------------------------

bool sniff_plain(Probe& probe) { return has_descriptor(probe, plain_layout).value_or(false); }

Result<Volume> open_plain(std::shared_ptr<const io::FileSource> file, Probe&) {
    Volume v;
    v.stored_len = file->len();
    v.blocks = std::move(file);
    return v;
}

// --- raw sector dumps -------------------------------------------------------

bool sniff_raw(Probe& probe) { return raw_layout(probe).has_value(); }

Result<Volume> open_raw(std::shared_ptr<const io::FileSource> file, Probe& probe) {
    auto layout = raw_layout(probe);
    if (!layout) return fail(ErrorKind::invalid_data, fmt::format("{}: not an ISO 9660 image", file->name()));
    Volume v;
    v.sector_size = layout->sector_size;
    v.data_offset = layout->data_offset;
    v.stored_len = file->len();
    v.blocks = std::make_shared<SectorSource>(std::move(file), layout->sector_size, layout->data_offset);
    return v;
}

SectorSource::SectorSource(std::shared_ptr<const io::FileSource> file, std::uint64_t sector_size,
                           std::uint64_t data_offset)
    : file_(std::move(file)), sector_size_(sector_size), data_offset_(data_offset) {
    const std::uint64_t stored = file_->len();
    const std::uint64_t rest = stored % sector_size_;
    len_ = stored / sector_size_ * logical_block;
    if (rest > data_offset_) len_ += std::min(logical_block, rest - data_offset_);
}

// Each sector's user data goes straight into the caller's buffer; the
// headers and trailers between them land in a scratch area, so a run of
// sectors costs one read.
Result<std::size_t> SectorSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset >= len_) return std::size_t{0};
    if (buffer.size() > len_ - offset) buffer = buffer.first(static_cast<std::size_t>(len_ - offset));
    std::uint8_t gap[max_sector_gap];
    iovec iov[2 * raw_batch_sectors];
    std::uint64_t p = offset;
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t in = p % logical_block;
        const std::uint64_t raw_pos = p / logical_block * sector_size_ + data_offset_ + in;
        std::size_t count = 0, planned = done;
        for (std::size_t k = 0; k < raw_batch_sectors && planned < buffer.size(); ++k) {
            if (k > 0) iov[count++] = {gap, static_cast<std::size_t>(sector_size_ - logical_block)};
            const std::size_t piece =
                std::min<std::size_t>(buffer.size() - planned, logical_block - (k == 0 ? in : 0));
            iov[count++] = {buffer.data() + planned, piece};
            planned += piece;
        }
        const ssize_t n = sys::read_scattered(file_->fd(), iov, static_cast<int>(count), raw_pos);
        if (n < 0) return fail(last_os_error());
        if (n == 0) break;
        // Count the user-data bytes that arrived; a read that stops early
        // (the end of the file) is picked up again from there.
        std::size_t left = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < count && left > 0; ++i) {
            const std::size_t take = std::min(left, iov[i].iov_len);
            left -= take;
            if (iov[i].iov_base != gap) {
                done += take;
                p += take;
            }
            if (take < iov[i].iov_len) break;
        }
    }
    return done;
}

}  // namespace zq::iso
