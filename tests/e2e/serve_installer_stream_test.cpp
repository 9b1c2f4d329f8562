// The real zq-serve streaming compressed installer entries out of a disc
// image: the setup program on the image holds the PPMd reference blocks and
// streams as archived files, and every byte a client gets is checked against
// the reference decode. Clients read whole entries and ranges side by side,
// read the end of an entry while another client streams it from its start,
// and go away in the middle of one; the server's decode log (ZQ_DECODE_LOG)
// tells how often each entry was decoded.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/gentee_archive.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/ppmd_sha256.hpp"
#include "support/ppmd_vectors.hpp"
#include "zq/ppmd/ppmd.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t piece = 256 * 1024;

// One compressed entry: its name in the archive, its installer stream and
// the bytes it must decode to.
struct Packed {
    std::string name;
    std::string stream;
    std::string bytes;
};

std::string text(const ByteVec& v) { return std::string(v.begin(), v.end()); }

// A reference block as a one-block stream; its bytes are the decoder's,
// accepted only when their SHA-256 is the reference's.
Packed block_entry(const std::string& name, const std::string& file) {
    for (const auto& v : ppmd_vectors()) {
        if (v.file != file) continue;
        auto m = zq::ppmd::Model::create(v.mem_mb);
        if (!m) throw std::runtime_error(m.error().text());
        auto out = m->decode(ppmd_file(file), v.order, v.cap);
        if (!out || sha256_hex(*out) != v.sha256) throw std::runtime_error(file + " does not decode");
        return {name, ppmd_block_stream(text(ppmd_file(file)), static_cast<std::uint8_t>(v.mem_mb),
                                        static_cast<std::uint8_t>(v.order), out->size()),
                text(*out)};
    }
    throw std::runtime_error(file + " not in the manifest");
}

// A reference stream with its expected output file.
Packed stream_entry(const std::string& name, const std::string& file, const std::string& expected) {
    return {name, text(ppmd_file(file)), text(ppmd_file(expected))};
}

