// Two clients streaming two different compressed entries of one installer
// archive at once, against one client streaming one entry alone. Each client
// reads its entry from start to end in 256 KiB pieces through zq-serve's
// cache of decoded entries, as zq-serve does; each measurement opens the
// archive and the cache afresh, so nothing is decoded beforehand. The
// entries hold the largest PPMd reference block (4 MiB of mixed data). The
// pair should take no more than about twice as long as one client alone.
//   build/bin/gentee_bench [rounds, default 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/gentee_archive.hpp"
#include "support/ppmd_vectors.hpp"
#include "entry_cache.hpp"
#include "zq/gentee/gentee.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// zq-serve's piece size.
constexpr std::size_t piece = 256 * 1024;

class MemSource final : public zq::gentee::Source {
public:
    explicit MemSource(std::string data) : data_(std::move(data)) {}
    std::uint64_t len() const override { return data_.size(); }
    zq::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
        if (offset >= data_.size()) return std::size_t{0};
        const std::size_t n = std::min<std::uint64_t>(buffer.size(), data_.size() - offset);
        std::copy_n(data_.data() + offset, n, buffer.data());
        return n;
    }

private:
    std::string data_;
};

bool stream(const zq::serve::EntryCache& cache, const std::shared_ptr<const zq::gentee::Setup>& setup,
            std::size_t index) {
    std::vector<std::uint8_t> buf(piece);
    const std::uint64_t size = setup->entries()[index].size;
    for (std::uint64_t off = 0; off < size;) {
        auto n = cache.read_at(setup, index, off, buf);
        if (!n || *n == 0) {
            std::fprintf(stderr, "entry %zu at %llu: %s\n", index, static_cast<unsigned long long>(off),
                         n ? "short" : n.error().text().c_str());
            return false;
        }
        off += *n;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const auto block = zq::test::ppmd_file("b16_perm5_o3_m8.ppmd");
    const std::size_t decoded = 4133882;
    const std::string stream_bytes =
        zq::test::ppmd_block_stream(std::string(block.begin(), block.end()), 8, 3, decoded);
    const std::string program = zq::test::setup_program({
        zq::test::packed_item("one.bin", stream_bytes, decoded),
        zq::test::packed_item("two.bin", stream_bytes, decoded),
    });
    auto open = [&] {
        auto s = zq::gentee::Setup::open(std::make_shared<MemSource>(program));
        if (!s) {
            std::fprintf(stderr, "%s\n", s.error().text().c_str());
            std::exit(1);
        }
        return *s;
    };

    double alone = 1e30, pair = 1e30;
    for (int r = 0; r < rounds; ++r) {
        {
            auto setup = open();
            zq::serve::EntryCache cache;
            const auto t0 = Clock::now();
            if (!stream(cache, setup, 0)) return 1;
            alone = std::min(alone, std::chrono::duration<double>(Clock::now() - t0).count());
        }
        {
            auto setup = open();
            zq::serve::EntryCache cache;
            bool ok[2] = {false, false};
            const auto t0 = Clock::now();
            std::thread other([&] { ok[1] = stream(cache, setup, 1); });
            ok[0] = stream(cache, setup, 0);
            other.join();
            if (!ok[0] || !ok[1]) return 1;
            pair = std::min(pair, std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    std::printf("two compressed entries of %zu bytes, read in %zu KiB pieces, best of %d\n", decoded, piece / 1024,
                rounds);
    std::printf("%-28s %8.3f s\n", "one client alone", alone);
    std::printf("%-28s %8.3f s\n", "two clients at once", pair);
    std::printf("ratio pair / alone: %.2f (target: about 2 or less)\n", pair / alone);
    return 0;
}
