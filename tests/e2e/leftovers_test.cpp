// Nothing left behind, and failures named: zq-prep on a full disk (a file
// size limit stands in for it), interrupted or killed while ffmpeg works on
// a movie's copy, and the next run that removes what a killed run left; the
// saves folder of a killed zq-serve swept the same way. Every run is
// bounded in time; waits are for files or processes, never fixed sleeps.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/os_text.hpp"
#include "support/prep_run.hpp"
#include "support/tmpdir.hpp"

using namespace zq::test;
namespace fs = std::filesystem;

namespace {

const fs::path tone = fs::path(ZQ_FIXTURES) / "qdmc/tone-8k-mono.mov";

// The tone movie with a trailing "free" atom that makes it 16 KiB larger
// without changing its sound: larger than the file size limit below.
std::string big_movie() {
    std::string pad(16 * 1024, 'p');
    pad.replace(0, 8, std::string("\0\0\0\0free", 8));
    pad[2] = static_cast<char>(pad.size() >> 8);
    pad[3] = static_cast<char>(pad.size() & 0xFF);
    return read_file(tone) + pad;
}

// A disc image holding the game's database and one movie, so that zq-prep
// has to write the movie's sound track out for ffmpeg.
fs::path disc_with_movie(const TempDir& t) {
    write_file(t / "disc/Karnex.hdb", "database");
    write_file(t / "disc/Karnex.gam", "state");
    write_file(t / "disc/Movies/M.MOV", big_movie());
    make_image(t / "disc", t / "CD.iso", "KARNEX_1");
    return t / "CD.iso";
}

// Waits until pid ends, up to the time given; false when it did not (it is
// then killed). status receives what waitpid gives.
bool wait_end(pid_t pid, int& status, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

// Waits until the file exists (and is not empty), up to the time given.
bool wait_file(const fs::path& p, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::file_size(p, ec) > 0 && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// The temporary files (".….tmp") below folder.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') && name.ends_with(".tmp")) out.push_back(it->path().lexically_relative(folder));
    }
    return out;
}

// A process id that was in use a moment ago and is no more.
pid_t dead_pid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// zq-prep started under a file size limit, with SIGXFSZ ignored (as a full
// disk would give an error rather than a signal); both are inherited.
pid_t start_limited(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                    rlim_t limit) {
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small{limit, old.rlim_max};
    pid_t pid = -1;
    if (::setrlimit(RLIMIT_FSIZE, &small) == 0) {
        pid = start_prep(args, {}, out, err);
        ::setrlimit(RLIMIT_FSIZE, &old);
    }
    std::signal(SIGXFSZ, old_handler);
    return pid;
}

// A write that fails (the disk full, here a size limit) names the movie and
// the file being written, ends the run with status 2, and leaves no
// temporary file: for a movie's sound track written out for ffmpeg and for
// its WAVE file.
TEST(Leftovers, FullDiskNamesTheMovieAndTheFile) {
    TempDir t;
    write_file(t / "host/Karnex.hdb", "database");
    write_file(t / "host/Movies/M.MOV", big_movie());
    // Of the tone in an image only 1034 bytes leave for ffmpeg; a sound track
    // of 16 KiB of 16-bit samples, labelled QDMC, is larger than the limit.
    ASSERT_EQ(run(fmt::format("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
                              "-c:a pcm_s16be -f mov {}",
                              sh_quote((t / "loud.mov").string()))),
              0);
    std::string loud = read_file(t / "loud.mov");
    loud.replace(loud.find("twos"), 4, "QDMC");
    write_file(t / "loud/Karnex.hdb", "database");
    write_file(t / "loud/Karnex.gam", "state");
    write_file(t / "loud/Movies/M.MOV", loud);
    make_image(t / "loud", t / "LOUD.iso", "KARNEX_1");
    struct Case {
        const char* what;
        fs::path data;
        bool copy;  // the movie's sound track is written out for ffmpeg, and that fails
    };
    for (const Case& k : {Case{"host movie", t / "host", false}, Case{"movie in an image", disc_with_movie(t), false},
                          Case{"large sound track in an image", t / "LOUD.iso", true}}) {
        SCOPED_TRACE(k.what);
        const fs::path cache = t / fmt::format("cache-{}", k.what);
        fs::create_directories(cache / "qdmc-v1");
        // Smaller than the WAVE file and the large sound track, larger than the logs.
        pid_t pid = start_limited({"--data", k.data.string(), "--cache", cache.string()}, t / "out", t / "err", 8192);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_TRUE(wait_end(pid, status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const std::string written =
            k.copy ? fmt::format("{}/qdmc-v1/.ffmpeg-input.{}-0.tmp", fs::absolute(cache).string(), pid)
                   : (cache / "qdmc-v1/movies/m.mov.wav").string();
        const std::string err = read_file(t / "err");
        EXPECT_TRUE(err.ends_with(fmt::format("zq-prep: Movies/M.MOV: {}: {}\n", written, os_text(EFBIG))))
            << err;
        EXPECT_EQ(temporaries(cache), std::vector<std::string>{});
    }
}

// A stand-in for ffmpeg that writes its own process id into ready and then
// waits, as a decoder busy with a long movie would.
fs::path waiting_ffmpeg(const TempDir& t, const fs::path& ready) {
    const fs::path ff = t / "bin/ffmpeg";
    write_fake_ffmpeg(ff, "echo 'ffmpeg version waiting'", fmt::format("echo $$ > '{}'\nexec sleep 60", ready.string()));
    return ff;
}

// Ends the waiting stand-in that ready names.
void end_waiter(const fs::path& ready) {
    const std::string text = read_file(ready);
    if (pid_t pid = static_cast<pid_t>(std::atol(text.c_str())); pid > 0) ::kill(pid, SIGKILL);
}

// Interrupted while ffmpeg reads a movie's copy: the copy is removed, and the
// run ends by the signal it got.
TEST(Leftovers, InterruptRemovesTheMoviesCopy) {
    TempDir t;
    const fs::path image = disc_with_movie(t);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const fs::path cache = t / fmt::format("cache-{}", sig), ready = t / fmt::format("ready-{}", sig);
        const fs::path ff = waiting_ffmpeg(t, ready);
        pid_t pid = start_prep({"--data", image.string(), "--cache", cache.string(), "--ffmpeg", ff.string()}, {},
                               t / "out", t / "err");
        ASSERT_GT(pid, 0);
        const bool started = wait_file(ready);
        const auto during = temporaries(cache);
        ::kill(pid, sig);
        int status = 0;
        const bool ended = wait_end(pid, status);
        end_waiter(ready);
        ASSERT_TRUE(started) << read_file(t / "err");
        ASSERT_TRUE(ended);
        EXPECT_EQ(during, std::vector<std::string>{fmt::format("qdmc-v1/.ffmpeg-input.{}-0.tmp", pid)});
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(temporaries(cache), std::vector<std::string>{});
    }
}

// Interrupted while several ffmpeg work at once, each on a movie's sound
// track written out of a disc image: every one of those files is removed,
// every ffmpeg is passed the signal (each leads a process group of its own,
// which the terminal's Ctrl-C does not reach), and no further ffmpeg starts.
TEST(Leftovers, InterruptRemovesTheFilesOfEveryRunningConversion) {
    TempDir t;
    constexpr int running = 3;
    write_file(t / "disc/Karnex.hdb", "database");
    write_file(t / "disc/Karnex.gam", "state");
    for (int i = 0; i < running + 1; ++i) write_file(t / fmt::format("disc/Movies/M{}.MOV", i), big_movie());
    make_image(t / "disc", t / "CD.iso", "KARNEX_1");
    auto count = [](const fs::path& dir) {
        return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    };
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // Folders of this round's own, so that a stand-in of another round
        // can never be counted here.
        const fs::path cache = t / fmt::format("cache-{}", sig), ready = t / fmt::format("ready-{}", sig),
                       signalled = t / fmt::format("signalled-{}", sig);
        fs::create_directories(ready);
        fs::create_directories(signalled);
        const fs::path ff = t / fmt::format("bin-{}/ffmpeg", sig);
        // The stand-in says when it is under way, and when a signal reaches it.
        // Its wait reports a killed child nowhere: the shell writes that on
        // standard error, and a write to the pipe of a zq-prep that has
        // already ended would kill it before its trap ran.
        write_fake_ffmpeg(ff, "echo 'ffmpeg version waiting'",
                          fmt::format("trap 'echo > \"{0}/$$\"; kill $! 2>/dev/null; exit 1' INT TERM\n"
                                      "echo $$ > '{1}/'$$\nsleep 60 &\nwait $! 2>/dev/null",
                                      signalled.string(), ready.string()));
        pid_t pid = start_prep({"--data", (t / "CD.iso").string(), "--cache", cache.string(), "--ffmpeg", ff.string(),
                                "-j", std::to_string(running)},
                               {}, t / "out", t / "err");
        ASSERT_GT(pid, 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count(ready) < running && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto during = temporaries(cache);
        ::kill(pid, sig);
        int status = 0;
        const bool ended = wait_end(pid, status, std::chrono::seconds(60));
        const auto passed_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (count(signalled) < running && std::chrono::steady_clock::now() < passed_until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto passed = count(signalled), started = count(ready);
        // Each waiting stand-in is named by its process id, which is also its
        // process group's.
        for (const auto& e : fs::directory_iterator(ready))
            ::kill(-static_cast<pid_t>(std::stol(e.path().filename().string())), SIGKILL);
        fs::remove_all(ready);
        fs::remove_all(signalled);
        ASSERT_TRUE(ended);
        EXPECT_EQ(started, running) << "no ffmpeg starts after the interrupt";
        EXPECT_EQ(passed, running) << "every running ffmpeg is passed the signal";
        EXPECT_EQ(during.size(), std::size_t{running}) << read_file(t / "err");
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(temporaries(cache), std::vector<std::string>{});
    }
}

// A run killed outright cannot clean up; the next run removes what it left
// (temporary files whose writer is gone, in qdmc-v1, its movie folders and
// subs-v1) and says how many, and leaves alone a temporary file whose writer
// still runs and files of other names.
TEST(Leftovers, NextRunSweepsWhatAKilledRunLeft) {
    TempDir t;
    const fs::path image = disc_with_movie(t);
    const fs::path cache = t / "cache", ready = t / "ready";
    const fs::path ff = waiting_ffmpeg(t, ready);
    pid_t pid = start_prep({"--data", image.string(), "--cache", cache.string(), "--ffmpeg", ff.string()}, {},
                           t / "out", t / "err");
    ASSERT_GT(pid, 0);
    const bool started = wait_file(ready);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_TRUE(wait_end(pid, status));
    end_waiter(ready);
    ASSERT_TRUE(started);
    const std::string copy = fmt::format("qdmc-v1/.ffmpeg-input.{}-0.tmp", pid);
    ASSERT_EQ(temporaries(cache), std::vector<std::string>{copy});

    const pid_t gone = dead_pid();
    const std::string wav_tmp = fmt::format("qdmc-v1/movies/.m.mov.wav.{}-3.tmp", gone);
    const std::string pack_tmp = fmt::format("subs-v1/.en.json.{}-0.tmp", gone);
    const std::string live_tmp = fmt::format("qdmc-v1/.n.mov.json.{}-1.tmp", ::getpid());
    for (const auto& name : {wav_tmp, pack_tmp, live_tmp}) write_file(cache / name, "partial");
    write_file(cache / "qdmc-v1/.notes.tmp", "not ours");
    write_file(cache / "qdmc-v1/kept.1-2.tmp", "not ours either");

    const fs::path failing = t / "bin/failing-ffmpeg";
    write_fake_ffmpeg(failing, "echo 'ffmpeg version failing'", "echo broken >&2; exit 1");
    auto r = run_prep({"--data", image.string(), "--cache", cache.string(), "--ffmpeg", failing.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with(fmt::format(
        "zq-prep: {0}/qdmc-v1: removed 2 temporary file(s) left by a run that did not finish\n"
        "zq-prep: {0}/subs-v1: removed 1 temporary file(s) left by a run that did not finish\n",
        cache.string())))
        << r.err;
    auto left = temporaries(cache);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"qdmc-v1/.n.mov.json." + std::to_string(::getpid()) + "-1.tmp",
                                              "qdmc-v1/.notes.tmp"}));
    EXPECT_TRUE(fs::exists(cache / "qdmc-v1/kept.1-2.tmp"));

    // Nothing left: the next run says nothing about it.
    fs::remove(cache / live_tmp);
    r = run_prep({"--data", image.string(), "--cache", cache.string(), "--ffmpeg", failing.string()});
    EXPECT_EQ(r.err.find("temporary file"), std::string::npos) << r.err;
}

// zq-serve killed during uploads leaves the saves' temporary files; its next
// start removes those whose writer is gone and says how many.
TEST(Leftovers, ServerSweepsItsSavesFolder) {
    ServeTree tree;
    const pid_t gone = dead_pid();
    const std::string dead_tmp = fmt::format(".SAVE 1.x.{}-4.tmp", gone);
    const std::string live_tmp = fmt::format(".slots.txt.{}-0.tmp", ::getpid());
    write_file(tree.saves / dead_tmp, "half a save");
    write_file(tree.saves / live_tmp, "another writer's");
    Server server(tree.args(), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_NE(server.log().find(fmt::format("zq-serve: {}: removed 1 temporary file(s) left by a run that did not "
                                            "finish\n",
                                            fs::canonical(tree.saves).string())),
              std::string::npos)
        << server.log();
    EXPECT_FALSE(fs::exists(tree.saves / dead_tmp));
    EXPECT_TRUE(fs::exists(tree.saves / live_tmp));
}

}  // namespace
