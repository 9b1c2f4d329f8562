/*
 * Produces disc image bytes for tests in two ways. It turns plain 2048-byte-block images into raw
 * CD sector dumps, and it assembles small ISO 9660 images from hand-made directory records and
 * volume descriptors. dir_record and dot_records make the bytes that go into directory blocks and
 * descriptors. ImageBuilder collects blocks with put, frame adds the primary descriptor and
 * terminator, and bytes or write flatten the block map. Numbers are stored in both byte orders,
 * little-endian copy first.
 */
#include "support/iso_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace zq::test {
namespace {

// 2048 (0x0800) becomes 00 08 08 00.
void put_both16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>(v >> 8);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v & 0xFF);
}
// Byte i of the little-endian half and byte 7-i of the big-endian half both take bits 8i..8i+7, so
// 1 becomes 01 00 00 00 00 00 00 01.
void put_both32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        s[at + 7 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}
// Packs 0..99 as two decimal digits in one byte: 37 becomes 0x37.
std::uint8_t bcd(unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

void raw_sector(const char* data, std::size_t lba, const RawLayout& l, char* out) {
    std::memset(out, 0, l.sector_size);
    std::memset(out + 1, 0xFF, 10);  // sync: 00 FF*10 00
    // Example: lba 16 gives 166, which is minute 0, second 2 (166/75), frame 16 (166%75), written
    // as bytes 00 02 16.
    std::size_t a = lba + 150;       // sectors count from 00:02:00
    out[12] = static_cast<char>(bcd(static_cast<unsigned>(a / 75 / 60)));
    out[13] = static_cast<char>(bcd(static_cast<unsigned>(a / 75 % 60)));
    out[14] = static_cast<char>(bcd(static_cast<unsigned>(a % 75)));
    // The mode byte is 1 for a 16-byte header and 2 for any other offset.
    out[15] = l.data_offset == 16 ? 1 : 2;
    if (l.data_offset == 24) {
        // Form 1 subheader, written twice: file, channel, submode (data), coding.
        const char sub[4] = {0, 0, 0x08, 0};
        std::memcpy(out + 16, sub, 4);
        std::memcpy(out + 20, sub, 4);
    }
    // Bytes after the data stay zero from the first memset; they stand for the error-correction
    // and subchannel bytes.
    std::memcpy(out + l.data_offset, data, 2048);
}

}  // namespace

std::string to_raw(std::string_view plain, const RawLayout& l) {
    // Rounds up to whole sectors: 5000 bytes make 3 sectors, the last holding 904 data bytes plus
    // zero padding. Empty input gives an empty string.
    std::size_t blocks = (plain.size() + 2047) / 2048;
    std::string out(blocks * l.sector_size, '\0');
    char block[2048];
    for (std::size_t i = 0; i < blocks; ++i) {
        // Zeroing on every pass keeps the previous block's bytes out of the padded end of a short
        // last block.
        std::memset(block, 0, sizeof block);
        std::size_t n = std::min<std::size_t>(2048, plain.size() - i * 2048);
        std::memcpy(block, plain.data() + i * 2048, n);
        raw_sector(block, i, l, out.data() + i * l.sector_size);
    }
    return out;
}

void write_raw(const std::filesystem::path& plain, const std::filesystem::path& out, const RawLayout& l) {
    std::ifstream in(plain, std::ios::binary);
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    if (!in || !o) throw std::runtime_error("cannot convert " + plain.string());
    std::vector<char> block(2048), sector(l.sector_size);
    // Works one block at a time, so the whole image is never in memory. A short last read still
    // counts through gcount and is padded by the zero fill. The loop ends only when a read returns
    // nothing.
    for (std::size_t lba = 0;; ++lba) {
        std::fill(block.begin(), block.end(), 0);
        in.read(block.data(), 2048);
        if (in.gcount() == 0) break;
        raw_sector(block.data(), lba, l, sector.data());
        o.write(sector.data(), static_cast<std::streamsize>(sector.size()));
    }
    // Only the output is checked; hitting end of file sets the input's fail bit as a matter of
    // course.
    if (!o) throw std::runtime_error("cannot write " + out.string());
}

std::string dir_record(std::string_view name, std::uint8_t flags, std::uint32_t lba, std::uint32_t size) {
    // Length is 33 fixed bytes plus the name, rounded up to even; a one-byte name gives 34.
    std::size_t len = 33 + name.size();
    if (len % 2) ++len;
    std::string r(len, '\0');
    r[0] = static_cast<char>(len);
    put_both32(r, 2, lba);
    put_both32(r, 10, size);
    r[25] = static_cast<char>(flags);
    put_both16(r, 28, 1);
    r[32] = static_cast<char>(name.size());
    std::memcpy(r.data() + 33, name.data(), name.size());
    return r;
}

