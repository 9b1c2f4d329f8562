// Load with every byte checked: 256 keep-alive clients against the real
// zq-serve for a bounded time, on one data set made of an installed game
// folder, a plain disc image, a raw disc image and the installer archive on
// that raw disc. The clients mix whole host files, random ranges inside the
// images and inside a compressed archive entry, the indexes, and save uploads
// read back. Every body is compared with its source. The load comes in two
// rounds: after each the server holds no more descriptors than before it,
// and no more threads than it had before plus one worker per client.
//
// ZQ_SOAK_SECONDS (default 20) and ZQ_SOAK_CONNECTIONS (default 256) make
// it longer or wider; bench/soak.sh runs it that way.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/iso_image.hpp"
#include "support/process_use.hpp"
#include "support/rng.hpp"

using namespace zq::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtol(v, nullptr, 10);
}

struct Source {
    std::string target;  // the URL path
    std::string bytes;
};

struct Totals {
    std::atomic<long> requests{0}, errors{0}, mismatches{0}, bytes{0};
    std::mutex lock;
    std::vector<std::string> samples;  // the first few failures, for the log
    void failed(std::atomic<long>& counter, std::string what) {
        ++counter;
        std::lock_guard g(lock);
        if (samples.size() < 10) samples.push_back(std::move(what));
    }
};

// The data set: an installed game folder (the front layer), a plain disc
// image, and a raw disc image with the installer program on it. The
// sources of the bytes the clients read, by URL path.
struct SoakData {
    std::vector<std::string> args;  // the --data arguments
    Source hdb, movie, plain, raw, license, gam;
};

