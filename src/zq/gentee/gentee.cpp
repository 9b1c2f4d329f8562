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
// Archive header, at position P of the source (little-endian):
//   0 "GEA\0" signature, 4 u16 header size (31), 12 u32 A archive size (P + A
//   is the source length), 19 u32 C rotation, 23 u32 B data area size; the
//   other bytes are not read. The file list stream follows the header, the
//   data area takes the last B bytes.
constexpr std::uint8_t signature[4] = {'G', 'E', 'A', 0};
constexpr std::size_t header_size = 31;
// A stream's PPMd blocks give at most S units of this, plus a slack of
// block_slack bytes; the rest of a longer block is decoded (the model goes
// on through it) but dropped, so a damaged block cannot make the output
// grow without end.
constexpr std::size_t block_unit = 102400;
constexpr std::size_t block_slack = 16;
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

// --- streams ------------------------------------------------------------

// Installer stream (used for the file list and for compressed entries):
//   0 M model memory in MiB (1..255), 1 O model order (2..16), 2 S block size
//   in units of 102400 bytes, 3 F flags (bit 0 solid, bit 1 a single block,
//   bit 2 a block count follows), 4 N block count when bit 2 is set and bit
//   1 clear. Each block: u32 head (bit 31 stored, bits 0..30 payload length)
//   and its payload; with an open count a head of 0 ends the stream.
struct StreamDecoder::Block {
    bool stored = false;
    std::span<const std::uint8_t> payload;  // a stored block's bytes not yet handed out
    std::optional<ppmd::BlockDecoder> ppmd;
    std::size_t out = 0;                    // bytes a PPMd block has given so far
};

StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

Result<StreamDecoder> StreamDecoder::open(std::span<const std::uint8_t> stream) {
    if (stream.size() < 4) return bad("installer stream: too short");
    const std::uint8_t mem = stream[0], order = stream[1], units = stream[2], flags = stream[3];
    if (mem == 0 || order < 2 || order > ppmd::max_order)
        return bad(fmt::format("installer stream: unknown parameters [{:02x}, {:02x}, {:02x}, {:02x}]", mem, order,
                               units, flags));
    StreamDecoder d;
    d.stream_ = stream;
    d.mem_ = mem;
    d.order_ = order;
    d.flags_ = flags;
    d.cap_ = units * block_unit + block_slack;
    d.pos_ = 4;
    if (flags & 2) {
        d.count_ = 1;
    } else if (flags & 4) {
        if (stream.size() < 5) return bad("installer stream: too short");
        d.count_ = stream[4];
        d.pos_ = 5;
    }
    if (d.count_ && *d.count_ == 0) d.over_ = true;
    return d;
}

// Reads the next block head and begins its block; a zero head of an open
// count ends the stream instead.
Result<void> StreamDecoder::next_block() {
    if (stream_.size() - pos_ < 4) return bad("installer stream: cut short");
    const std::uint32_t head = le::u32(stream_.data() + pos_);
    pos_ += 4;
    if (head == 0 && !count_) {
        over_ = true;
        return {};
    }
    const std::size_t len = head & 0x7FFFFFFF;
    if (len > stream_.size() - pos_) return bad("installer stream: cut short");
    auto payload = stream_.subspan(pos_, len);
    pos_ += len;
    auto block = std::make_unique<Block>();
    if (head & 0x80000000) {
        block->stored = true;
        block->payload = payload;
    } else {
        if (!model_) {
            auto created = ppmd::Model::create(mem_);
            if (!created) return bad("installer stream: " + created.error().text());
            model_.emplace(std::move(*created));
        }
        const std::uint32_t block_order = (flags_ & 1) && blocks_ > 0 && prev_ppmd_ ? 1 : order_;
        auto begun = ppmd::BlockDecoder::begin(*model_, payload, block_order);
        if (!begun) return bad("installer stream: " + begun.error().text());
        block->ppmd.emplace(std::move(*begun));
    }
    block_ = std::move(block);
    return {};
}

void StreamDecoder::end_block() {
    prev_ppmd_ = !block_->stored;
    block_.reset();
    ++blocks_;
    if (count_ && blocks_ == *count_) over_ = true;
}

