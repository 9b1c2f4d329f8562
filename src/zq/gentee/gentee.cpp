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
// A stream's PPMd blocks decode to at most S units of this, plus a slack
// of block_slack bytes; decoding stops there and the rest of a longer block
// is dropped, so a damaged block cannot make the decoder produce without end.
constexpr std::size_t block_unit = 102400;
constexpr std::size_t block_slack = 16;
// A stored entry's head: byte 0 is 0, bytes 1..4 its size.
constexpr std::size_t entry_head = 5;


std::unexpected<Error> bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

// The two answers for a program that holds no installer archive at all, as
// opposed to one whose archive is damaged.
constexpr std::string_view not_a_program = "not a Windows program";
constexpr std::string_view no_archive = "no installer archive (not a Gentee setup program, or a multi-volume one)";


}  // namespace

// --- sources ------------------------------------------------------------

Result<std::shared_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    auto opened = io::open_regular(path);
    if (!opened) return fail(opened.error());
    const int fd = *opened;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        Error e = last_os_error();
        ::close(fd);
        return fail(std::move(e));
    }
    return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    // Positional reads: threads sharing the archive never move each other's
    // file position.
    return io::pread_full(fd_, offset, buffer);
}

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
Result<Decoded> decode_stream(std::span<const std::uint8_t> stream, std::size_t wanted) {
    if (stream.size() < 4) return bad("installer stream: too short");
    const std::uint8_t mem = stream[0], order = stream[1], units = stream[2], flags = stream[3];
    if (mem == 0 || order < 2 || order > ppmd::max_order)
        return bad(fmt::format("installer stream: unknown parameters [{:02x}, {:02x}, {:02x}, {:02x}]", mem, order,
                               units, flags));
    std::size_t pos = 4;
    std::optional<std::size_t> count;  // none: open count
    if (flags & 2) {
        count = 1;
    } else if (flags & 4) {
        if (stream.size() < 5) return bad("installer stream: too short");
        count = stream[4];
        pos = 5;
    }
    Decoded out;
    if (count && *count == 0) {
        out.consumed = pos;
        return out;
    }
    const std::size_t cap = units * block_unit + block_slack;
    std::optional<ppmd::Model> model;
    std::size_t blocks = 0;
    bool prev_ppmd = false;
    while (out.bytes.size() < wanted) {
        if (stream.size() - pos < 4) return bad("installer stream: cut short");
        const std::uint32_t head = le::u32(stream.data() + pos);
        pos += 4;
        if (head == 0 && !count) break;
        const std::size_t len = head & 0x7FFFFFFF;
        if (len > stream.size() - pos) return bad("installer stream: cut short");
        auto payload = stream.subspan(pos, len);
        pos += len;
        if (head & 0x80000000) {
            out.bytes.insert(out.bytes.end(), payload.begin(), payload.end());
            prev_ppmd = false;
        } else {
            if (!model) {
                auto created = ppmd::Model::create(mem);
                if (!created) return bad("installer stream: " + created.error().text());
                model.emplace(std::move(*created));
            }
            const std::uint32_t block_order = (flags & 1) && blocks > 0 && prev_ppmd ? 1 : order;
            auto block = model->decode(payload, block_order, cap);
            if (!block) return bad("installer stream: " + block.error().text());
            if (out.bytes.empty())
                out.bytes = std::move(*block);
            else
                out.bytes.insert(out.bytes.end(), block->begin(), block->end());
            prev_ppmd = true;
        }
        ++blocks;
        if (count && blocks == *count) break;
    }
    if (out.bytes.size() > wanted) out.bytes.resize(wanted);
    out.consumed = pos;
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

bool is_damaged(const Error& e) {
    return e.kind == ErrorKind::invalid_data && e.message != not_a_program && e.message != no_archive;
}

Result<std::shared_ptr<Setup>> Setup::open(std::shared_ptr<Source> source) {
    const std::uint64_t n = source->len();
    std::uint8_t mz[2];
    auto got = source->read_at(0, mz);
    if (!got) return fail(got.error());
    if (*got < 2 || mz[0] != 'M' || mz[1] != 'Z') return bad(std::string(not_a_program));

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
    if (!found) return bad(std::string(no_archive));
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

Result<std::shared_ptr<const Bytes>> Setup::decoded(std::size_t index) const {
    return cache_.get(index, [&]() -> Result<Bytes> {
        const Entry& e = entries_[index];
        // packed is part of the data area, which open checked against the source.
        Bytes packed(static_cast<std::size_t>(e.packed));
        auto got = read_logical(e.offset, packed);
        if (!got) return fail(got.error());
        if (*got < packed.size()) return bad(fmt::format("installer archive: {}: data cut short", e.name));
        // The output grows with the decoded blocks (each at most the stream's
        // block cap), never by the size the list claims.
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(e.size, SIZE_MAX));
        auto out = decode_stream(packed, wanted);
        if (!out) return fail(out.error());
        if (out->bytes.size() != e.size)
            return bad(fmt::format("installer archive: {}: decoded {} of {} bytes", e.name, out->bytes.size(), e.size));
        return std::move(out->bytes);
    });
}

Result<std::size_t> Setup::read_at(std::size_t index, std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const Entry& e = entries_[index];
    if (offset >= e.size) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.size - offset));
    if (e.stored) return read_logical(e.offset + entry_head + offset, buffer.first(want));
    auto bytes = decoded(index);
    if (!bytes) return fail(bytes.error());
    std::memcpy(buffer.data(), (*bytes)->data() + offset, want);
    return want;
}

Result<Bytes> Setup::read(std::size_t index) const {
    const Entry& e = entries_[index];
    if (!e.stored) {
        // Allocate only once the decoded length is known to be the size.
        auto bytes = decoded(index);
        if (!bytes) return fail(bytes.error());
        return Bytes(**bytes);
    }
    // A stored entry lies within the data area (open checked it).
    Bytes out(static_cast<std::size_t>(e.size));
    auto got = read_at(index, 0, out);
    if (!got) return fail(got.error());
    if (*got < out.size()) return bad(fmt::format("installer archive: {}: data cut short", e.name));
    return out;
}

}  // namespace zq::gentee
