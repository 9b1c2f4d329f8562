#include "zq/iso/iso.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "zq/io/io.hpp"
#include "zq/bytes/be.hpp"
#include "zq/bytes/le.hpp"
#include "zq/text/text.hpp"

namespace zq::iso {
namespace {

// The volume descriptor set starts at block 16. A set that never ends (no
// terminator, every block "CD001") is cut off after this many descriptors;
// real discs have three or four.
constexpr std::uint32_t first_descriptor = 16;
constexpr std::uint32_t last_descriptor = 79;

// Directory record (ECMA-119 9.1). Both-endian fields (a little-endian
// copy, then a big-endian one) are read from their little-endian half.
namespace dr {
constexpr std::size_t length_offset = 0, length_size = 1;
constexpr std::size_t ext_attr_length_offset = 1, ext_attr_length_size = 1;  // not read
constexpr std::size_t extent_offset = 2, extent_size = 8;                    // first logical block
constexpr std::size_t data_length_offset = 10, data_length_size = 8;         // bytes
constexpr std::size_t date_offset = 18, date_size = 7;                       // not read
constexpr std::size_t flags_offset = 25, flags_size = 1;
constexpr std::size_t file_unit_size_offset = 26, file_unit_size_size = 1;   // not read
constexpr std::size_t interleave_offset = 27, interleave_size = 1;           // not read
constexpr std::size_t volume_sequence_offset = 28, volume_sequence_size = 4; // not read
constexpr std::size_t name_length_offset = 32, name_length_size = 1;
// The name: ISO 8859-1, or UTF-16BE under Joliet. System use data after it
// (Rock Ridge) is not interpreted.
constexpr std::size_t name_offset = 33;

constexpr std::uint8_t flag_directory = 0x02;
constexpr std::uint8_t flag_associated = 0x04;     // an associated file, not one of the folder's own
constexpr std::uint8_t flag_more_extents = 0x80;   // further extents of the same file follow
}  // namespace dr

// Each field starts where the one before it ends.
static_assert(dr::ext_attr_length_offset == dr::length_offset + dr::length_size);
static_assert(dr::extent_offset == dr::ext_attr_length_offset + dr::ext_attr_length_size);
static_assert(dr::data_length_offset == dr::extent_offset + dr::extent_size);
static_assert(dr::date_offset == dr::data_length_offset + dr::data_length_size);
static_assert(dr::flags_offset == dr::date_offset + dr::date_size);
static_assert(dr::file_unit_size_offset == dr::flags_offset + dr::flags_size);
static_assert(dr::interleave_offset == dr::file_unit_size_offset + dr::file_unit_size_size);
static_assert(dr::volume_sequence_offset == dr::interleave_offset + dr::interleave_size);
static_assert(dr::name_length_offset == dr::volume_sequence_offset + dr::volume_sequence_size);
static_assert(dr::name_offset == dr::name_length_offset + dr::name_length_size);

// A directory record is at least its fixed fields plus one name byte.
constexpr std::size_t min_record = dr::name_offset + 1;
static_assert(min_record == 34);

// Volume descriptor (ECMA-119 8.1, 8.4, 8.5): a type byte and "CD001", then
// fields by type. Only those below are read.
namespace vd {
constexpr std::size_t type_offset = 0, type_size = 1;
constexpr std::size_t id_offset = 1, id_size = 5;                          // "CD001"
constexpr std::size_t volume_id_offset = 40, volume_id_size = 32;          // the label, padded with spaces
constexpr std::size_t volume_space_offset = 80, volume_space_size = 8;     // logical blocks, both-endian
constexpr std::size_t escapes_offset = 88, escapes_size = 32;              // supplementary descriptors only
constexpr std::size_t logical_block_offset = 128, logical_block_size = 4;  // bytes a block, both-endian
constexpr std::size_t root_record_offset = 156, root_record_size = 34;     // a directory record

constexpr std::uint8_t type_primary = 1;
constexpr std::uint8_t type_supplementary = 2;  // Joliet is one of these
constexpr std::uint8_t type_terminator = 255;
}  // namespace vd

// The fields read do not overlap and lie in order within one block.
static_assert(vd::id_offset == vd::type_offset + vd::type_size);
static_assert(vd::volume_id_offset >= vd::id_offset + vd::id_size);
static_assert(vd::volume_space_offset >= vd::volume_id_offset + vd::volume_id_size);
static_assert(vd::escapes_offset >= vd::volume_space_offset + vd::volume_space_size);
static_assert(vd::logical_block_offset >= vd::escapes_offset + vd::escapes_size);
static_assert(vd::root_record_offset >= vd::logical_block_offset + vd::logical_block_size);
static_assert(vd::root_record_size == min_record);
static_assert(vd::root_record_offset + vd::root_record_size <= block_size);

// Records whose data lies past the end of the image are each named in a
// warning up to this many per image; the rest are counted in one line, so a
// badly cut image does not bury everything else that start-up says.
constexpr std::size_t max_outside_warnings = 20;

// A directory record is 33 bytes plus its name (two bytes a character in
// Joliet): 64 bytes is a record with a name of about fifteen characters.
// The child list is reserved once from the directory's length at that
// estimate; a directory of shorter names only grows it a few times more.
constexpr std::size_t typical_record = 64;

Error bad_data(std::string message) { return Error{ErrorKind::invalid_data, std::move(message)}; }

bool has_cd001(const std::uint8_t* p) { return std::memcmp(p + vd::id_offset, "CD001", vd::id_size) == 0; }

// Joliet names are big-endian UTF-16; a trailing odd byte is dropped and an
// unpaired surrogate becomes U+FFFD.
std::string utf16be_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t units = bytes.size() / 2;
    out.reserve(units);
    auto unit = [&](std::size_t i) { return char32_t{be::u16(bytes.data() + 2 * i)}; };
    for (std::size_t i = 0; i < units; ++i) {
        char32_t u = unit(i);
        if (u < 0x80) {
            out += static_cast<char>(u);
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            char32_t v = unit(i + 1);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, u);  // a lone surrogate comes out as U+FFFD
    }
    return out;
}

}  // namespace

