#include "zq/gentee/gentee.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "zq/bytes/le.hpp"
#include "zq/io/io.hpp"
#include "zq/iso/iso.hpp"
#include "zq/ppmd/block_decoder.hpp"
#include "zq/ppmd/ppmd.hpp"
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

std::shared_ptr<const Decoding> Setup::decoding(std::size_t index, bool background) const {
    const Entry& e = entries_[index];
    return cache_.get(
        index, e.size,
        [this, &e](Decoding& out, const DecodedCache::Turn& turn) -> Result<void> {
            note_decode_begun(e.name);
            const auto start = std::chrono::steady_clock::now();
            auto r = decode_entry(e, out, turn);
            if (r) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                note_decode_line(fmt::format("decoded {} in {} ms", e.name, ms.count()));
            } else {
                note_decode_line(fmt::format("failed {}: {}", e.name, r.error().text()));
            }
            return r;
        },
        background);
}

Result<void> Setup::decode_entry(const Entry& e, Decoding& out, const DecodedCache::Turn& turn) const {
    // packed is part of the data area, which open checked against the source.
    Bytes packed(static_cast<std::size_t>(e.packed));
    auto got = read_logical(e.offset, packed);
    if (!got) return fail(got.error());
    if (*got < packed.size()) return bad(fmt::format("installer archive: {}: data cut short", e.name));
    auto stream = StreamDecoder::open(packed);
    if (!stream) return fail(stream.error());
    // Every piece is published as soon as it is decoded but the last, which
    // waits until the stream has proved whole and as long as the list says:
    // a damaged entry's error then reaches every reader of its last piece.
    std::uint64_t decoded = 0;
    std::size_t last = 0;
    for (;;) {
        if (!turn()) return bad(fmt::format("installer archive: {}: decoding stopped", e.name));
        auto room = out.next_piece();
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
    return decoding(index, false)->read_at(offset, buffer.first(want));
}

Result<void> Setup::warm(std::size_t index) const {
    if (entries_[index].stored) return {};
    return decoding(index, true)->wait();
}

Result<Bytes> Setup::read(std::size_t index) const {
    const Entry& e = entries_[index];
    if (!e.stored) {
        // Allocate only once the decoded length is known to be the size.
        auto d = decoding(index, false);
        if (auto done = d->wait(); !done) return fail(done.error());
        Bytes out(static_cast<std::size_t>(e.size));
        auto got = d->read_at(0, out);
        if (!got) return fail(got.error());
        return out;
    }
    // A stored entry lies within the data area (open checked it).
    Bytes out(static_cast<std::size_t>(e.size));
    auto got = read_at(index, 0, out);
    if (!got) return fail(got.error());
    if (*got < out.size()) return bad(fmt::format("installer archive: {}: data cut short", e.name));
    return out;
}

}  // namespace zq::gentee