// The disc image with the setup program, built once for all tests.
struct Disc {
    TempDir dir;
    fs::path image;
    std::vector<Packed> packed;
    Disc() {
        packed = {
            block_entry("Big.bin", "b16_perm5_o3_m8.ppmd"),
            block_entry("Mix.bin", "b15_mix_o16_m2.ppmd"),
            stream_entry("Karnex.hdb", "s01_single.stream", "out_licenses.bin"),
            stream_entry("Solid.txt", "s02_solid_open.stream", "out_licenses.bin"),
            stream_entry("Mixed.dat", "s05_stored_mix.stream", "out_s05_stored_mix.bin"),
            stream_entry("Capped.dat", "s06_cap.stream", "out_s06_cap.bin"),
        };
        std::vector<SetupItem> items;
        for (const auto& p : packed) items.push_back(packed_item(p.name, p.stream, p.bytes.size()));
        items.push_back(stored_item("Karnex.gam", "initial state"));
        for (auto& item : items) item.extra = 7;
        SetupOptions options;
        options.rotation = 777;
        options.stub = "MZ" + std::string(70'000, '\x90');
        for (int n = 1; n <= 7; ++n) write_file(dir / fmt::format("cd/NAV{}.NMV", n), fmt::format("nav{}", n));
        write_file(dir / "cd/SETUP.EXE", setup_program(items, options));
        image = dir / "SETUP.iso";
        make_image(dir / "cd", image, "KARNEX_SETUP");
    }
    const Packed& entry(const std::string& name) const {
        for (const auto& p : packed)
            if (p.name == name) return p;
        throw std::runtime_error(name);
    }
};

// Built once, removed when the test program ends.
Disc& disc() {
    static Disc d;
    return d;
}

std::vector<std::string> args_for(const ServeTree& tree) {
    return {"--data", disc().image.string(), "--web", tree.web.string(), "--cache", tree.cache.string(),
            "--saves", tree.saves.string(), "--fonts", tree.fonts.string()};
}

// The lines of the decode log.
std::vector<std::string> log_lines(const fs::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Waits up to a minute for a line of the decode log that starts with prefix.
bool wait_for_line(const fs::path& log, const std::string& prefix) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        if (count_starting(log_lines(log), prefix) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A client that sends a GET and reads its answer bit by bit.
class Streaming {
public:
    Streaming(int port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const std::string req = request_text("GET", target);
        ok_ = ok_ && ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    }
    ~Streaming() { close(); }
    bool ok() const { return ok_; }
    // Reads until at least n body bytes are in, or the answer ends.
    const std::string& body_at_least(std::size_t n) {
        while (body_.size() < n && fill()) {
        }
        return body_;
    }
    // Reads the rest of a Content-Length answer.
    const std::string& body_all() {
        while (!(length_ && body_.size() >= *length_) && fill()) {
        }
        return body_;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    bool fill() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        if (!length_) {
            head_.append(buf, static_cast<std::size_t>(n));
            auto end = head_.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            body_ = head_.substr(end + 4);
            auto at = head_.find("Content-Length: ");
            length_ = at < end ? std::stoull(head_.substr(at + 16)) : 0;
        } else {
            body_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    std::string head_, body_;
    std::optional<std::uint64_t> length_;
};

}  // namespace

// Eight clients at once, each going through the compressed entries in its
// own order with whole reads and ranges: the first byte, the last byte,
// single bytes, ranges across the 256 KiB pieces and the tail.
TEST(InstallerStream, EightClientsInterleavingEntries) {
    ServeTree tree;
    Server server(args_for(tree), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    std::atomic<int> checked{0};
    std::vector<std::string> wrong(8);
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&, c] {
            std::mt19937 rng(static_cast<unsigned>(c));
            std::vector<const Packed*> order;
            for (const auto& p : disc().packed) order.push_back(&p);
            std::shuffle(order.begin(), order.end(), rng);
            for (std::size_t k = 0; k < order.size(); ++k) {
                const Packed& p = *order[(k + static_cast<std::size_t>(c)) % order.size()];
                const std::size_t size = p.bytes.size();
                struct Ask {
                    std::string range;  // empty: the whole entry
                    std::size_t start, len;
                };
                std::vector<Ask> asks = {{"bytes=0-0", 0, 1}, {"bytes=-1", size - 1, 1}};
                for (int i = 0; i < 3; ++i) {
                    const std::size_t at = rng() % size;
                    asks.push_back({fmt::format("bytes={}-{}", at, at), at, 1});
                }
                for (std::size_t edge = piece; edge < size; edge += piece * 3) {
                    const std::size_t from = edge - 100, to = std::min(size - 1, edge + 99);
                    asks.push_back({fmt::format("bytes={}-{}", from, to), from, to - from + 1});
                }
                asks.push_back({fmt::format("bytes={}-", size - 5000), size - 5000, 5000});
                asks.push_back({"", 0, size});
                std::shuffle(asks.begin(), asks.end(), rng);
                for (const auto& a : asks) {
                    auto r = get(port, "/data/" + p.name,
                                 a.range.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{"Range: " + a.range},
                                 120);  // a range near the end waits for the decode to get there
                    const int want_status = a.range.empty() ? 200 : 206;
                    if (!r || r->status != want_status || r->body != p.bytes.substr(a.start, a.len)) {
                        wrong[static_cast<std::size_t>(c)] += fmt::format(
                            "{} {}: {}\n", p.name, a.range.empty() ? "whole" : a.range,
                            r ? fmt::format("status {}, {} bytes", r->status, r->body.size()) : "no answer");
                    }
                    ++checked;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    for (int c = 0; c < 8; ++c) EXPECT_EQ(wrong[static_cast<std::size_t>(c)], "") << "client " << c;
    EXPECT_GT(checked.load(), 8 * 6 * 5);
}

// A range at the end of the large entry, asked for while another client is
// streaming that entry from its start: both get exact bytes, from one decode.
TEST(InstallerStream, TailWhileAnotherClientStreamsFromTheStart) {
    ServeTree tree;
    const fs::path log = tree.dir / "decode.log";
    Server server(args_for(tree), tree.home, {{"ZQ_DECODE_LOG", log.string()}});
    ASSERT_TRUE(server.ok()) << server.log();
    const Packed& big = disc().entry("Big.bin");
    Streaming whole(server.port(), "/data/Big.bin");
    ASSERT_TRUE(whole.ok());
    ASSERT_GE(whole.body_at_least(1).size(), 1u);
    const std::size_t from = big.bytes.size() - 3000;
    // The tail comes only when the decode reaches it: give it the time a whole
    // decode takes in the slowest build.
    auto tail = get(server.port(), "/data/Big.bin", {fmt::format("Range: bytes={}-", from)}, 120);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_EQ(tail->body, big.bytes.substr(from));
    EXPECT_EQ(whole.body_all(), big.bytes);
    EXPECT_EQ(count_starting(log_lines(log), "decoding Big.bin"), 1u);
}

// A client that goes away in the middle of an entry: the decode goes on to
// the end without any reader, and the next client gets the entry without a
// second decode. The game database is decoded once, at start-up, before
// anyone asks for it.
TEST(InstallerStream, ClientLeavingMidEntryAndTheDatabaseDecodedAtStart) {
    ServeTree tree;
    const fs::path log = tree.dir / "decode.log";
    Server server(args_for(tree), tree.home, {{"ZQ_DECODE_LOG", log.string()}});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    const Packed& big = disc().entry("Big.bin");
    {
        Streaming leaving(port, "/data/Big.bin");
        ASSERT_TRUE(leaving.ok());
        const std::string& got = leaving.body_at_least(1000);
        ASSERT_GE(got.size(), 1000u);
        EXPECT_EQ(got.substr(0, 1000), big.bytes.substr(0, 1000));
    }
    ASSERT_TRUE(wait_for_line(log, "decoded Big.bin in ")) << "the decode stopped with its reader";
    auto again = get(port, "/data/Big.bin");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, big.bytes);

    ASSERT_TRUE(wait_for_line(log, "decoded Karnex.hdb in ")) << "the database was not decoded at start-up";
    auto db = get(port, "/data/karnex.hdb");
    ASSERT_TRUE(db);
    EXPECT_EQ(db->body, disc().entry("Karnex.hdb").bytes);

    const auto lines = log_lines(log);
    EXPECT_EQ(count_starting(lines, "decoding Big.bin"), 1u);
    EXPECT_EQ(count_starting(lines, "decoding Karnex.hdb"), 1u);
    EXPECT_EQ(count_starting(lines, "failed "), 0u);
}
