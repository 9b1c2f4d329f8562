// Apple UDIF disk images (.dmg): the "CD/DVD master" and compressed images
// the Mac's disk tools make of a disc.
//
// The file ends with a 512-byte trailer (all fields big-endian):
//     0 "koly"   4 version (4)   8 header size (512)   12 flags
//    24 data fork offset   32 data fork length
//    56 segment number     60 segment count
//   216 XML offset        224 XML length        492 sector count
// The XML property list's resource-fork/blkx array holds one block table per
// partition, base64 in its Data element:
//     0 "mish"   4 version   8 first sector   16 sector count
//    24 data offset   200 chunk count   204 chunks of 40 bytes:
//        0 type   8 first sector (in the table)   16 sector count
//       24 stored offset   32 stored length
// Sectors are 512 bytes.

#include "zq/iso/udif.hpp"

#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "zq/bytes/be.hpp"
#include "zq/iso/volume.hpp"
#include "zq/media/inflate/inflate.hpp"
#include "zq/text/text.hpp"

namespace zq::iso {
namespace {

constexpr std::uint64_t sector_bytes = 512;
constexpr std::size_t trailer_size = 512;
constexpr std::size_t table_head = 204;
constexpr std::size_t chunk_size = 40;

// Chunk kinds.
constexpr std::uint32_t kind_zero = 0x00000000;
constexpr std::uint32_t kind_raw = 0x00000001;
constexpr std::uint32_t kind_ignore = 0x00000002;
constexpr std::uint32_t kind_adc = 0x80000004;
constexpr std::uint32_t kind_zlib = 0x80000005;
constexpr std::uint32_t kind_bzip2 = 0x80000006;
constexpr std::uint32_t kind_lzfse = 0x80000007;
constexpr std::uint32_t kind_lzma = 0x80000008;
constexpr std::uint32_t kind_comment = 0x7FFFFFFE;
constexpr std::uint32_t kind_end = 0xFFFFFFFF;

// The property list of a disc image is a few KiB to a few MiB (one table
// entry per 1 MiB of disk); anything far larger is not read into memory.
constexpr std::uint64_t max_plist = 64ull << 20;
// hdiutil writes chunks of 1 MiB decoded (2048 sectors); a chunk may be
// larger, but one that claims more than this is damage, not data.
constexpr std::uint64_t max_chunk_sectors = 64ull << 20 >> 9;
// Decoded chunks kept: a few times the largest chunk, so that a movie read
// by ranges, while other files are read between, decodes each chunk once.
constexpr std::uint64_t cache_chunks = 4;
// A read of a zlib chunk's first bytes decodes at least this far into it:
// the directories a disc's reader asks for one after the other at start-up
// usually lie close together, and each pause costs a look-up in the cache.
constexpr std::size_t decode_step = 64 * 1024;

std::uint64_t be64(const std::uint8_t* p) { return std::uint64_t{be::u32(p)} << 32 | be::u32(p + 4); }

Error bad(std::string text) { return Error{ErrorKind::invalid_data, std::move(text)}; }

std::string kind_name(std::uint32_t kind) {
    switch (kind) {
    case kind_zero: return "zero";
    case kind_raw: return "raw";
    case kind_ignore: return "free";
    case kind_adc: return "ADC";
    case kind_zlib: return "zlib";
    case kind_bzip2: return "bzip2";
    case kind_lzfse: return "LZFSE";
    case kind_lzma: return "LZMA";
    default: return fmt::format("0x{:08x}", kind);
    }
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else if (ch == '=' || ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
        else return std::nullopt;
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    return out;
}

// The text between open and close that follows from, and where it ends.
std::optional<std::string_view> element(std::string_view xml, std::size_t& from, std::string_view open,
                                        std::string_view close, std::size_t limit) {
    const std::size_t a = xml.find(open, from);
    if (a == std::string_view::npos || a >= limit) return std::nullopt;
    const std::size_t b = xml.find(close, a + open.size());
    if (b == std::string_view::npos || b > limit) return std::nullopt;
    from = b + close.size();
    return xml.substr(a + open.size(), b - a - open.size());
}

// One block table of the property list: its Data and its Name.
struct Table {
    std::string name;
    std::vector<std::uint8_t> data;
};

Result<std::vector<Table>> block_tables(std::string_view xml, const std::string& shown) {
    std::vector<Table> out;
    std::size_t at = xml.find("<key>blkx</key>");
    if (at == std::string_view::npos) return out;
    const std::size_t array_end = xml.find("</array>", at);
    if (array_end == std::string_view::npos) return fail(bad(fmt::format("{}: its property list is cut short", shown)));
    while (true) {
        std::size_t pos = at;
        auto dict = element(xml, pos, "<dict>", "</dict>", array_end);
        if (!dict) break;
        at = pos;
        Table t;
        std::size_t in = 0;
        if (std::size_t k = dict->find("<key>Name</key>"); k != std::string_view::npos) {
            in = k;
            if (auto s = element(*dict, in, "<string>", "</string>", dict->size())) t.name = std::string(*s);
        }
        in = dict->find("<key>Data</key>");
        if (in == std::string_view::npos) continue;
        auto data = element(*dict, in, "<data>", "</data>", dict->size());
        if (!data) continue;
        auto bytes = base64(*data);
        if (!bytes) return fail(bad(fmt::format("{}: a block table ({}) is not base64", shown, t.name)));
        t.data = std::move(*bytes);
        out.push_back(std::move(t));
    }
    return out;
}

Error convert_advice(const std::string& shown, std::string_view why) {
    return bad(fmt::format("{}: {}; convert it on a Mac first: hdiutil convert IMAGE -format UDZO -o NEW.dmg", shown,
                           why));
}

}  // namespace

// The classic Mac OS's ADC: a byte with the high bit set starts a run of
// (low 7 bits + 1) literal bytes; with 0x40 set, a copy of (low 6 bits + 4)
// bytes from a distance of (the next two bytes, big-endian) + 1; otherwise a
// copy of (bits 2..5 + 3) bytes from a distance of (bits 0..1, the next
// byte) + 1.
bool adc_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::size_t i = 0, o = 0;
    while (i < in.size() && o < out.size()) {
        const std::uint8_t b = in[i];
        if (b & 0x80) {
            const std::size_t n = (b & 0x7F) + 1u;
            if (i + 1 + n > in.size() || o + n > out.size()) return false;
            std::memcpy(out.data() + o, in.data() + i + 1, n);
            i += 1 + n;
            o += n;
            continue;
        }
        std::size_t n, distance;
        if (b & 0x40) {
            if (i + 3 > in.size()) return false;
            n = (b & 0x3Fu) + 4;
            distance = (std::size_t{in[i + 1]} << 8 | in[i + 2]) + 1;
            i += 3;
        } else {
            if (i + 2 > in.size()) return false;
            n = ((b & 0x3Cu) >> 2) + 3;
            distance = (std::size_t{b & 0x03u} << 8 | in[i + 1]) + 1;
            i += 2;
        }
        if (distance > o || o + n > out.size()) return false;
        // Byte by byte: a copy may overlap what it writes.
        for (std::size_t k = 0; k < n; ++k, ++o) out[o] = out[o - distance];
    }
    return o == out.size();
}

Result<std::shared_ptr<UdifDisk>> UdifDisk::open(std::shared_ptr<const io::FileSource> file,
                                                 std::vector<std::string>& warnings) {
    const std::string shown = file->name();
    const std::uint64_t file_len = file->len();
    if (file_len < trailer_size) return fail(bad(fmt::format("{}: too short for a disk image", shown)));
    std::uint8_t k[trailer_size];
    auto got = file->read_at(file_len - trailer_size, k);
    if (!got) return fail(got.error());
    if (*got != trailer_size || std::memcmp(k, "koly", 4) != 0)
        return fail(bad(fmt::format("{}: no UDIF trailer (\"koly\") at its end", shown)));
    const std::uint32_t segments = be::u32(k + 60);
    if (segments > 1)
        return fail(bad(fmt::format("{}: one segment of {} of a segmented disk image; join the segments into one "
                                    "image first: hdiutil convert IMAGE -format UDZO -o NEW.dmg",
                                    shown, segments)));
    const std::uint64_t fork_offset = be64(k + 24), fork_len = be64(k + 32);
    const std::uint64_t xml_offset = be64(k + 216), xml_len = be64(k + 224);
    const std::uint64_t sectors = be64(k + 492);
    if (xml_len == 0)
        return fail(convert_advice(shown, "an old-style disk image whose block tables are not in a property list"));
    if (xml_offset > file_len || xml_len > file_len - xml_offset || xml_len > max_plist)
        return fail(bad(fmt::format("{}: its property list lies outside the file: a copy that did not finish?",
                                    shown)));
    std::string xml(static_cast<std::size_t>(xml_len), '\0');
    got = file->read_at(xml_offset, std::span(reinterpret_cast<std::uint8_t*>(xml.data()), xml.size()));
    if (!got) return fail(got.error());
    if (*got != xml.size()) return fail(bad(fmt::format("{}: its property list is cut short", shown)));
    auto tables = block_tables(xml, shown);
    if (!tables) return fail(tables.error());
    if (tables->empty()) return fail(bad(fmt::format("{}: no block tables (blkx) in its property list", shown)));

    std::shared_ptr<UdifDisk> disk(new UdifDisk());
    disk->file_ = std::move(file);
    const std::uint64_t data_end = std::min(file_len, fork_offset + fork_len);
    std::uint64_t largest = 1;
    std::size_t outside = 0;
    for (const Table& t : *tables) {
        const auto& d = t.data;
        if (d.size() < table_head || std::memcmp(d.data(), "mish", 4) != 0)
            return fail(bad(fmt::format("{}: block table \"{}\" is damaged (no \"mish\" head)", shown, t.name)));
        const std::uint64_t first = be64(d.data() + 8), count = be64(d.data() + 16);
        const std::uint64_t data_offset = be64(d.data() + 24);
        const std::uint32_t n = be::u32(d.data() + 200);
        if (n > (d.size() - table_head) / chunk_size)
            return fail(bad(fmt::format("{}: block table \"{}\" is cut short", shown, t.name)));
        disk->partitions_.push_back({t.name, first, count});
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t* c = d.data() + table_head + std::size_t{i} * chunk_size;
            UdifChunk chunk;
            chunk.type = be::u32(c);
            if (chunk.type == kind_comment || chunk.type == kind_end) continue;
            chunk.sector = first + be64(c + 8);
            chunk.count = be64(c + 16);
            chunk.offset = fork_offset + data_offset + be64(c + 24);
            chunk.length = be64(c + 32);
            if (chunk.count == 0) continue;
            if (chunk.type == kind_lzfse)
                return fail(convert_advice(shown, "its chunks are LZFSE-compressed, which zq does not read"));
            if (chunk.count > max_chunk_sectors)
                return fail(bad(fmt::format("{}: a chunk of {} sectors at sector {}: a damaged block table", shown,
                                            chunk.count, chunk.sector)));
            const bool stored = chunk.type != kind_zero && chunk.type != kind_ignore;
            if (stored && (chunk.offset < fork_offset || chunk.offset > data_end ||
                           chunk.length > data_end - chunk.offset)) {
                chunk.outside = true;
                ++outside;
            }
            if (chunk.type != kind_raw && stored) largest = std::max(largest, chunk.count);
            disk->chunks_.push_back(chunk);
        }
    }
    std::sort(disk->chunks_.begin(), disk->chunks_.end(),
              [](const UdifChunk& a, const UdifChunk& b) { return a.sector < b.sector; });
    for (std::size_t i = 1; i < disk->chunks_.size(); ++i) {
        const UdifChunk& a = disk->chunks_[i - 1];
        if (a.sector + a.count > disk->chunks_[i].sector)
            return fail(bad(fmt::format("{}: its block tables overlap at sector {}: a damaged image", shown,
                                        disk->chunks_[i].sector)));
    }
    std::uint64_t end = disk->chunks_.empty() ? 0 : disk->chunks_.back().sector + disk->chunks_.back().count;
    disk->len_ = std::max(sectors, end) * sector_bytes;
    disk->cache_cap_ = cache_chunks * largest * sector_bytes;
    if (outside > 0)
        warnings.push_back(fmt::format("{}: {} chunk(s) of its block tables point outside the image's data: a "
                                       "damaged or cut image; the files stored there cannot be read",
                                       shown, outside));
    return disk;
}