std::string dot_records(std::uint32_t self_lba, std::uint32_t self_size, std::uint32_t parent_lba,
                        std::uint32_t parent_size) {
    // A lone 0x00 byte and a lone 0x01 byte are the ISO names for "." and "..". The explicit
    // length keeps the zero byte.
    return dir_record(std::string_view("\0", 1), 0x02, self_lba, self_size) +
           dir_record(std::string_view("\1", 1), 0x02, parent_lba, parent_size);
}

std::string volume_descriptor(std::uint8_t type, std::string_view root_record, std::string_view label,
                              std::uint16_t logical_block_size, bool joliet) {
    std::string d(2048, '\0');
    d[0] = static_cast<char>(type);
    std::memcpy(d.data() + 1, "CD001", 5);
    d[6] = 1;
    // The terminator keeps only its type, identifier and version.
    if (type == 255) return d;
    // Offsets 8..71 hold the space-padded system and volume identifiers; the label goes at 40, cut
    // to 32 bytes.
    std::fill(d.begin() + 8, d.begin() + 72, ' ');
    std::memcpy(d.data() + 40, label.data(), std::min<std::size_t>(label.size(), 32));
    put_both16(d, 120, 1);
    put_both16(d, 124, 1);
    put_both16(d, 128, logical_block_size);
    if (joliet) std::memcpy(d.data() + 88, "%/E", 3);
    // At most 34 bytes are copied, the size of a root record with a one-byte name.
    std::memcpy(d.data() + 156, root_record.data(), std::min<std::size_t>(root_record.size(), 34));
    d[881] = 1;
    return d;
}

const std::string& genisoimage_program() {
    // PATH is searched once and the answer is cached for the program. An empty leading entry
    // stands for the current folder.
    static const std::string name = [] {
        const char* path = std::getenv("PATH");
        std::string_view dirs = path ? path : "";
        while (true) {
            std::size_t end = dirs.find(':');
            const std::string dir(end == 0 ? std::string_view(".") : dirs.substr(0, end));
            if (::access((dir + "/genisoimage").c_str(), X_OK) == 0) return std::string("genisoimage");
            if (end == std::string_view::npos) break;
            dirs.remove_prefix(end + 1);
        }
        return std::string("mkisofs");
    }();
    return name;
}

std::string utf16be(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        char32_t cp;
        // The lead byte sets the length: below 0x80 one byte, 0xE0 or above three, otherwise two.
        // For example, "é" (C3 A9) becomes 00 E9.
        std::size_t len = c < 0x80 ? 1 : c >= 0xE0 ? 3 : 2;
        cp = len == 1 ? c : len == 2 ? c & 0x1F : c & 0x0F;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        out += static_cast<char>(cp >> 8);
        out += static_cast<char>(cp & 0xFF);
        i += len;
    }
    return out;
}

// A second put at the same block replaces the earlier bytes wholly.
void ImageBuilder::put(std::uint32_t block, std::string_view bytes) { blocks_[block] = std::string(bytes); }

void ImageBuilder::frame(std::uint32_t root_lba, std::uint32_t root_size, std::string_view label) {
    std::string root = dir_record(std::string_view("\0", 1), 0x02, root_lba, root_size);
    put(16, volume_descriptor(1, root, label));
    put(17, volume_descriptor(255, ""));
}

std::string ImageBuilder::bytes(std::uint32_t min_blocks) const {
    std::size_t len = std::size_t{min_blocks} * 2048;
    // The length is the larger of min_blocks blocks and the furthest end of any placed bytes,
    // rounded up to a whole block.
    for (const auto& [b, data] : blocks_) len = std::max(len, std::size_t{b} * 2048 + data.size());
    len = (len + 2047) / 2048 * 2048;
    std::string out(len, '\0');
    // Blocks are copied in ascending order, so a later placed block overwrites bytes that an
    // earlier block spilled into it.
    for (const auto& [b, data] : blocks_) std::memcpy(out.data() + std::size_t{b} * 2048, data.data(), data.size());
    return out;
}

void ImageBuilder::write(const std::filesystem::path& path, std::uint32_t min_blocks) const {
    std::string b = bytes(min_blocks);
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(b.data(), static_cast<std::streamsize>(b.size()));
    if (!o) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zq::test
