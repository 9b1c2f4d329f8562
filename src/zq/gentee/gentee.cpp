#include "zq/gentee/gentee.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "zq/bytes/le.hpp"
#include "zq/io/io.hpp"
#include "zq/iso/iso.hpp"
#include "zq/limits.hpp"
#include "zq/text/text.hpp"

namespace zq::gentee {

namespace {

// The archive is looked for only this far into the setup program.
constexpr std::size_t search_limit = 4u << 20;
// A file list never decodes to more than this.
constexpr std::size_t list_limit = 16u << 20;
constexpr std::size_t header_size = ArchiveHeader::size;
// A stored entry's head: byte 0 is 0, bytes 1..4 its size.
constexpr std::size_t entry_head = 5;


std::unexpected<Error> bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }
// A program that holds no installer archive at all, as opposed to one whose
// archive is damaged.
std::unexpected<Error> not_installer(std::string message) { return fail(ErrorKind::wrong_format, std::move(message)); }


}  // namespace

// --- sources ------------------------------------------------------------

IsoSource::IsoSource(std::shared_ptr<const iso::Image> image, std::size_t node)
    : image_(std::move(image)), node_(node) {}

std::uint64_t IsoSource::len() const { return image_->nodes[node_].size; }

Result<std::size_t> IsoSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    return image_->read_at(node_, offset, buffer);
}



// --- archive ------------------------------------------------------------

bool is_damaged(const Error& e) { return e.kind == ErrorKind::invalid_data; }

Result<std::shared_ptr<Setup>> Setup::open(std::shared_ptr<Source> source) {
    const std::uint64_t n = source->len();
    std::uint8_t mz[2];
    auto got = source->read_at(0, mz);
    if (!got) return fail(got.error());
    if (*got < 2 || mz[0] != 'M' || mz[1] != 'Z') return not_installer("not a Windows program");

    Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(n, search_limit)));
    got = source->read_at(0, head);
    if (!got) return fail(got.error());
    head.resize(*got);

    std::optional<std::uint64_t> found;
    // An archive header that claims more bytes than the program has: the
    // program was cut short (a copy that stopped early), not some other file.
    std::optional<std::uint64_t> cut_end;
    ArchiveHeader h;
    for (std::size_t p = 0; p + 4 <= head.size(); ++p) {
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(head.data() + p, 'G', head.size() - p));
        if (!hit) break;
        p = static_cast<std::size_t>(hit - head.data());
        auto read = read_header(std::span(head).subspan(p));
        if (!read) continue;
        h = *read;
        const std::uint64_t a = h.archive_size, b = h.data_size;
        if (p + a > n && a > b && !cut_end) cut_end = p + a;
        if (p + a != n || a <= b) continue;
        found = p;
        break;
    }
    if (!found && cut_end)
        return bad(fmt::format("installer archive cut short ({} of {} bytes): a copy that did not finish?", n,
                               *cut_end));
    if (!found) return not_installer("no installer archive (not a Gentee setup program, or a multi-volume one)");
    const std::uint64_t p = *found;
    const std::uint64_t a = h.archive_size, b = h.data_size, c = h.rotation;
    if (b < c) return bad("installer archive: bad header");

    // The archive ends at the source's end, so the list lies within it.
    const std::uint64_t list_len = a - b > header_size ? a - b - header_size : 0;
    Bytes list(static_cast<std::size_t>(list_len));
    got = source->read_at(p + header_size, list);
    if (!got) return fail(got.error());
    if (*got < list.size()) return bad("installer archive: file list cut short");
    auto decoded = decode_stream(list, list_limit);
    if (!decoded) return fail(decoded.error());
    auto entries = parse_list(decoded->bytes);
    if (!entries) return fail(entries.error());

    std::uint64_t total = 0;
    for (const auto& e : *entries) total += e.packed;
    if (total != b) return bad(fmt::format("installer archive: the entries take {} bytes, the data area {}", total, b));

    std::shared_ptr<Setup> setup(new Setup());
    setup->source_ = std::move(source);
    setup->data_start_ = p + a - b;
    setup->data_len_ = b;
    setup->rotation_ = static_cast<std::uint32_t>(c);
    for (auto& e : *entries) {
        // A head that the data area cuts short reads as zeros.
        std::uint8_t h[entry_head] = {};
        auto r = setup->read_logical(e.offset, h);
        if (!r) return fail(r.error());
        if (h[0] == 0) {
            if (e.size != le::u32(h + 1) || e.packed != e.size + entry_head)
                return bad(fmt::format("installer archive: {}: stored size does not match", e.name));
            e.stored = true;
        }
    }
    setup->entries_ = std::move(*entries);
    return setup;
}