// A zlib chunk is decoded only as far as reads have asked: opening a disc
// reads its volume descriptors and directories, which lie in the first tens
// of KiB of the first 1 MiB chunk. Its decoder then waits in the chunk, over the
// chunk's stored bytes, until a read asks for more. The bytes of a decoder
// paused before the end are not checked yet (the Adler-32 covers the whole
// chunk): they serve only the reads of the disc's directories, which are
// parsed defensively; once those are read, file data comes only from chunks
// decoded to their end and checked. Every other kind is decoded whole at once.
struct UdifDisk::Decoded {
    std::size_t size = 0;             // of the chunk, decoded
    std::vector<std::uint8_t> whole;  // the chunk, once decoded to its end
    // A paused chunk's stored bytes, read from the file as far as the
    // decoder has needed them (the rest of the buffer is not touched, so the
    // system gives it no memory), and its decoder.
    std::unique_ptr<std::uint8_t[]> stored;
    std::size_t stored_read = 0;
    std::optional<media::inflate::Inflater> rest;

    std::span<const std::uint8_t> ready() const { return rest ? rest->output() : std::span<const std::uint8_t>(whole); }
    // Memory held: a paused chunk has its output buffer and its input.
    std::uint64_t held(const UdifChunk& c) const { return rest ? size + c.length : whole.size(); }
};

