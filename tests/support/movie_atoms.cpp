/*
 * Parses QuickTime atom bytes into an AtomNode tree, lets tests find and change nodes, and writes
 * the tree back. serialize recomputes every size from the payload lengths, so an edit never has to
 * fix sizes by hand. Beside this come big-endian byte writers, zlib compression, whole-file
 * reading and writing, and an ffmpeg runner that fails the current test.
 */
#include "support/movie_atoms.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <iterator>

#include "support/tmpdir.hpp"

namespace zq::test {

namespace {

// Only these seven types are opened into children; every other atom keeps its bytes as payload.
bool is_container(std::string_view t) {
    for (const char* c : {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf"})
        if (t == c) return true;
    return false;
}

std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t o) {
    return std::uint32_t(b[o]) << 24 | b[o + 1] << 16 | b[o + 2] << 8 | b[o + 3];
}

}  // namespace

AtomNode* AtomNode::find(std::string_view t) {
    for (auto& k : kids)
        if (k.type == t) return &k;
    return nullptr;
}

std::vector<AtomNode*> AtomNode::all(std::string_view t) {
    std::vector<AtomNode*> out;
    for (auto& k : kids)
        if (k.type == t) out.push_back(&k);
    return out;
}

AtomNode* AtomNode::at(std::string_view path) {
    AtomNode* n = this;
    // Stops with nullptr at the first segment that has no matching child. An empty path returns
    // this node.
    while (n && !path.empty()) {
        auto slash = path.find('/');
        n = n->find(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    }
    return n;
}

std::vector<AtomNode> parse_atoms(std::span<const std::uint8_t> bytes) {
    std::vector<AtomNode> out;
    std::size_t p = 0;
    // A full 8-byte header must remain; fewer trailing bytes are ignored.
    while (bytes.size() - p >= 8) {
        std::uint64_t size = get32(bytes, p);
        std::size_t header = 8;
        // Size 1 means a 64-bit size follows the type, making a 16-byte header. Size 0 means the
        // atom runs to the end of the buffer.
        if (size == 1) {
            size = std::uint64_t(get32(bytes, p + 8)) << 32 | get32(bytes, p + 12);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - p;
        }
        // An atom smaller than its header, or larger than what remains, ends parsing; the atoms
        // found so far are returned.
        if (size < header || size > bytes.size() - p) break;
        AtomNode n;
        n.type.assign(reinterpret_cast<const char*>(bytes.data() + p + 4), 4);
        auto payload = bytes.subspan(p + header, size - header);
        if (is_container(n.type)) {
            n.container = true;
            n.kids = parse_atoms(payload);
        } else {
            n.payload.assign(payload.begin(), payload.end());
        }
        out.push_back(std::move(n));
        p += size;
    }
    return out;
}

Bytes serialize(const AtomNode& node) {
    // Always writes a 32-bit size, so an atom read with a 64-bit size or a to-the-end size comes
    // back in the plain form.
    return atom(node.type, node.container ? serialize(node.kids) : node.payload);
}

Bytes serialize(const std::vector<AtomNode>& nodes) {
    Bytes out;
    for (const auto& n : nodes) {
        auto b = serialize(n);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

void put16(Bytes& b, std::uint32_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}
void put64(Bytes& b, std::uint64_t v) {
    put32(b, std::uint32_t(v >> 32));
    put32(b, std::uint32_t(v));
}
void put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

Bytes atom(std::string_view type, std::span<const std::uint8_t> payload) {
    Bytes b;
    // The size counts the 8-byte header: a 4-byte payload gives 12.
    put32(b, std::uint32_t(payload.size() + 8));
    put(b, type.substr(0, 4));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
Bytes atom(std::string_view type, std::string_view payload) {
    return atom(type, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes zlib_compress(std::span<const std::uint8_t> data, int level) {
    uLongf n = compressBound(uLong(data.size()));
    Bytes out(n);
    // A failure is recorded as a nonfatal test failure, and the buffer is still trimmed and
    // returned.
    EXPECT_EQ(compress2(out.data(), &n, data.data(), uLong(data.size()), level), Z_OK);
    out.resize(n);
    return out;
}

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    // A file that cannot be opened yields an empty result, not an error.
    return Bytes{std::istreambuf_iterator<char>(f), {}};
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void ffmpeg(const std::string& args) {
    std::string out;
    // stderr is folded into the captured text so a failure shows ffmpeg's messages. The ASSERT
    // returns only from this function, not from its caller.
    int rc = run("ffmpeg -v error -y -nostdin " + args + " 2>&1", &out);
    ASSERT_EQ(rc, 0) << "ffmpeg " << args << "\n" << out;
}

}  // namespace zq::test