Result<std::size_t> StreamDecoder::decode_some(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        if (!block_) {
            if (over_) break;
            if (auto r = next_block(); !r) return fail(r.error());
            continue;
        }
        if (block_->stored) {
            const std::size_t n = std::min(out.size() - done, block_->payload.size());
            std::memcpy(out.data() + done, block_->payload.data(), n);
            done += n;
            block_->payload = block_->payload.subspan(n);
            if (block_->payload.empty()) end_block();
            continue;
        }
        if (block_->out >= cap_) {
            // The block's bytes past the cap are decoded and dropped.
            if (auto r = finish_block(); !r) return fail(r.error());
            continue;
        }
        auto n = block_->ppmd->decode_some(out.subspan(done, std::min(out.size() - done, cap_ - block_->out)));
        if (!n) return bad("installer stream: " + n.error().text());
        done += *n;
        block_->out += *n;
        if (block_->ppmd->ended()) end_block();
    }
    return done;
}

Result<void> StreamDecoder::finish_block() {
    if (!block_) return {};
    if (!block_->stored) {
        std::uint8_t scratch[4096];
        while (!block_->ppmd->ended()) {
            auto n = block_->ppmd->decode_some(scratch);
            if (!n) return bad("installer stream: " + n.error().text());
        }
    }
    end_block();
    return {};
}

Result<Decoded> decode_stream(std::span<const std::uint8_t> stream, std::size_t wanted) {
    auto d = StreamDecoder::open(stream);
    if (!d) return fail(d.error());
    Decoded out;
    while (out.bytes.size() < wanted && !d->ended()) {
        // The output grows with what the stream gives, doubling each round,
        // never by the wanted length alone (which may be far off).
        const std::size_t at = out.bytes.size();
        const std::size_t ask = std::min(wanted - at, std::max<std::size_t>(at, 65536));
        out.bytes.resize(at + ask);
        auto n = d->decode_some(std::span(out.bytes).subspan(at));
        if (!n) return fail(n.error());
        out.bytes.resize(at + *n);
    }
    if (auto r = d->finish_block(); !r) return fail(r.error());
    out.consumed = d->consumed();
    return out;
}

// --- file list ----------------------------------------------------------

// List record (little-endian):
//   0 u16 L record length including these bytes (0 ends the list),
//   2 u32 packed, 6 u32 extra, 10..14 not read, 15 u32 size, 19..31 not read,
//   32 k items of 9 bytes whose first byte is 2 (skipped), then the byte 4
//   and the name up to a 0 byte or the record end (ISO 8859-1).
Result<std::vector<Entry>> parse_list(std::span<const std::uint8_t> list) {
    constexpr std::size_t min_record = 33;
    constexpr std::size_t item_size = 9;
    std::vector<Entry> entries;
    std::uint64_t offset = 0;
    std::size_t pos = 0;
    while (list.size() - pos >= 2) {
        const std::size_t len = le::u16(list.data() + pos);
        if (len == 0) break;
        if (len > list.size() - pos) return bad("installer file list: entry cut short");
        if (len < min_record) return bad("installer file list: entry too short");
        const std::uint8_t* rec = list.data() + pos;
        std::size_t at = 32;
        while (rec[at] == 2) {
            at += item_size;
            if (at >= len) return bad("installer file list: entry without a name");
        }
        if (rec[at] != 4) return bad("installer file list: entry without a name");
        ++at;
        std::size_t stop = at;
        while (stop < len && rec[stop] != 0) ++stop;
        std::string name = latin1_to_utf8(
            std::string_view(reinterpret_cast<const char*>(rec + at), stop - at));
        std::replace(name.begin(), name.end(), '\\', '/');
        Entry e;
        e.name = std::move(name);
        e.packed = le::u32(rec + 2);
        e.extra = le::u32(rec + 6);
        e.size = le::u32(rec + 15);
        e.offset = offset;
        offset += e.packed;
        entries.push_back(std::move(e));
        pos += len;
    }
    return entries;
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
    std::uint64_t a = 0, b = 0, c = 0;
    for (std::size_t p = 0; p + 4 <= head.size(); ++p) {
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(head.data() + p, 'G', head.size() - p));
        if (!hit) break;
        p = static_cast<std::size_t>(hit - head.data());
        if (head.size() - p < 4) break;
        if (std::memcmp(hit, signature, 4) != 0) continue;
        if (p + header_size > head.size() || le::u16(hit + 4) != header_size) continue;
        a = le::u32(hit + 12);
        c = le::u32(hit + 19);
        b = le::u32(hit + 23);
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