// A directory record's fields are named in dr above.
std::optional<Rec> parse_record(std::span<const std::uint8_t> r, bool joliet) {
    if (r.size() < min_record) return std::nullopt;
    const std::uint8_t flags = r[dr::flags_offset];
    if (flags & dr::flag_associated) return std::nullopt;
    const std::size_t name_len = r[dr::name_length_offset];
    if (dr::name_offset + name_len > r.size()) return std::nullopt;

    Rec rec;
    rec.lba = le::u32(&r[dr::extent_offset]);
    rec.size = le::u32(&r[dr::data_length_offset]);
    rec.dir = (flags & dr::flag_directory) != 0;
    rec.multi = (flags & dr::flag_more_extents) != 0;
    auto name = r.subspan(dr::name_offset, name_len);
    if (name_len == 1 && (name[0] == 0x00 || name[0] == 0x01)) {
        rec.dot = true;
        return rec;
    }
    rec.name = joliet ? utf16be_to_utf8(name)
                      : latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    if (!rec.dir) {
        if (auto semi = rec.name.rfind(';'); semi != std::string::npos) rec.name.resize(semi);
        if (!rec.name.empty() && rec.name.back() == '.') rec.name.pop_back();
    }
    if (rec.name.empty() || rec.name.find('/') != std::string::npos || rec.name.find('\0') != std::string::npos)
        return std::nullopt;
    return rec;
}

bool is_image(const Path& path) { return sniff(path) != nullptr; }

Result<std::shared_ptr<Image>> Image::open(const Path& path) {
    auto volume = open_volume(path);
    if (!volume) return fail(volume.error());
    return open(path, std::move(*volume));
}