Result<void> UdifDisk::decode(const UdifChunk& c, std::span<const std::uint8_t> in,
                              std::vector<std::uint8_t>& out) const {
    const std::size_t want = static_cast<std::size_t>(c.count * sector_bytes);
    bool ok = false;
    switch (c.type) {
    case kind_bzip2: {
        out.resize(want);
        unsigned int got = static_cast<unsigned int>(want);
        ok = want <= 0xFFFFFFFFu &&
             BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &got,
                                        const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                        static_cast<unsigned int>(in.size()), 0, 0) == BZ_OK &&
             got == want;
        break;
    }
    case kind_lzma: {
        out.resize(want);
        std::uint64_t memlimit = UINT64_MAX;
        std::size_t in_pos = 0, out_pos = 0;
        ok = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data(), &in_pos, in.size(), out.data(), &out_pos,
                                       out.size()) == LZMA_OK &&
             out_pos == want;
        break;
    }
    case kind_adc:
        out.resize(want);
        ok = adc_decode(in, out);
        break;
    default:
        return fail(bad(fmt::format("{}: a chunk of kind {} at sector {}, which zq does not read", name(),
                                    kind_name(c.type), c.sector)));
    }
    if (!ok) return fail(does_not_decode(c));
    return {};
}

Error UdifDisk::does_not_decode(const UdifChunk& c) const {
    return bad(fmt::format("{}: the {} chunk at sector {} does not decode: a damaged image", name(),
                           kind_name(c.type), c.sector));
}