Result<std::size_t> Setup::read_logical(std::uint64_t pos, std::span<std::uint8_t> buffer) const {
    if (pos >= data_len_) return std::size_t{0};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), data_len_ - pos));
    // Logical x lies at data_start + x + C below B - C, at data_start + x - (B - C) from there.
    const std::uint64_t split = data_len_ - rotation_;
    std::size_t done = 0;
    while (done < want) {
        const std::uint64_t x = pos + done;
        std::uint64_t physical;
        std::size_t piece;
        if (x < split) {
            physical = data_start_ + x + rotation_;
            piece = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, split - x));
        } else {
            physical = data_start_ + (x - split);
            piece = want - done;
        }
        auto r = source_->read_at(physical, buffer.subspan(done, piece));
        if (!r) return fail(r.error());
        done += *r;
        if (*r < piece) break;
    }
    return done;
}

namespace {

// The whole entry, in memory that grows as the bytes are decoded: an entry
// whose list record claims far more bytes than its data gives takes only
// what was decoded.
class WholeEntry final : public EntryOutput {
public:
    explicit WholeEntry(std::uint64_t size) : size_(size) {}
    std::span<std::uint8_t> room() override {
        if (used_ >= size_) return {};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limits::stream_piece, size_ - used_));
        bytes_.resize(used_ + n);
        return std::span(bytes_).subspan(used_, n);
    }
    void publish(std::size_t n) override { used_ += n; }
    Bytes take() {
        bytes_.resize(used_);
        return std::move(bytes_);
    }

private:
    const std::uint64_t size_;
    Bytes bytes_;
    std::size_t used_ = 0;
};

// Bytes [from, from + buffer.size()) of an entry, taken from its decoded
// pieces as they pass through one piece of scratch memory.
class EntryWindow final : public EntryOutput {
public:
    EntryWindow(std::uint64_t size, std::uint64_t from, std::span<std::uint8_t> buffer)
        : size_(size), from_(from), buffer_(buffer) {}
    std::span<std::uint8_t> room() override {
        if (pos_ >= from_ + buffer_.size()) return {};
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limits::stream_piece, size_ - pos_));
        scratch_.resize(n);
        return scratch_;
    }
    void publish(std::size_t n) override {
        const std::uint64_t begin = std::max(pos_, from_), end = std::min(pos_ + n, from_ + buffer_.size());
        if (begin < end)
            std::memcpy(buffer_.data() + (begin - from_), scratch_.data() + (begin - pos_),
                        static_cast<std::size_t>(end - begin));
        pos_ += n;
    }

private:
    const std::uint64_t size_, from_;
    std::span<std::uint8_t> buffer_;
    std::uint64_t pos_ = 0;
    Bytes scratch_;
};

}  // namespace

Result<void> Setup::decode(std::size_t index, EntryOutput& out) const {
    const Entry& e = entries_[index];
    // packed is part of the data area, which open checked against the source.
    Bytes packed(static_cast<std::size_t>(e.packed));
    auto got = read_logical(e.offset, packed);
    if (!got) return fail(got.error());
    if (*got < packed.size()) return bad(fmt::format("installer archive: {}: data cut short", e.name));
    auto stream = StreamDecoder::open(packed);
    if (!stream) return fail(stream.error());
    // Every piece is published as soon as it is decoded but the last, which
    // waits until the stream has proved whole and as long as the list says.
    std::uint64_t decoded = 0;
    std::size_t last = 0;
    for (;;) {
        if (!out.go_on()) return bad(fmt::format("installer archive: {}: decoding stopped", e.name));
        auto room = out.room();
        // The reader has what it wanted: the rest is left undecoded.
        if (room.empty() && decoded < e.size) return {};
        room = room.first(static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), e.size - decoded)));
        if (room.empty()) break;
        auto n = stream->decode_some(room);
        if (!n) return fail(n.error());
        decoded += *n;
        if (*n < room.size()) break;
        if (decoded == e.size) {
            last = *n;
            break;
        }
        out.publish(*n);
    }
    if (auto r = stream->finish_block(); !r) return fail(r.error());
    if (decoded != e.size)
        return bad(fmt::format("installer archive: {}: decoded {} of {} bytes", e.name, decoded, e.size));
    out.publish(last);
    return {};
}

Result<std::size_t> Setup::read_at(std::size_t index, std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const Entry& e = entries_[index];
    if (offset >= e.size) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.size - offset));
    if (e.stored) return read_logical(e.offset + entry_head + offset, buffer.first(want));
    EntryWindow window(e.size, offset, buffer.first(want));
    if (auto r = decode(index, window); !r) return fail(r.error());
    return want;
}

Result<Bytes> Setup::read(std::size_t index) const {
    const Entry& e = entries_[index];
    if (!e.stored) {
        WholeEntry whole(e.size);
        if (auto r = decode(index, whole); !r) return fail(r.error());
        return whole.take();
    }
    // A stored entry lies within the data area (open checked it).
    Bytes out(static_cast<std::size_t>(e.size));
    auto got = read_at(index, 0, out);
    if (!got) return fail(got.error());
    if (*got < out.size()) return bad(fmt::format("installer archive: {}: data cut short", e.name));
    return out;
}

}  // namespace zq::gentee
