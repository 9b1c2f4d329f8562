/*
 * Builds disk images in UDIF layout for tests. The disk is padded to 512-byte sectors and split
 * into plan.tables runs of sectors. Each run is cut into chunks whose kinds rotate through
 * plan.kinds, and each chunk is compressed and appended to a data fork. After the fork come a
 * plist holding each run's "mish" table in base64 and a 512-byte "koly" trailer. All fields in the
 * tables and trailer are big-endian. adc_encode and the lookup of a converter program are also
 * here.
 */
#include "support/udif_image.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace zq::test {
namespace {

constexpr std::uint64_t sector = 512;

void put32(std::string& s, std::size_t at, std::uint32_t v) {
    // Writes in place, most significant byte first; the string must already reach at + 4.
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put64(std::string& s, std::size_t at, std::uint64_t v) {
    put32(s, at, static_cast<std::uint32_t>(v >> 32));
    put32(s, at + 4, static_cast<std::uint32_t>(v));
}

std::uint32_t kind_code(Chunk k) {
    // The code each chunk kind gets in its table entry; the table's end entry uses 0xFFFFFFFF
    // instead.
    switch (k) {
    case Chunk::raw: return 0x00000001;
    case Chunk::zero: return 0x00000000;
    case Chunk::zlib: return 0x80000005;
    case Chunk::bzip2: return 0x80000006;
    case Chunk::xz: return 0x80000008;
    case Chunk::adc: return 0x80000004;
    case Chunk::lzfse: return 0x80000007;
    }
    return 0;
}

std::string compress(Chunk k, std::string_view in) {
    switch (k) {
    case Chunk::raw:
    case Chunk::lzfse:  // no encoder here: its bytes are never decoded
        return std::string(in);
    // A zero chunk stores no bytes, only its sector range.
    case Chunk::zero: return {};
    case Chunk::zlib: {
        // compressBound gives the worst-case size, and compress2 then sets n to the bytes actually
        // written, at level 6.
        uLongf n = compressBound(static_cast<uLong>(in.size()));
        std::string out(n, '\0');
        if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                      static_cast<uLong>(in.size()), 6) != Z_OK)
            throw std::runtime_error("zlib compress failed");
        out.resize(n);
        return out;
    }
    case Chunk::bzip2: {
        // Room for bzip2's worst case: the input plus 1% plus 600 bytes; block size 9, quiet,
        // default work factor.
        unsigned int n = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
        std::string out(n, '\0');
        if (BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), static_cast<unsigned int>(in.size()),
                                     9, 0, 0) != BZ_OK)
            throw std::runtime_error("bzip2 compress failed");
        out.resize(n);
        return out;
    }
    case Chunk::xz: {
        // Sized for the worst case; pos ends at the encoded length, level 6 with a CRC64 check.
        std::string out(lzma_stream_buffer_bound(in.size()), '\0');
        std::size_t pos = 0;
        if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()),
                                    in.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                    out.size()) != LZMA_OK)
            throw std::runtime_error("xz compress failed");
        out.resize(pos);
        return out;
    }
    case Chunk::adc: return adc_encode(in);
    }
    return {};
}

std::string base64(std::string_view in) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
        // Three input bytes make four digits; a group with one byte gives two digits and "==",
        // with two bytes three digits and "=".
        if (i + 2 < in.size()) v |= std::uint8_t(in[i + 2]);
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < in.size() ? digits[v >> 6 & 63] : '=';
        out += i + 2 < in.size() ? digits[v & 63] : '=';
        // hdiutil breaks the data into lines of 52 characters.
        if ((i / 3 + 1) % 13 == 0) out += "\n\t\t\t\t";
    }
    return out;
}

}  // namespace