Result<void> UdifDisk::read_stored(const UdifChunk& c, Decoded& d, std::size_t upto) const {
    if (upto <= d.stored_read) return {};
    auto got = file_->read_at(c.offset + d.stored_read, std::span(d.stored.get() + d.stored_read, upto - d.stored_read));
    if (!got) return fail(got.error());
    if (*got != upto - d.stored_read)
        return fail(bad(fmt::format("{}: the chunk at sector {} is cut short: a copy that did not finish?", name(),
                                    c.sector)));
    d.stored_read = upto;
    return {};
}

Result<void> UdifDisk::decode_more(const UdifChunk& c, Decoded& d, std::size_t need, std::vector<std::uint8_t> into) const {
    const std::size_t length = static_cast<std::size_t>(c.length);
    // At least twice as far as before: a chunk read from its start to its
    // end (a movie played through) pauses only a few times.
    const std::size_t before = d.rest ? d.rest->output().size() : 0;
    const std::size_t step = std::max((need + decode_step - 1) / decode_step * decode_step, 2 * before);
    // A first read that wants more than a step (a movie read by ranges, not
    // a disc's directories) decodes the whole chunk in one go.
    const std::size_t limit = step >= d.size || (before == 0 && need > decode_step) ? SIZE_MAX : step;
    // The stored bytes are read as the decoder asks for them, in pieces
    // that double; a run to the end reads them all at once.
    auto read_ahead = [&]() -> Result<void> {
        const std::size_t upto =
            limit == SIZE_MAX ? length : std::min(length, std::max(2 * d.stored_read, d.stored_read + decode_step));
        return read_stored(c, d, upto);
    };
    if (!d.rest) {
        if (auto r = read_ahead(); !r) return r;
        auto rest = media::inflate::Inflater::zlib(std::span(d.stored.get(), d.stored_read), d.size, std::move(into),
                                                   d.stored_read == length);
        if (!rest) return fail(does_not_decode(c));
        d.rest.emplace(std::move(*rest));
    } else if (limit == SIZE_MAX && d.stored_read < length) {
        if (auto r = read_ahead(); !r) return r;
        d.rest->more_input(std::span(d.stored.get(), d.stored_read), true);
    }
    for (;;) {
        auto r = d.rest->run(limit);
        if (!r) return fail(does_not_decode(c));
        if (!d.rest->needs_input()) break;
        if (d.stored_read == length) return fail(does_not_decode(c));
        if (auto more = read_ahead(); !more) return more;
        d.rest->more_input(std::span(d.stored.get(), d.stored_read), d.stored_read == length);
    }
    decoded_bytes_.fetch_add(d.rest->output().size() - before, std::memory_order_relaxed);
    if (d.rest->ended()) {
        // Whole, its check passed: the decoder and the stored bytes go.
        if (d.rest->output().size() != d.size) return fail(does_not_decode(c));
        d.whole = d.rest->take();
        d.rest.reset();
        d.stored.reset();
    }
    return {};
}

