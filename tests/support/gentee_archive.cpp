/*
 * Writes installer setup programs byte by byte for tests. Little-endian helpers feed list records,
 * stored and PPMd streams and the data area. setup_program joins these behind the stub with a
 * fixed 31-byte header that names the sizes and the rotation. The file list is itself wrapped as a
 * stored stream. Each count in a record is computed from its item unless the item sets list_packed
 * or list_size.
 */
#include "support/gentee_archive.hpp"

namespace zq::test {
namespace {

// Writes the low byte first; bits above 16 are dropped, so put32 writes two halves, low half
// first.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v);
    put16(s, v >> 16);
}

// A stored entry takes one zero byte, a four-byte size and its data in data_area, hence
// data.size() + 5; a compressed entry takes exactly its stream's length.
std::uint32_t packed_of(const SetupItem& item) {
    return static_cast<std::uint32_t>(item.stream.empty() ? item.data.size() + 5 : item.stream.size());
}
std::uint32_t size_of(const SetupItem& item) {
    return static_cast<std::uint32_t>(item.stream.empty() ? item.data.size() : item.size);
}

}  // namespace

SetupItem stored_item(std::string name, std::string data) {
    SetupItem item;
    item.name = std::move(name);
    item.data = std::move(data);
    return item;
}

SetupItem packed_item(std::string name, std::string stream, std::uint64_t size) {
    SetupItem item;
    item.name = std::move(name);
    item.stream = std::move(stream);
    item.size = size;
    return item;
}

// The trailing numbers are each field's offset from the record's start, counting the two-byte
// length. For example, name "a" with no items gives a body of 4+4+5+4+13+1+1+1 = 33 bytes and a
// length field of 35.
std::string list_record(const SetupItem& item, std::uint32_t packed, std::uint32_t size) {
    std::string body;
    put32(body, packed);      // 2
    put32(body, item.extra);  // 6
    body.append(5, '\x11');   // 10: not read
    put32(body, size);        // 15
    body.append(13, '\x22');  // 19: not read
    // Item i is the byte 0x02 followed by eight copies of the character '0' + i.
    for (unsigned i = 0; i < item.items; ++i) {
        body.push_back('\x02');
        body.append(8, static_cast<char>(0x30 + i));
    }
    body.push_back('\x04');
    body += item.name;
    body.push_back('\0');
    std::string rec;
    put16(rec, static_cast<std::uint32_t>(body.size() + 2));
    return rec + body;
}

std::string stored_stream(const std::string& bytes) {
    std::string s = {'\x01', '\x02', '\x01', '\x02'};  // 1 MiB, order 2, single block
    // The top bit of the size word marks the single block as stored; the size itself must stay
    // below 2^31.
    put32(s, 0x80000000u | static_cast<std::uint32_t>(bytes.size()));
    return s + bytes;
}

std::string ppmd_block_stream(const std::string& block, std::uint8_t mem_mb, std::uint8_t order,
                              std::size_t decoded) {
    // The block size, in units of 102400 bytes, must hold the whole block.
    const auto units = static_cast<char>((decoded + 102400 - 1) / 102400);
    std::string s = {static_cast<char>(mem_mb), static_cast<char>(order), units, '\x02'};  // single block
    put32(s, static_cast<std::uint32_t>(block.size()));
    return s + block;
}

std::string data_area(const std::vector<SetupItem>& items) {
    std::string area;
    for (const auto& item : items) {
        if (item.stream.empty()) {
            area.push_back('\0');
            put32(area, static_cast<std::uint32_t>(item.data.size()));
            area += item.data;
        } else {
            area += item.stream;
        }
    }
    return area;
}

std::string setup_program(const std::vector<SetupItem>& items, const SetupOptions& options) {
    std::string list;
    for (const auto& item : items)
        list += list_record(item, item.list_packed ? item.list_packed : packed_of(item),
                            item.list_size ? item.list_size : size_of(item));
    // Two zero bytes follow the last record, where the next record's length would be.
    list += std::string(2, '\0');
    const std::string list_stream = stored_stream(list);
    const std::string logical = data_area(items);
    const auto b = static_cast<std::uint32_t>(logical.size());
    const std::uint32_t c = options.rotation;
    // Logical x < B - C lies at x + C, the rest at the start.
    // (A rotation beyond B, a damaged header, leaves the area as it is.)
    std::string physical = c <= b ? logical.substr(b - c) + logical.substr(0, b - c) : logical;

    std::string header = "GEA";
    header.push_back('\0');
    put16(header, options.header_size);
    header.append(6, '\x33');
    // The header is always 31 bytes ("GEA" and a zero, then 2+6+4+3+4+4+4), whatever header_size
    // claims. A counts 31 plus the list stream and the data area, without the stub or the trailer.
    put32(header, static_cast<std::uint32_t>(31 + list_stream.size() + b));  // A
    header.append(3, '\x44');
    put32(header, c);  // C
    put32(header, b);  // B
    header.append(4, '\x55');
    return options.stub + header + list_stream + physical + options.trailer;
}

}  // namespace zq::test
