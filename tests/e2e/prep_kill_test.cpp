// zq-prep killed with SIGKILL at any moment of a conversion run: every cache
// entry is then absent, stale or fresh (a sidecar never describes a WAVE
// file that is not wholly there), and the next run repairs what is missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "support/prep_run.hpp"
#include "support/tmpdir.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"

using namespace zq;
using namespace zq::test;
namespace fs = std::filesystem;
namespace pcmcache = zq::media::pcmcache;

namespace {

constexpr int movies = 6;
constexpr int kills = 8;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PrepKill, EveryEntryAbsentStaleOrFreshThenRepaired) {
    TempDir t;
    const fs::path data = t / "data", cache = t / "cache", reference = t / "reference";
    write_file(data / "Karnex.hdb", "database");
    const std::string tone = read_file(fs::path(ZQ_FIXTURES) / "qdmc/tone-8k-mono.mov");
    std::vector<fs::path> paths;
    for (int i = 0; i < movies; ++i) {
        // A trailing "free" atom makes each file its own (size and hash)
        // without changing the sound.
        std::string pad(8 + i * 64, char('a' + i));
        pad.replace(0, 8, std::string("\0\0\0\0free", 8));
        pad[3] = static_cast<char>(pad.size() & 0xFF);
        pad[2] = static_cast<char>(pad.size() >> 8);
        paths.push_back(data / fmt::format("Movies{}", i % 3) / fmt::format("M{:02}.MOV", i));
        write_file(paths.back(), tone + pad);
    }
    auto full = [&](const fs::path& into, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--data", data.string(), "--cache", into.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_prep(args);
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = full(reference);
    const auto run_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    std::vector<std::string> movie_bytes;
    for (const auto& p : paths) movie_bytes.push_back(read_file(p));
    auto any_fresh = [&] {
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (pcmcache::is_fresh(cache, paths[i], bytes(movie_bytes[i]))) return true;
        return false;
    };
    int fresh_seen = 0, absent_seen = 0;
    for (int k = 0; k < kills; ++k) {
        // The first kill comes before anything can be finished, the last
        // right after an entry of an emptied cache is; the others are spread
        // evenly over a whole run, so both outcomes are always seen.
        if (k == kills - 1) fs::remove_all(cache);
        PrepOptions o;
        pid_t pid = start_prep({"--data", data.string(), "--cache", cache.string(), "--force"}, o, t / "out",
                               t / "err");
        ASSERT_GT(pid, 0);
        if (k == kills - 1) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 * run_ms + 10000);
            while (!any_fresh() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else if (k > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(run_ms * k / (kills - 1)));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // ffmpeg may outlive zq-prep for a moment; it writes nothing of ours.
        for (const auto& p : paths) {
            const std::string movie = read_file(p);
            auto got = pcmcache::load(cache, p, bytes(movie));
            ASSERT_TRUE(got) << "after kill " << k << ": " << got.error().text();
            if (!got->has_value()) {
                ++absent_seen;
                continue;
            }
            ++fresh_seen;
            auto want = pcmcache::load(reference, p, bytes(movie));
            ASSERT_TRUE(want && want->has_value());
            EXPECT_EQ(**got, **want) << p;
        }
    }
    // The kills landed both before and after entries were finished.
    EXPECT_GT(fresh_seen, 0);
    EXPECT_GT(absent_seen, 0);

    r = full(cache);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& p : paths) {
        const std::string movie = read_file(p);
        EXPECT_TRUE(pcmcache::is_fresh(cache, p, bytes(movie))) << p;
        const auto key = pcmcache::key(p);
        EXPECT_EQ(read_file(pcmcache::paths(cache, key).first), read_file(pcmcache::paths(reference, key).first));
    }
    EXPECT_NE(r.out.find(fmt::format("zq-prep: {} QuickTime files scanned", movies)), std::string::npos) << r.out;
}

}  // namespace