// need: the decoded bytes the read wants; checked: whether they must come
// from a chunk decoded to its end and checked (need is then the whole chunk).
Result<std::shared_ptr<const UdifDisk::Decoded>> UdifDisk::decoded_chunk(std::size_t index, std::size_t need,
                                                                         bool checked) const {
    const UdifChunk& c = chunks_[index];
    std::shared_ptr<Decoded> own;
    {
        std::lock_guard hold(lock_);
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->first != index) continue;
            if (checked ? !it->second->rest : it->second->ready().size() >= need) {
                cache_.splice(cache_.begin(), cache_, it);
                return std::shared_ptr<const Decoded>(cache_.front().second);
            }
            // A paused chunk no reader holds is taken out to be decoded
            // further; one that readers hold stays as it is for them (its
            // bytes must not move under them) and is decoded anew here.
            if (it->second.use_count() == 1) {
                std::atomic_thread_fence(std::memory_order_acquire);
                own = std::move(it->second);
                cached_bytes_ -= own->held(c);
                cache_.erase(it);
            }
            break;
        }
    }
    if (!own) {
        // Decoded outside the lock: readers of other chunks do not wait.
        // Not zeroed first: every byte is read over before it is used.
        const std::size_t length = static_cast<std::size_t>(c.length);
        own = std::make_shared<Decoded>();
        own->size = static_cast<std::size_t>(c.count * sector_bytes);
        own->stored.reset(new std::uint8_t[length]);
        std::vector<std::uint8_t> buffer;
        {
            std::lock_guard hold(lock_);
            if (!spare_.empty()) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        if (c.type == kind_zlib) {
            if (auto r = decode_more(c, *own, need, std::move(buffer)); !r) return fail(r.error());
        } else {
            if (auto r = read_stored(c, *own, length); !r) return fail(r.error());
            if (auto r = decode(c, std::span(own->stored.get(), length), buffer); !r) return fail(r.error());
            own->stored.reset();
            own->whole = std::move(buffer);
            decoded_bytes_.fetch_add(own->size, std::memory_order_relaxed);
        }
        decoded_.fetch_add(1, std::memory_order_relaxed);
    } else if (auto r = decode_more(c, *own, need, {}); !r) {
        return fail(r.error());
    }
    std::lock_guard hold(lock_);
    cache_.emplace_front(index, own);
    cached_bytes_ += own->held(c);
    while (cache_.size() > 1 && cached_bytes_ > cache_cap_) {
        auto& [last, d] = cache_.back();
        cached_bytes_ -= d->held(chunks_[last]);
        // A whole chunk no reader holds any more lends its buffer to the
        // next one.
        if (!d->rest && d.use_count() == 1 && spare_.size() < 2) {
            std::atomic_thread_fence(std::memory_order_acquire);
            spare_.push_back(std::move(d->whole));
        }
        cache_.pop_back();
    }
    return std::shared_ptr<const Decoded>(std::move(own));
}

