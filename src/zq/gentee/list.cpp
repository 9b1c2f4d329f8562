#include "zq/gentee/list.hpp"

#include <algorithm>
#include <string_view>

#include "zq/bytes/le.hpp"
#include "zq/text/text.hpp"

namespace zq::gentee {
namespace {

std::unexpected<Error> bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

}  // namespace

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

}  // namespace zq::gentee
