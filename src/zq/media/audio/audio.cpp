#include "zq/media/audio/audio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "zq/text/text.hpp"
#include "zq/sys/sys.hpp"

extern char** environ;

namespace zq::media::audio {
namespace {

using u128 = unsigned __int128;

std::uint64_t saturate(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v); }

bool by_components(const Path& a, const Path& b) { return a.compare(b) < 0; }

}  // namespace

std::vector<Path> files(const Path& data_folder) {
    std::vector<Path> out;
    auto top = io::read_dir(data_folder);
    if (!top) return out;
    for (const auto& e : *top) {
        if (!e.dir) {
            out.push_back(e.path);
            continue;
        }
        auto sub = io::read_dir(e.path);
        if (!sub) continue;
        for (const auto& s : *sub)
            if (!s.dir) out.push_back(s.path);
    }
    std::sort(out.begin(), out.end(), by_components);
    return out;
}

const qt::Track* sound_track(const qt::Movie& movie) {
    for (const auto& t : movie.tracks)
        if (t.kind == qt::Kind::Sound) return &t;
    return nullptr;
}

std::uint64_t media_frames(const qt::Track& track, std::uint32_t rate) {
    if (rate == track.timescale) return track.duration;
    const std::uint64_t scale = track.timescale ? track.timescale : 1;
    return saturate(u128{rate} * track.duration / scale);
}

Result<Pcm> place(const qt::Movie& movie, Pcm pcm) {
    const qt::Track* t = sound_track(movie);
    if (!t || pcm.rate != t->timescale) return pcm;
    const std::uint64_t c = pcm.channels ? pcm.channels : 1;
    const u128 cut = u128{t->duration} * c;
    if (t->duration != 0 && pcm.samples.size() >= cut) pcm.samples.resize(static_cast<std::size_t>(cut));
    if (t->edits.empty()) return pcm;

    const u128 limit = std::min<u128>(u128{std::max<std::uint32_t>(pcm.rate, 1)} * max_sound_seconds * c,
                                      pcmcache::max_wav_samples);
    const u128 scale = movie.timescale ? movie.timescale : 1;
    const u128 count = pcm.samples.size();
    // Every length is worked out in 128 bits and checked against the limit
    // before anything is appended, so no edit can overflow or allocate past it.
    u128 total = 0;
    for (const auto& e : t->edits) {
        const u128 n = u128{e.duration} * pcm.rate / scale * c;
        if (e.media_time < 0) {
            total += n;
        } else {
            const u128 start = std::min(count, u128{static_cast<std::uint64_t>(e.media_time)} * c);
            total += std::min(count, start + n) - start;
        }
        if (total > limit)
            return fail(ErrorKind::limit_reached,
                        fmt::format("its edit list lays out more than {} hours of sound", max_sound_seconds / 3600));
    }
    std::vector<std::int16_t> out;
    out.reserve(static_cast<std::size_t>(total));
    for (const auto& e : t->edits) {
        const u128 n = u128{e.duration} * pcm.rate / scale * c;
        if (e.media_time < 0) {
            out.insert(out.end(), static_cast<std::size_t>(n), 0);
        } else {
            const u128 start = std::min(count, u128{static_cast<std::uint64_t>(e.media_time)} * c);
            const u128 end = std::min(count, start + n);
            out.insert(out.end(), pcm.samples.begin() + static_cast<std::ptrdiff_t>(start),
                       pcm.samples.begin() + static_cast<std::ptrdiff_t>(end));
        }
    }
    pcm.samples = std::move(out);
    return pcm;
}