Result<std::size_t> UdifDisk::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset >= len_) return std::size_t{0};
    if (buffer.size() > len_ - offset) buffer = buffer.first(static_cast<std::size_t>(len_ - offset));
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::uint64_t pos = offset + done;
        const std::uint64_t sector = pos / sector_bytes;
        // The last chunk that starts at or before the sector.
        auto next = std::upper_bound(chunks_.begin(), chunks_.end(), sector,
                                     [](std::uint64_t s, const UdifChunk& c) { return s < c.sector; });
        std::span<std::uint8_t> rest = buffer.subspan(done);
        if (next == chunks_.begin() || sector >= std::prev(next)->sector + std::prev(next)->count) {
            // Sectors no table names read as zeros, up to the next chunk.
            std::uint64_t until = next == chunks_.end() ? len_ : next->sector * sector_bytes;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), until - pos));
            std::memset(rest.data(), 0, n);
            done += n;
            continue;
        }
        const std::size_t index = static_cast<std::size_t>(std::prev(next) - chunks_.begin());
        const UdifChunk& c = chunks_[index];
        const std::uint64_t start = c.sector * sector_bytes;
        const std::uint64_t in = pos - start;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), c.count * sector_bytes - in));
        if (c.type == kind_zero || c.type == kind_ignore) {
            std::memset(rest.data(), 0, n);
        } else if (c.outside) {
            return fail(bad(fmt::format("{}: the chunk at sector {} lies outside the image's data: a damaged or "
                                        "cut image",
                                        name(), c.sector)));
        } else if (c.type == kind_raw) {
            // A raw chunk may hold fewer stored bytes than sectors (the rest
            // reads as zeros).
            const std::uint64_t have = in < c.length ? c.length - in : 0;
            const std::size_t from_file = static_cast<std::size_t>(std::min<std::uint64_t>(n, have));
            auto got = file_->read_at(c.offset + in, rest.first(from_file));
            if (!got) return fail(got.error());
            if (*got != from_file)
                return fail(bad(fmt::format("{}: the chunk at sector {} is cut short: a copy that did not finish?",
                                            name(), c.sector)));
            std::memset(rest.data() + from_file, 0, n - from_file);
        } else {
            const bool checked = checked_only_.load(std::memory_order_acquire);
            const std::size_t need = checked ? static_cast<std::size_t>(c.count * sector_bytes) : static_cast<std::size_t>(in) + n;
            auto bytes = decoded_chunk(index, need, checked);
            if (!bytes) return fail(bytes.error());
            std::memcpy(rest.data(), (*bytes)->ready().data() + in, n);
        }
        done += n;
    }
    return done;
}

// --- the container row ------------------------------------------------------