// Greedy ADC encoder. A table keeps, for each 16-bit hash of three bytes, the last position seen.
// Each position tries one match against that position and emits a short or long copy, or adds a
// literal. Pending literals are flushed, as runs of at most 128 bytes with head byte 0x80 | (n -
// 1), before each copy and at the end.
std::string adc_encode(std::string_view data) {
    std::string out;
    std::string literal;
    auto flush = [&] {
        for (std::size_t i = 0; i < literal.size(); i += 128) {
            const std::size_t n = std::min<std::size_t>(128, literal.size() - i);
            out += static_cast<char>(0x80 | (n - 1));
            out.append(literal, i, n);
        }
        literal.clear();
    };
    // 65536 slots for the masked hash; -1 marks a hash not seen yet.
    std::vector<std::int64_t> last(1 << 16, -1);
    auto hash = [&](std::size_t i) {
        return (std::uint8_t(data[i]) * 251u + std::uint8_t(data[i + 1]) * 17u + std::uint8_t(data[i + 2])) & 0xFFFFu;
    };
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t best = 0, distance = 0;
        if (i + 3 <= data.size()) {
            const std::uint32_t h = hash(i);
            const std::int64_t at = last[h];
            // The slot moves to the current position before matching. Positions covered by a copy
            // are never recorded.
            last[h] = static_cast<std::int64_t>(i);
            // Only positions within 65536 bytes are tried, since the long form keeps distance - 1
            // in 16 bits.
            if (at >= 0 && i - static_cast<std::size_t>(at) <= 65536) {
                std::size_t n = 0;
                while (i + n < data.size() && n < 67 && data[static_cast<std::size_t>(at) + n] == data[i + n]) ++n;
                best = n;
                distance = i - static_cast<std::size_t>(at);
            }
        }
        // The short form is 2 bytes: length 3 to 18 in bits 2 to 5, and distance - 1 in 10 bits.
        // For length 5 at distance 300, the bytes are (2 << 2) | (299 >> 8) = 0x09, then 299 &
        // 0xFF = 0x2B.
        if (best >= 3 && best <= 18 && distance <= 1024) {
            flush();
            out += static_cast<char>(((best - 3) << 2) | ((distance - 1) >> 8));
            out += static_cast<char>((distance - 1) & 0xFF);
            i += best;
        } else if (best >= 4) {
            flush();
            out += static_cast<char>(0x40 | (best - 4));
            out += static_cast<char>((distance - 1) >> 8);
            out += static_cast<char>((distance - 1) & 0xFF);
            i += best;
        } else {
            literal += data[i++];
        }
    }
    flush();
    return out;
}