Result<std::shared_ptr<Image>> Image::open(const Path& path, Volume volume) {
    std::shared_ptr<Image> img(new Image());
    img->path = path;
    img->blocks_ = std::move(volume.blocks);
    img->stored_len_ = volume.stored_len;
    img->sector_size = volume.sector_size;
    img->data_offset = volume.data_offset;
    img->warnings = std::move(volume.warnings);
    const std::string shown = display(path);

    // The volume descriptors' fields are named in vd above. Joliet is a
    // supplementary descriptor whose escape sequence is "%/@", "%/C" or "%/E".
    std::optional<Bytes> primary, joliet;
    for (std::uint32_t n = first_descriptor; n <= last_descriptor; ++n) {
        auto b = img->block(n);
        if (!b) return fail(b.error());
        const Bytes& d = *b;
        if (!has_cd001(d.data())) break;
        const std::uint8_t type = d[vd::type_offset];
        if (type == vd::type_primary) {
            if (!primary) primary = d;
        } else if (type == vd::type_supplementary) {
            const std::uint8_t* esc = &d[vd::escapes_offset];
            if (esc[0] == '%' && esc[1] == '/' && (esc[2] == '@' || esc[2] == 'C' || esc[2] == 'E')) joliet = d;
        } else if (type == vd::type_terminator) {
            break;
        }
    }
    if (!primary) return fail(bad_data(fmt::format("{}: no primary volume descriptor", shown)));
    std::uint16_t lbs = le::u16(&(*primary)[vd::logical_block_offset]);
    if (lbs != block_size)
        return fail(bad_data(fmt::format("{}: logical block size {} (only 2048 is read)", shown, lbs)));

    // The volume space size counts logical blocks; in the
    // file each takes one sector of the image's layout. A file shorter than
    // that is most often a copy that stopped early.
    const std::uint64_t volume_len = std::uint64_t{le::u32(&(*primary)[vd::volume_space_offset])} * img->sector_size;
    img->cut_short = img->stored_len_ < volume_len;
    if (img->cut_short)
        img->warnings.insert(img->warnings.begin(),
            fmt::format("{}: the image is shorter than its volume ({} of {} bytes): a copy that did not finish?",
                        shown, img->stored_len_, volume_len));

    std::string label = utf8_lossy(std::string_view(reinterpret_cast<const char*>(&(*primary)[vd::volume_id_offset]),
                                                    vd::volume_id_size));
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
    img->label = std::move(label);
    img->joliet = joliet.has_value();
    const Bytes& desc = joliet ? *joliet : *primary;
    if (auto r = img->read_tree(std::span(desc).subspan(vd::root_record_offset, vd::root_record_size)); !r) return fail(r.error());
    if (volume.directories_read) volume.directories_read();
    return img;
}

std::uint64_t Image::logical_bytes_from(std::uint32_t number) const {
    const std::uint64_t logical = blocks_->len();
    std::uint64_t start = std::uint64_t{number} * block_size;
    return logical > start ? logical - start : 0;
}

Result<void> Image::read_tree(std::span<const std::uint8_t> root_record) {
    auto root = parse_record(root_record, joliet);
    if (!root) return fail(bad_data("bad root directory record"));

    Node top;
    top.extents.push_back({root->lba, root->size});
    top.size = root->size;
    top.dir = true;
    nodes.push_back(std::move(top));

    // An honest image holds every directory once, so its directories together
    // never exceed the image. Records pointing many directories at the same
    // data would otherwise multiply the work and the node count; once this
    // budget is spent, further directories stay empty.
    std::uint64_t dir_budget = logical_bytes_from(0);

    // A file or folder whose data does not lie wholly inside the image cannot
    // be read as recorded; it is left out (with a warning) rather than served
    // with its end missing. Empty extents hold no data and fit anywhere.
    const std::string shown = display(path);
    std::size_t outside = 0;
    auto inside = [&](const Node& n) {
        return std::all_of(n.extents.begin(), n.extents.end(),
                           [&](const Extent& e) { return e.length <= logical_bytes_from(e.block); });
    };

    std::unordered_set<std::uint32_t> visited{root->lba};
    // Directories still to read, with their paths inside the image for messages.
    std::vector<std::pair<std::size_t, std::string>> stack{{0, ""}};
    Bytes data;
    std::vector<Rec> recs;
    while (!stack.empty()) {
        auto [dir, dir_path] = std::move(stack.back());
        stack.pop_back();
        Extent ext = nodes[dir].extents.front();
        // A recorded length past the end of the image cannot be read anyway;
        // only what the image holds is allocated.
        std::uint64_t want = std::min(ext.length, logical_bytes_from(ext.block));
        want = std::min(want, dir_budget);
        dir_budget -= want;
        data.assign(static_cast<std::size_t>(want), 0);
        auto got = read_blocks(ext.block, 0, data);
        if (!got) return fail(got.error());
        const std::size_t len = std::min<std::size_t>(data.size(), *got);

        recs.clear();
        nodes[dir].children.reserve(len / typical_record);
        std::size_t pos = 0;
        while (pos < len) {
            std::size_t l = data[pos + dr::length_offset];
            if (l == 0) {
                pos = (pos / block_size + 1) * block_size;
                continue;
            }
            if (l < min_record || pos + l > len) break;
            auto rec = parse_record(std::span(data).subspan(pos, l), joliet);
            if (rec && !rec->dot) recs.push_back(std::move(*rec));
            pos += l;
        }

        for (std::size_t i = 0; i < recs.size();) {
            Node node;
            node.name = recs[i].name;
            node.dir = recs[i].dir;
            node.extents.push_back({recs[i].lba, recs[i].size});
            bool more = recs[i].multi;
            ++i;
            while (more && i < recs.size() && recs[i].name == node.name) {
                node.extents.push_back({recs[i].lba, recs[i].size});
                more = recs[i].multi;
                ++i;
            }
            for (const Extent& e : node.extents) node.size += e.length;

            std::string node_path = dir_path.empty() ? node.name : dir_path + "/" + node.name;
            if (!inside(node)) {
                if (++outside <= max_outside_warnings)
                    warnings.push_back(fmt::format("{}: {}{}: recorded past the end of the image; left out", shown,
                                                   node_path, node.dir ? "/" : ""));
                continue;
            }

            std::size_t index = nodes.size();
            if (!nodes[dir].by_name.try_emplace(unicode_lower(node.name), index).second) continue;
            nodes[dir].children.push_back(index);
            bool descend = node.dir && visited.insert(node.extents.front().block).second;
            // Growing four-fold touches less memory in copies than doubling;
            // the unused capacity is never written and costs next to nothing.
            if (nodes.size() == nodes.capacity()) nodes.reserve(nodes.capacity() * 4);
            nodes.push_back(std::move(node));
            if (descend) stack.emplace_back(index, std::move(node_path));
        }
    }
    if (outside > max_outside_warnings)
        warnings.push_back(fmt::format("{}: {} more records past the end of the image left out", shown,
                                       outside - max_outside_warnings));
    return {};
}

