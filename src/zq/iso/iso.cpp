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

// A directory record is at least 33 fixed bytes plus one name byte.
constexpr std::size_t min_record = 34;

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

bool has_cd001(const std::uint8_t* p) { return std::memcmp(p + 1, "CD001", 5) == 0; }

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

// Directory record (ECMA-119 9.1), all both-endian fields read from their
// little-endian half:
//   0  record length          1  extended attribute length (not read)
//   2  extent block (LE32)    6  extent block (BE32, not read)
//  10  data length (LE32)    14  data length (BE32, not read)
//  18  recording time (7)    25  file flags: 0x02 directory, 0x04 associated
//                                file, 0x80 more extents follow
//  26  unit size, gap size, volume sequence number (not read)
//  32  name length           33  name (ISO 8859-1, or UTF-16BE under Joliet)
// System use data after the name (Rock Ridge) is not interpreted.
std::optional<Rec> parse_record(std::span<const std::uint8_t> r, bool joliet) {
    if (r.size() < min_record) return std::nullopt;
    std::uint8_t flags = r[25];
    if (flags & 0x04) return std::nullopt;
    std::size_t name_len = r[32];
    if (33 + name_len > r.size()) return std::nullopt;

    Rec rec;
    rec.lba = le::u32(&r[2]);
    rec.size = le::u32(&r[10]);
    rec.dir = (flags & 0x02) != 0;
    rec.multi = (flags & 0x80) != 0;
    auto name = r.subspan(33, name_len);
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

    // Volume descriptor (ECMA-119 8.1): byte 0 type, 1..5 "CD001". Primary
    // (type 1): 40..71 volume identifier, 128 logical block size (LE16), 156
    // root directory record (34 bytes). Joliet is a supplementary descriptor
    // (type 2) whose escape sequence at 88..90 is "%/@", "%/C" or "%/E".
    std::optional<Bytes> primary, joliet;
    for (std::uint32_t n = first_descriptor; n <= last_descriptor; ++n) {
        auto b = img->block(n);
        if (!b) return fail(b.error());
        const Bytes& d = *b;
        if (!has_cd001(d.data())) break;
        if (d[0] == 1) {
            if (!primary) primary = d;
        } else if (d[0] == 2) {
            if (d[88] == '%' && d[89] == '/' && (d[90] == '@' || d[90] == 'C' || d[90] == 'E')) joliet = d;
        } else if (d[0] == 255) {
            break;
        }
    }
    if (!primary) return fail(bad_data(fmt::format("{}: no primary volume descriptor", shown)));
    std::uint16_t lbs = le::u16(&(*primary)[128]);
    if (lbs != block_size)
        return fail(bad_data(fmt::format("{}: logical block size {} (only 2048 is read)", shown, lbs)));

    // The volume space size (LE32 at byte 80) counts logical blocks; in the
    // file each takes one sector of the image's layout. A file shorter than
    // that is most often a copy that stopped early.
    const std::uint64_t volume_len = std::uint64_t{le::u32(&(*primary)[80])} * img->sector_size;
    img->cut_short = img->stored_len_ < volume_len;
    if (img->cut_short)
        img->warnings.insert(img->warnings.begin(),
            fmt::format("{}: the image is shorter than its volume ({} of {} bytes): a copy that did not finish?",
                        shown, img->stored_len_, volume_len));

    std::string label = utf8_lossy(std::string_view(reinterpret_cast<const char*>(&(*primary)[40]), 32));
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
    img->label = std::move(label);
    img->joliet = joliet.has_value();
    const Bytes& desc = joliet ? *joliet : *primary;
    if (auto r = img->read_tree(std::span(desc).subspan(156, min_record)); !r) return fail(r.error());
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
            std::size_t l = data[pos];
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