SoakData make_data(const fs::path& t) {
    SoakData d;
    d.hdb = {"/data/Karnex.hdb", random_bytes(100'000, 11)};
    d.movie = {"/data/MOVIES/Intro.mov", random_bytes(1'000'000, 12)};
    write_file(t / "game/Karnex.hdb", d.hdb.bytes);
    write_file(t / "game/MOVIES/Intro.mov", d.movie.bytes);
    d.plain = {"/data/big.dat", random_bytes(8 << 20, 13)};
    write_file(t / "cd1/NAV1.NMV", "nav1");
    write_file(t / "cd1/BIG.DAT", d.plain.bytes);
    make_image(t / "cd1", t / "CD1.iso", "SOAK_CD1");
    d.raw = {"/data/raw.dat", random_bytes(4 << 20, 14)};
    write_file(t / "cd2/NAV2.NMV", "nav2");
    write_file(t / "cd2/RAW.DAT", d.raw.bytes);
    write_file(t / "cd2/SETUP.EXE", game_setup_program());
    make_image(t / "cd2", t / "cd2.iso", "SOAK_CD2");
    write_raw(t / "cd2.iso", t / "CD2.bin", raw_layouts[1]);
    fs::remove_all(t / "cd1");
    fs::remove_all(t / "cd2");
    fs::remove(t / "cd2.iso");
    d.license = {"/data/License.txt", setup_license_text()};
    d.gam = {"/data/Karnex.gam", disc_bytes("SETUP", "Karnex.gam")};
    d.args = {"--data", (t / "game").string(), "--data", (t / "CD1.iso").string(), "--data", (t / "CD2.bin").string()};
    return d;
}

// One request of a client and the answer it must get.
struct Ask {
    std::string target, request, expected;
    int status = 200;
};

// A client's next read, chosen by roll (0..99): whole host files, ranges
// inside the plain image, the raw image and a compressed archive entry, a
// stored archive entry, or an index.
Ask choose_read(std::uint64_t roll, const SoakData& d, const std::map<std::string, std::string>& indexes,
                const std::function<std::uint64_t(std::uint64_t)>& pick) {
    Ask a;
    auto whole = [&](const Source& s) {
        a.target = s.target;
        a.expected = s.bytes;
        a.request = request_text("GET", a.target);
    };
    auto ranged = [&](const Source& s, std::uint64_t max_len) {
        std::uint64_t len = 1 + pick(max_len);
        std::uint64_t start = pick(s.bytes.size() - len + 1);
        a.target = s.target;
        a.expected = s.bytes.substr(start, len);
        a.status = 206;
        a.request = request_text("GET", a.target, {fmt::format("Range: bytes={}-{}", start, start + len - 1)});
    };
    if (roll < 15) {
        whole(pick(2) ? d.movie : d.hdb);
    } else if (roll < 40) {
        ranged(d.plain, 300'000);
    } else if (roll < 65) {
        ranged(d.raw, 300'000);
    } else if (roll < 78) {
        ranged(d.license, 50'000);
    } else if (roll < 82) {
        whole(d.gam);
    } else {
        a.target = pick(2) ? "/data-index" : "/langs";
        a.expected = indexes.at(a.target);
        a.request = request_text("GET", a.target);
    }
    return a;
}

// A save uploaded, then read back: whichever upload to that name came last,
// the body is one whole upload. False when the connection must be dropped.
bool save_round_trip(HttpConn& conn, const std::function<std::uint64_t(std::uint64_t)>& pick, Totals& totals) {
    const std::string name = fmt::format("/saves/SOAK{}.x", pick(16));
    const std::string body = save_body(24 + pick(2000), static_cast<char>('a' + pick(26)));
    ++totals.requests;
    if (!conn.send(request_text("PUT", name, {"Content-Length: " + std::to_string(body.size())}, body))) {
        totals.failed(totals.errors, "PUT send " + name);
        return false;
    }
    auto put = conn.read();
    if (!put || put->status != 204) {
        totals.failed(totals.errors, fmt::format("PUT {}: {}", name, put ? put->status_line : "no answer"));
        return false;
    }
    ++totals.requests;
    if (!conn.send(request_text("GET", name))) {
        totals.failed(totals.errors, "GET send " + name);
        return false;
    }
    auto back = conn.read();
    if (!back || back->status != 200) {
        totals.failed(totals.errors, fmt::format("GET {}: {}", name, back ? back->status_line : "no answer"));
        return false;
    }
    if (back->body.size() < 24 || back->body != save_body(back->body.size(), back->body[4]))
        totals.failed(totals.mismatches, fmt::format("save {}: {} bytes, {}", name, back->body.size(), [&] {
                          std::string shown;
                          for (char ch : back->body.substr(0, 64)) shown += fmt::format("{:02x}", ch & 0xff);
                          return shown + " … " + back->body.substr(back->body.size() - 8);
                      }()));
    return true;
}

// One keep-alive client until the deadline: a read or a save round trip at a
// time, every body compared with its source. The same choices from the same
// seed on every system.
void run_client(int port, unsigned seed, Clock::time_point deadline, const SoakData& d,
                const std::map<std::string, std::string>& indexes, Totals& totals) {
    Rng rng(seed);
    std::unique_ptr<HttpConn> conn;
    const std::function<std::uint64_t(std::uint64_t)> pick = [&](std::uint64_t n) { return rng.below(n); };
    while (Clock::now() < deadline) {
        if (!conn || !conn->ok()) conn = std::make_unique<HttpConn>(port);
        const auto roll = pick(100);
        if (roll >= 90) {
            if (!save_round_trip(*conn, pick, totals)) conn.reset();
            continue;
        }
        const Ask a = choose_read(roll, d, indexes, pick);
        ++totals.requests;
        if (!conn->send(a.request)) {
            totals.failed(totals.errors, "send " + a.target);
            conn.reset();
            continue;
        }
        auto r = conn->read();
        if (!r || r->status != a.status) {
            totals.failed(totals.errors, fmt::format("{}: {}", a.target, r ? r->status_line : "no answer"));
            conn.reset();
            continue;
        }
        totals.bytes += static_cast<long>(r->body.size());
        if (r->body != a.expected)
            totals.failed(totals.mismatches, fmt::format("{} ({} bytes)", a.target, a.expected.size()));
    }
}

// What the server held during and after one round of load.
struct Round {
    long peak_threads = 0, threads_after = 0, fds_after = 0;
};

// The server's threads and descriptors, where the system tells (-1 where it
// does not).
struct ServerUse {
    pid_t pid;
    long threads() const { auto u = process_use(pid); return u ? u->threads : -1; }
    long fds() const { auto u = process_use(pid); return u ? u->descriptors : -1; }
};

// Waits, up to ten seconds, until the server holds no more descriptors than
// limit: the connections the clients closed are closed on its side too.
long fds_down_to(const ServerUse& use, long limit) {
    long fds = use.fds();
    for (int i = 0; i < 100 && fds > limit; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fds = use.fds();
    }
    return fds;
}

// connections clients for round_ms; the server's use sampled meanwhile and
// read again once every client has closed its connection.
Round run_round(int port, long connections, long round_ms, unsigned seed, const ServerUse& use, long fds_before,
                const SoakData& d, const std::map<std::string, std::string>& indexes, Totals& totals) {
    Round r;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(round_ms);
    std::vector<std::thread> clients;
    for (long i = 0; i < connections; ++i)
        clients.emplace_back(run_client, port, static_cast<unsigned>(seed + i), deadline, std::cref(d),
                             std::cref(indexes), std::ref(totals));
    while (Clock::now() < deadline) {
        r.peak_threads = std::max(r.peak_threads, use.threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& c : clients) c.join();
    r.fds_after = fds_down_to(use, fds_before);
    r.threads_after = use.threads();
    return r;
}

}  // namespace

TEST(Soak, EveryByteCheckedUnderLoad) {
    const long seconds = env_number("ZQ_SOAK_SECONDS", 20);
    const long connections = env_number("ZQ_SOAK_CONNECTIONS", 256);
    ServeTree tree;
    const SoakData data = make_data(tree.dir.path());

    std::vector<std::string> args = data.args;
    args.insert(args.end(), {"--web", tree.web.string(), "--saves", tree.saves.string()});
    Server server(args, tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    const pid_t pid = server.pid();
    ASSERT_GT(pid, 0);
    const ServerUse use{pid};
    const bool measured = process_use(pid).has_value();
    const long fds_started = use.fds();

    // The indexes do not change while the server runs.
    std::map<std::string, std::string> indexes;
    for (const char* target : {"/data-index", "/langs"}) {
        auto r = get(port, target);
        ASSERT_TRUE(r && r->status == 200) << target;
        indexes[target] = r->body;
    }
    EXPECT_NE(indexes["/data-index"].find("License.txt"), std::string::npos) << indexes["/data-index"];
    // The baseline, once the index requests' connections are closed on the
    // server's side as well.
    const long fds_before = fds_down_to(use, fds_started);
    const long threads_before = use.threads();

    // Two rounds, so that threads or descriptors left behind by one would add
    // up; every connection's descriptor must be gone after each.
    Totals totals;
    const Round first = run_round(port, connections, seconds * 500, 1000, use, fds_before, data, indexes, totals);
    const Round second = run_round(port, connections, seconds * 500, 5000, use, fds_before, data, indexes, totals);
    const long peak_kb = [&] { auto u = process_use(pid); return u ? u->peak_resident_kb : -1; }();
    const std::string report =
        fmt::format("soak: {} s, {} connections: {} requests ({:.0f}/s), {:.1f} MiB of bodies, {} errors, {} "
                    "mismatches; server threads {} before, {} at most, {} after the first half, {} after the "
                    "second; descriptors {} before, {} and {} after; peak resident {} MiB",
                    seconds, connections, totals.requests.load(),
                    static_cast<double>(totals.requests.load()) / static_cast<double>(seconds),
                    static_cast<double>(totals.bytes.load()) / (1 << 20), totals.errors.load(),
                    totals.mismatches.load(), threads_before, std::max(first.peak_threads, second.peak_threads),
                    first.threads_after, second.threads_after, fds_before, first.fds_after, second.fds_after,
                    peak_kb / 1024);
    std::cout << report << "\n";
    RecordProperty("report", report);
    for (const auto& s : totals.samples) ADD_FAILURE() << s;
    EXPECT_GT(totals.requests.load(), connections);
    EXPECT_EQ(totals.errors.load(), 0);
    EXPECT_EQ(totals.mismatches.load(), 0);
    // Idle workers may stay for later requests, but never more than one per
    // connection the clients had open.
    if (measured) {
        EXPECT_LE(first.threads_after, threads_before + connections + 8);
        EXPECT_LE(second.threads_after, threads_before + connections + 8);
        EXPECT_LE(first.fds_after, fds_before);
        EXPECT_LE(second.fds_after, fds_before);
    } else {
        std::cout << "soak: this system does not tell another process's threads and descriptors; "
                     "their checks are left out\n";
    }
    auto langs = get(port, "/langs");
    ASSERT_TRUE(langs);
    EXPECT_EQ(langs->body, indexes["/langs"]);
}