std::string trimmed_text(const io::Bytes& bytes) {
    std::string s = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    std::size_t b = 0, e = s.size();
    while (b < e && space(s[b])) ++b;
    while (e > b && space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

namespace {

// The process groups of the programs being run, one slot each, for
// signal_running_programs: a handler may take no lock, so slots are claimed
// and freed with atomic exchanges. A program that finds no free slot is only
// not passed the signal on.
constexpr std::size_t running_slots = 256;
std::atomic<pid_t> running[running_slots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Between posix_spawnp and the slot claim a program runs unrecorded. Each
// thread counts itself in `spawning` for that stretch, with the signals that
// interrupt a run blocked, and signal_running_programs first sets
// `interrupted` (no spawn begins after that) and then waits for the count to
// come down, so every program started is in a slot before the signal goes out.
std::atomic<int> spawning{0};
std::atomic<bool> interrupted{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// The longest a handler waits for spawns under way: one posix_spawnp, even on
// an emulated machine, takes a small part of this.
constexpr int spawn_wait_ms = 5000;

std::atomic<pid_t>* claim_running(pid_t pid) {
    for (auto& slot : running) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pid)) return &slot;
    }
    return nullptr;
}

// The signals whose handlers pass the signal on to running programs: held
// off in a thread while it starts a program and records it.
sigset_t interrupt_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// One stretch of spawn and record in the calling thread. Construction fails
// (refused()) once an interrupt came; the signal mask the thread had before
// is the one its programs start with.
class Spawning {
public:
    Spawning() {
        const sigset_t block = interrupt_signals();
        ::pthread_sigmask(SIG_BLOCK, &block, &before_);
        spawning.fetch_add(1);
        refused_ = interrupted.load();
    }
    ~Spawning() {
        spawning.fetch_sub(1);
        ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    Spawning(const Spawning&) = delete;
    Spawning& operator=(const Spawning&) = delete;
    bool refused() const { return refused_; }
    const sigset_t& before() const { return before_; }

private:
    sigset_t before_{};
    bool refused_ = false;
};

}  // namespace

void signal_running_programs(int sig) noexcept {
    interrupted.store(true);
    // A thread that counted itself in blocks this signal, so the handler
    // never runs inside such a stretch and the wait cannot be on itself.
    for (int waited = 0; spawning.load() > 0 && waited < spawn_wait_ms; ++waited) {
        timespec ms{0, 1000 * 1000};
        ::nanosleep(&ms, nullptr);
    }
    for (auto& slot : running)
        if (pid_t pid = slot.load(); pid > 0) ::kill(-pid, sig);
}

Result<Output> run_program(const std::string& program, const std::vector<std::string>& args, std::uint64_t max_out) {
    int out_pipe[2], err_pipe[2];
    if (sys::pipe(out_pipe) != 0) return fail(last_os_error());
    if (sys::pipe(err_pipe) != 0) {
        Error e = last_os_error();
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(std::move(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The program leads a process group of its own, so that a program that
    // has to be stopped is stopped with every process it started: one left
    // behind would hold the pipes open.
    pid_t pid = 0;
    int rc = EINTR;
    std::atomic<pid_t>* slot = nullptr;
    {
        const Spawning stretch;
        if (!stretch.refused()) {
            // The program starts with the signal mask the thread had before
            // the stretch, not with the interrupts held off.
            posix_spawnattr_t attr;
            posix_spawnattr_init(&attr);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
            posix_spawnattr_setpgroup(&attr, 0);
            posix_spawnattr_setsigmask(&attr, &stretch.before());
            rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
            posix_spawnattr_destroy(&attr);
            if (rc == 0) slot = claim_running(pid);
        }
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail(os_error(rc));
    }

    Output o;
    // Both pipes are read as data arrives, so a program that fills one of
    // them while we wait on the other can never stall.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    io::Bytes* sinks[2] = {&o.out, &o.err};
    int open = 2;
    bool too_much = false;
    std::vector<std::uint8_t> buf(1 << 16);
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->insert(sinks[i]->end(), buf.begin(), buf.begin() + n);
            if (o.out.size() + o.err.size() > max_out && !too_much) {
                too_much = true;
                ::kill(-pid, SIGKILL);
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Given up before the process is reaped, so that its id can never name
    // another group by then.
    if (slot) slot->store(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.success = !too_much && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (too_much) {
        o.out.clear();
        o.err.clear();
        std::string m = fmt::format("more than {} bytes of output", max_out);
        o.err.assign(m.begin(), m.end());
    }
    return o;
}

}  // namespace zq::media::audio