bool sniff_udif(Probe& probe) {
    // An encrypted image starts with its own head ("encrcdsa", or
    // "cdsaencr" at the end for the first version) and hides the trailer.
    if (auto head = probe.head(0, 8); head && std::memcmp(head->data(), "encrcdsa", 8) == 0) return true;
    auto tail = probe.tail(trailer_size);
    if (!tail) return false;
    if (std::memcmp(tail->data(), "koly", 4) == 0) return true;
    return std::string_view(reinterpret_cast<const char*>(tail->data()), tail->size()).find("cdsaencr") !=
           std::string_view::npos;
}

namespace {

// Where on the disk a file system may start: the disk itself, every
// partition of an Apple partition map, every block table's first sector.
struct Start {
    std::uint64_t offset;
    std::uint64_t len;
};

std::vector<Start> volume_starts(const UdifDisk& disk) {
    std::vector<Start> out{{0, disk.len()}};
    std::uint8_t block[512];
    // Apple partition map: "ER" and the block size at the disk's start; one
    // "PM" entry per block from block 1, each with the map's entry count
    // (4), the partition's first block (8) and its block count (12).
    if (disk.read_at(0, block).value_or(0) == sizeof block && block[0] == 'E' && block[1] == 'R') {
        std::uint64_t bs = be::u16(block + 2);
        if (bs < 512 || bs % 512 != 0) bs = 512;
        std::uint32_t entries = 1;
        for (std::uint32_t i = 1; i <= entries && i <= 64; ++i) {
            if (disk.read_at(i * bs, block).value_or(0) != sizeof block || block[0] != 'P' || block[1] != 'M') break;
            entries = be::u32(block + 4);
            out.push_back({be::u32(block + 8) * bs, std::uint64_t{be::u32(block + 12)} * bs});
        }
    }
    for (const UdifPartition& p : disk.partitions()) out.push_back({p.sector * 512, p.count * 512});
    return out;
}

}  // namespace

Result<Volume> open_udif(std::shared_ptr<const io::FileSource> file, Probe& probe) {
    const std::string shown = file->name();
    if (auto head = probe.head(0, 8); head && std::memcmp(head->data(), "encrcdsa", 8) == 0)
        return fail(bad(fmt::format("{}: an encrypted disk image; make an unencrypted copy first: hdiutil convert "
                                    "IMAGE -format UDZO -o NEW.dmg",
                                    shown)));
    if (auto tail = probe.tail(trailer_size); tail && std::memcmp(tail->data(), "koly", 4) != 0)
        return fail(bad(fmt::format("{}: an encrypted disk image; make an unencrypted copy first: hdiutil convert "
                                    "IMAGE -format UDZO -o NEW.dmg",
                                    shown)));
    Volume v;
    auto disk = UdifDisk::open(std::move(file), v.warnings);
    if (!disk) return fail(disk.error());
    bool mac = false;
    for (const Start& s : volume_starts(**disk)) {
        std::uint8_t d[6];
        auto got = (*disk)->read_at(s.offset + 16 * 2048, d);
        if (!got) return fail(got.error());
        if (*got == sizeof d && std::memcmp(d + 1, "CD001", 5) == 0) {
            v.stored_len = s.len;
            v.directories_read = [disk = *disk] { disk->checked_chunks_only(); };
            v.blocks = s.offset == 0 && s.len == (*disk)->len()
                           ? std::shared_ptr<const io::Source>(*disk)
                           : std::make_shared<io::RegionSource>(*disk, s.offset, s.len);
            return v;
        }
        // HFS ("BD"), HFS+ ("H+") and HFSX ("HX") volume headers lie 1024
        // bytes into the volume.
        std::uint8_t h[2];
        got = (*disk)->read_at(s.offset + 1024, h);
        if (got && *got == 2 && ((h[0] == 'H' && (h[1] == '+' || h[1] == 'X')) || (h[0] == 'B' && h[1] == 'D')))
            mac = true;
    }
    if (mac) return fail(bad(fmt::format("{}: a Mac (HFS+) volume: zq reads ISO 9660 discs", shown)));
    return fail(bad(fmt::format("{}: a disk image without an ISO 9660 volume", shown)));
}

}  // namespace zq::iso