Udif make_udif(std::string_view disk_in, const UdifPlan& plan) {
    std::string disk(disk_in);
    // Rounded up to whole sectors: 1000 bytes become 1024, so 2 sectors.
    disk.resize((disk.size() + sector - 1) / sector * sector, '\0');
    const std::uint64_t sectors = disk.size() / sector;
    // Rounded up, so the last tables can be short or empty. 10 sectors in 3 tables gives 4, 4, 2;
    // 2 sectors in 3 tables gives 1, 1, 0.
    const std::uint64_t per_table = (sectors + plan.tables - 1) / plan.tables;

    Udif out;
    std::vector<std::string> tables;
    std::size_t turn = 0;
    for (int t = 0; t < plan.tables; ++t) {
        const std::uint64_t first = per_table * t;
        // min(sectors, first) keeps the subtraction from wrapping when a table starts past the
        // last sector.
        const std::uint64_t count = std::min(per_table, sectors - std::min(sectors, first));
        std::vector<WrittenChunk> mine;
        for (std::uint64_t s = 0; s < count; s += plan.chunk_sectors) {
            const std::uint64_t n = std::min(plan.chunk_sectors, count - s);
            std::string_view piece = std::string_view(disk).substr((first + s) * sector, n * sector);
            // turn runs across all tables, so the kinds rotate over the whole image rather than
            // restarting per table.
            Chunk kind = plan.kinds[turn++ % plan.kinds.size()];
            // An all-zero piece is stored as a zero chunk, except when its kind is lzfse.
            if (piece.find_first_not_of('\0') == std::string_view::npos && kind != Chunk::lzfse) kind = Chunk::zero;
            const std::string stored = compress(kind, piece);
            // The sector is relative to the table's first sector, and the offset is into the data
            // fork.
            mine.push_back({kind, s, n, out.bytes.size(), stored.size()});
            out.bytes += stored;
        }
        // A 204-byte table header plus 40 bytes per entry, with one entry more for the end mark.
        std::string mish(204 + 40 * (mine.size() + 1), '\0');
        mish.replace(0, 4, "mish");
        put32(mish, 4, 1);
        put64(mish, 8, first);
        put64(mish, 16, count);
        put32(mish, 36, static_cast<std::uint32_t>(t));  // block descriptor
        put32(mish, 200, static_cast<std::uint32_t>(mine.size() + 1));
        std::size_t at = 204;
        for (const WrittenChunk& c : mine) {
            put32(mish, at, kind_code(c.kind));
            put64(mish, at + 8, c.sector);
            put64(mish, at + 16, c.count);
            put64(mish, at + 24, c.offset);
            put64(mish, at + 32, c.length);
            at += 40;
            // The returned chunk list holds absolute sectors, unlike the table entries.
            out.chunks.push_back({c.kind, first + c.sector, c.count, c.offset, c.length});
        }
        // The end entry sits at the table's sector count, with the offset at the data fork's end
        // so far and length 0.
        put32(mish, at, 0xFFFFFFFF);
        put64(mish, at + 8, count);
        put64(mish, at + 24, out.bytes.size());
        tables.push_back(std::move(mish));
    }
    // The data fork is exactly the chunk bytes; the plist and trailer follow it.
    const std::uint64_t fork_len = out.bytes.size();

    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>resource-fork</key>\n\t<dict>\n\t\t<key>blkx</key>\n\t\t<array>\n";
    for (std::size_t t = 0; t < tables.size(); ++t) {
        // Names count from 1 while IDs count from 0.
        const std::string name = "disk image (Apple_ISO : " + std::to_string(t + 1) + ")";
        xml += "\t\t\t<dict>\n\t\t\t\t<key>Attributes</key>\n\t\t\t\t<string>0x0050</string>\n"
               "\t\t\t\t<key>CFName</key>\n\t\t\t\t<string>" + name + "</string>\n"
               "\t\t\t\t<key>Data</key>\n\t\t\t\t<data>\n\t\t\t\t" + base64(tables[t]) + "\n\t\t\t\t</data>\n"
               "\t\t\t\t<key>ID</key>\n\t\t\t\t<string>" + std::to_string(t) + "</string>\n"
               "\t\t\t\t<key>Name</key>\n\t\t\t\t<string>" + name + "</string>\n\t\t\t</dict>\n";
    }
    xml += "\t\t</array>\n\t</dict>\n</dict>\n</plist>\n";
    const std::uint64_t xml_offset = out.bytes.size();
    out.bytes += xml;

    // Fields not written stay zero. The data fork length sits at 32, the plist's offset and length
    // at 216 and 224, and the sector count at 492.
    std::string koly(512, '\0');
    koly.replace(0, 4, "koly");
    put32(koly, 4, 4);
    put32(koly, 8, 512);
    put32(koly, 12, 1);
    put64(koly, 32, fork_len);
    put32(koly, 56, 1);  // segment 1 of 1
    put32(koly, 60, 1);
    put64(koly, 216, xml_offset);
    put64(koly, 224, xml.size());
    put32(koly, 488, 1);  // a device image
    put64(koly, 492, sectors);
    out.bytes += koly;
    return out;
}

std::string dmg2img_program() {
    // The first of three fixed install paths that exists; otherwise the bare name, left for a PATH
    // search.
    for (const char* p : {"/usr/bin/dmg2img", "/usr/local/bin/dmg2img", "/opt/homebrew/bin/dmg2img"})
        if (std::filesystem::exists(p)) return p;
    return "dmg2img";
}

}  // namespace zq::test