std::optional<std::size_t> Image::child(std::size_t node, std::string_view name) const {
    if (node >= nodes.size()) return std::nullopt;
    const auto& map = nodes[node].by_name;
    auto it = map.find(unicode_lower(name));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> Image::lookup(std::size_t start, const Path& rel) const {
    std::size_t at = start;
    for (const Path& part : rel) {
        if (part == "/" || part.has_root_name() || part.has_root_directory()) return std::nullopt;
        const std::string& c = part.native();
        if (c.empty() || c == ".") continue;
        if (c == "..") return std::nullopt;
        auto next = child(at, utf8_lossy(c));
        if (!next) return std::nullopt;
        at = *next;
    }
    return at;
}

Result<Bytes> Image::block(std::uint32_t number) const {
    Bytes b(block_size, 0);
    auto n = read_blocks(number, 0, b);
    if (!n) return fail(n.error());
    if (*n < block_size) return fail(bad_data(fmt::format("{}: block {} past the end", display(path), number)));
    return b;
}

// Sources read positionally, so threads sharing one image never disturb
// each other and need no lock around a read.
Result<std::size_t> Image::read_blocks(std::uint32_t number, std::uint64_t offset,
                                       std::span<std::uint8_t> buffer) const {
    // Nothing lies past the end of the volume; checking first also keeps the
    // position arithmetic below from wrapping for absurd offsets.
    const std::uint64_t logical = logical_bytes_from(0);
    const std::uint64_t start = std::uint64_t{number} * block_size;
    if (offset >= logical || start >= logical - offset) return std::size_t{0};
    return blocks_->read_at(start + offset, buffer);
}

Result<std::size_t> Image::read_at(std::size_t node, std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    const Node& n = nodes[node];
    std::size_t done = 0;
    std::uint64_t start = 0;
    for (const Extent& e : n.extents) {
        if (done == buffer.size()) break;
        std::uint64_t pos = offset + done;
        std::uint64_t end = start + e.length;
        if (pos >= start && pos < end) {
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - done, end - pos));
            auto got = read_blocks(e.block, pos - start, buffer.subspan(done, take));
            if (!got) return fail(got.error());
            done += *got;
            if (*got < take)
                return fail(ErrorKind::unexpected_eof,
                            fmt::format("{}: {}: the image ends {} bytes into the file (read past its end)",
                                        display(path), n.name, offset + done));
        }
        start = end;
    }
    return done;
}

Result<Bytes> Image::read(std::size_t node) const {
    // A recorded size may exceed what the image holds; the buffer is bounded
    // by the data that can actually be there, and by the image's whole data
    // (extents that overlap each other could otherwise add up without end).
    std::uint64_t can_hold = 0;
    for (const Extent& e : nodes[node].extents) can_hold += std::min(e.length, logical_bytes_from(e.block));
    can_hold = std::min(can_hold, logical_bytes_from(0));
    Bytes out(static_cast<std::size_t>(std::min(nodes[node].size, can_hold)), 0);
    auto n = read_at(node, 0, out);
    if (!n) return fail(n.error());
    out.resize(std::min(out.size(), *n));
    return out;
}

}  // namespace zq::iso
