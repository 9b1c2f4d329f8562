/*
 * Loads the PPMd reference vectors from the ppmd folder under the ZQ_FIXTURES path. It reads
 * fixture files whole, parses the tab-separated manifest into PpmdVector rows, and splits an
 * installer stream's bytes into its header and its blocks. ppmd_model turns a failed model
 * creation into an exception, so a test using it fails at once.
 */
#include "support/ppmd_vectors.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zq::test {

std::filesystem::path ppmd_dir() { return std::filesystem::path(ZQ_FIXTURES) / "ppmd"; }

ByteVec ppmd_file(const std::string& name) {
    // Opened in binary mode so the bytes come back unchanged; a file that cannot be opened throws
    // with its name.
    std::ifstream in(ppmd_dir() / name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<PpmdVector> ppmd_vectors() {
    std::ifstream in(ppmd_dir() / "manifest.tsv");
    if (!in) throw std::runtime_error("missing fixtures/ppmd/manifest.tsv");
    std::vector<PpmdVector> rows;
    std::string line;
    // The first line is the column header and is skipped; a manifest with only a header gives no
    // rows.
    std::getline(in, line);  // header
    // A "-" cell stands for an absent number and reads as 0; any other non-numeric cell makes
    // stoull throw, which fails the load.
    const auto num = [](const std::string& s) -> std::uint64_t { return s == "-" ? 0 : std::stoull(s); };
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, '\t');) f.push_back(cell);
        // Splitting on tabs drops a trailing empty cell, so a row whose last cell is empty yields
        // nine cells and is rejected here.
        if (f.size() != 10) throw std::runtime_error("bad manifest row: " + line);
        PpmdVector v;
        v.file = f[0];
        v.kind = f[1];
        v.mem_mb = static_cast<std::uint32_t>(num(f[2]));
        v.order = static_cast<std::uint32_t>(num(f[3]));
        v.cap = num(f[4]);
        v.expected_file = f[5];
        v.expected_len = num(f[6]);
        v.sha256 = f[7];
        v.restarts = static_cast<std::uint32_t>(num(f[8]));
        v.description = f[9];
        // substr(9) skips "consumed=", and stoull stops at the first non-digit, so
        // "consumed=1234;rest" gives 1234.
        if (v.description.starts_with("consumed=")) v.consumed = std::stoull(v.description.substr(9));
        rows.push_back(std::move(v));
    }
    return rows;
}

StreamParts split_stream(const ByteVec& s) {
    StreamParts parts;
    // Flag bit 2 means exactly one block follows a 4-byte header. Bit 4 means byte 4 holds the
    // block count and the header is 5 bytes. Otherwise the number of blocks is open until a zero
    // head or the end of the bytes.
    const std::uint8_t flags = s.at(3);
    std::size_t pos = 4;
    std::size_t count = SIZE_MAX;
    if (flags & 2) {
        count = 1;
    } else if (flags & 4) {
        count = s.at(4);
        pos = 5;
    }
    parts.header.assign(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(pos));
    while (parts.blocks.size() < count && pos + 4 <= s.size()) {
        // Each block head is 4 little-endian bytes: the top bit marks a stored block and the low
        // 31 bits give the payload length. For example, head 0x80000010 is a stored block of 16
        // bytes.
        std::uint32_t head = s[pos] | s[pos + 1] << 8 | s[pos + 2] << 16 | static_cast<std::uint32_t>(s[pos + 3]) << 24;
        pos += 4;
        // A zero head ends only the open-ended form; with a count given, a zero head is read as an
        // empty block.
        if (head == 0 && count == SIZE_MAX) break;
        std::size_t len = head & 0x7FFFFFFF;
        StreamBlock b;
        b.stored = head >> 31;
        b.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(pos),
                         s.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
        parts.blocks.push_back(std::move(b));
    }
    return parts;
}

ppmd::Model ppmd_model(std::uint32_t mem_mb) {
    auto m = ppmd::Model::create(mem_mb);
    if (!m) throw std::runtime_error(m.error().text());
    return std::move(*m);
}

}  // namespace zq::test
