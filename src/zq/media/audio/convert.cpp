// The conversion run: every QDMC sound track of the data folder's movies
// decoded by ffmpeg into the PCM cache.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "zq/hash/fnv.hpp"
#include "zq/io/io.hpp"
#include "zq/media/audio/audio.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::media::audio {
namespace {

// The movie as named in the run's lines: relative to the data folder.
std::string display_name(const Path& movie, const Path& data) {
    if (io::inside(movie, data)) {
        Path rel = movie.lexically_relative(data);
        if (!rel.empty()) return display(rel);
    }
    return display(movie);
}

// The temporary input files that exist at this moment, one slot per
// conversion that may run at once, for the signal handler: an interrupted
// run (Ctrl-C, a terminal closed, a service stopped) must not leave them
// behind in the cache. The handler may allocate nothing and take no lock, so
// the slots are made before it is installed and each holds its name in a
// fixed buffer, published by a lock-free flag.
struct TempSlot {
    static constexpr int empty = 0, named = 1, closed = 2;
    std::atomic<int> state{empty};
    char path[4096];
};
static_assert(std::atomic<int>::is_always_lock_free);
TempSlot* temp_slots = nullptr;
std::size_t temp_slot_count = 0;

void remove_temporaries_and_end(int sig) {
    // Each ffmpeg leads a process group of its own, out of reach of the
    // terminal's Ctrl-C: it is passed the signal, so none decodes on for a
    // run that has ended.
    signal_running_programs(sig);
    // A slot is closed for good: a conversion still running cannot name a
    // new file in it while the process ends.
    for (std::size_t i = 0; i < temp_slot_count; ++i)
        if (temp_slots[i].state.exchange(TempSlot::closed) == TempSlot::named) ::unlink(temp_slots[i].path);
    // Ends the process by the same signal, as if it had not been caught, so
    // the caller sees how the run ended.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Catches SIGINT and SIGTERM for the length of a run, with a slot for each
// of its conversions.
class InterruptGuard {
public:
    explicit InterruptGuard(std::size_t slots) : slots_(std::make_unique<TempSlot[]>(slots)) {
        temp_slots = slots_.get();
        temp_slot_count = slots;
        struct sigaction sa{};
        sa.sa_handler = remove_temporaries_and_end;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_int_);
        ::sigaction(SIGTERM, &sa, &old_term_);
    }
    ~InterruptGuard() {
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        temp_slot_count = 0;
        temp_slots = nullptr;
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    std::unique_ptr<TempSlot[]> slots_;
    struct sigaction old_int_{}, old_term_{};
};

// The file ffmpeg is given for a movie. A movie the data set holds as a host
// file is passed by that file's canonical path. Of one inside a disc image or
// an installer archive only the sound leaves: a small movie of its sound
// track alone (qt::sound_only) is written to a temporary file in the cache
// folder, removed afterwards. The path is absolute either way, so ffmpeg
// never reads a name as a protocol prefix.
class Input {
public:
    // Errors are the run's fatal messages: the movie that cannot be read, or
    // the file that cannot be written (both named).
    static Result<Input> make(const Path& movie, const std::string& name, const Path& cache, TempSlot& slot) {
        if (auto f = vfs::find(movie)) {
            if (auto hit = f->first->file(f->second))
                if (const Path* h = hit->host_path()) return Input(*h, nullptr);
        } else {
            std::error_code ec;
            Path c = std::filesystem::canonical(movie, ec);
            if (!ec) return Input(c, nullptr);
        }
        auto bytes = qt::sound_only(io::fs(), movie);
        if (!bytes) return fail(bytes.error().kind, fmt::format("{}: {}", name, bytes.error().text()));
        static std::atomic<std::uint64_t> seq{0};
        std::error_code ec;
        auto named = [&](const Path& p, const Error& e) {
            return fail(e.kind, fmt::format("{}: {}: {}", name, display(p), e.text()));
        };
        const Path entries = pcmcache::entries_dir(cache);
        Path dir = std::filesystem::absolute(entries, ec);
        if (ec) return named(entries, os_error(ec.value()));
        std::filesystem::create_directories(dir, ec);
        if (ec) return named(dir, os_error(ec.value()));
        Path tmp = dir / fmt::format(".ffmpeg-input.{}-{}.tmp", ::getpid(), seq.fetch_add(1));
        auto cache_error = [&](const Error& e) { return named(tmp, e); };
        if (tmp.native().size() >= sizeof slot.path) return cache_error(os_error(ENAMETOOLONG));
        // Named in the slot before it exists, so no moment leaves it unknown.
        std::memcpy(slot.path, tmp.c_str(), tmp.native().size() + 1);
        int was = TempSlot::empty;
        if (!slot.state.compare_exchange_strong(was, TempSlot::named)) return cache_error(os_error(EINTR));
        Input in(tmp, &slot);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return cache_error(last_os_error());
        std::size_t done = 0;
        while (done < bytes->size()) {
            ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                Error e = last_os_error();
                ::close(fd);
                return cache_error(e);
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        in.written_ = bytes->size();
        return in;
    }
    Input(Input&& o) noexcept
        : path_(std::move(o.path_)), slot_(std::exchange(o.slot_, nullptr)), written_(o.written_) {}
    Input& operator=(Input&&) = delete;
    ~Input() {
        if (!slot_) return;
        ::unlink(path_.c_str());
        int was = TempSlot::named;
        slot_->state.compare_exchange_strong(was, TempSlot::empty);
    }
    const Path& path() const { return path_; }
    // Bytes written to the temporary file; 0 for a host file.
    std::uint64_t written() const { return written_; }

private:
    Input(Path p, TempSlot* slot) : path_(std::move(p)), slot_(slot) {}
    Path path_;
    TempSlot* slot_;
    std::uint64_t written_ = 0;
};

// "2:14", "1:02:03": the time left as a terminal line shows it.
std::string clock_text(double secs) {
    const auto s = static_cast<std::uint64_t>(std::max(0.0, secs) + 0.5);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

// The line shown on a terminal while the run goes on, "[37/412] CD3/MOVIES/
// X.MOV  2:14 left" (the movies finished, the first one still under way, the
// time left by the bytes of the movies finished so far), rewritten in place
// and cleared before every line of the run's own output. When standard output
// is a terminal too, the lines of movies converted or cached are left out
// there; failures, notes and the summary stay.
class Progress {
public:
    Progress(std::FILE* out, std::FILE* err, const std::vector<Path>& files)
        : err_(err), on_(::isatty(::fileno(err)) == 1), quiet_(on_ && ::isatty(::fileno(out)) == 1) {
        if (!on_) return;
        sizes_.reserve(files.size());
        for (const auto& f : files) {
            auto s = io::fs().size(f);
            sizes_.push_back(s ? *s : 0);
            total_bytes_ += sizes_.back();
        }
    }
    // Whether the plain lines of finished movies are left out.
    bool quiet() const { return quiet_; }
    void clear() {
        if (!on_ || !shown_) return;
        std::fputs("\r\033[K", err_);
        std::fflush(err_);
        shown_ = false;
    }
    void finished(std::size_t i) {
        if (on_ && i < sizes_.size()) done_bytes_ += sizes_[i];
    }
    void update(std::size_t done, const std::string& name) {
        if (!on_) return;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::string left;
        if (done_bytes_ > 0 && total_bytes_ >= done_bytes_)
            left = "  " + clock_text(secs * static_cast<double>(total_bytes_ - done_bytes_) / done_bytes_) + " left";
        fmt::print(err_, "\r\033[K[{}/{}] {}{}", done, sizes_.size(), name, left);
        std::fflush(err_);
        shown_ = true;
    }

private:
    std::FILE* err_;
    bool on_, quiet_;
    bool shown_ = false;
    std::vector<std::uint64_t> sizes_;
    std::uint64_t total_bytes_ = 0, done_bytes_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Movies are hashed piece by piece through one buffer: a repeated run over a
// converted data set reads each movie once and allocates nothing per movie.
constexpr std::size_t read_piece = 1 << 20;

struct Digest {
    std::uint64_t size = 0, hash = 0;
};
Result<Digest> read_digest(const Path& movie, std::vector<std::uint8_t>& buffer) {
    hash::Fnv64 h;
    Digest d;
    for (;;) {
        auto n = io::fs().read_at(movie, d.size, buffer);
        if (!n) return fail(n.error());
        h.update(std::span(buffer.data(), *n));
        d.size += *n;
        if (*n < buffer.size()) break;
    }
    d.hash = h.value();
    return d;
}

std::string version_line(const io::Bytes& out) {
    if (out.empty()) return "ffmpeg";
    std::string s = utf8_lossy(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
    s = s.substr(0, s.find('\n'));
    if (!s.empty() && s.back() == '\r') s.pop_back();
    return s;
}

// ffmpeg's first version line, which also shows that it runs at all.
Result<std::string> ffmpeg_version(const std::string& ffmpeg) {
    auto probe = run_program(ffmpeg, {"-version"});
    if (!probe)
        return fail(probe.error().kind,
                    fmt::format("ffmpeg not found ({}: {}). Install ffmpeg (macOS: brew install ffmpeg) "
                                "or pass --ffmpeg PATH / set ZQ_FFMPEG",
                                ffmpeg, probe.error().text()));
    if (!probe->success)
        return fail(ErrorKind::other, fmt::format("{} -version failed: {}", ffmpeg, trimmed_text(probe->err)));
    return version_line(probe->out);
}

// What ffmpeg made of a movie's sound track: the samples at the track's rate
// and channel count, or, when it gave none, the movie's failure in ffmpeg's
// own words.
struct Decoded {
    std::optional<Pcm> pcm;
    std::string reason;
};
// ffmpeg gives its filter chain (here only the sample format conversion) a
// pool of as many threads as the machine has cores. A conversion needs one
// processor; starting and ending those threads is time every ffmpeg spends,
// the more so when several run side by side. One thread gives the same
// bytes. An ffmpeg too old to know the option refuses it by name; it is then
// left out for the rest of the run.
bool refused_one_thread(const Output& run) {
    return !run.success && trimmed_text(run.err).find("Unrecognized option 'filter_threads'") != std::string::npos;
}

// An error only when ffmpeg cannot be run at all, which ends the run.
// one_thread says whether this ffmpeg takes the one-thread option; it is
// cleared when ffmpeg refuses it.
Result<Decoded> decode(const std::string& ffmpeg, const Path& input, const qt::SoundDesc& sound,
                       std::atomic<bool>& one_thread) {
    auto command = [&](bool one) {
        std::vector<std::string> args{"-nostdin", "-v",   "error", "-ignore_editlist", "1",    "-i",
                                      input.native(), "-map", "0:a:0", "-f",           "s16le", "-c:a",
                                      "pcm_s16le"};
        if (one) args.insert(args.end(), {"-filter_threads", "1"});
        args.emplace_back("-");
        return args;
    };
    // A WAVE file cannot hold more than this; more output is a failure.
    const std::uint64_t max_out = pcmcache::max_wav_samples * 2;
    const bool one = one_thread.load();
    auto run = run_program(ffmpeg, command(one), max_out);
    if (run && one && refused_one_thread(*run)) {
        one_thread.store(false);
        run = run_program(ffmpeg, command(false), max_out);
    }
    if (!run) return fail(run.error().kind, fmt::format("{}: {}", ffmpeg, run.error().text()));
    if (!run->success || run->out.empty()) return Decoded{std::nullopt, trimmed_text(run->err)};
    Pcm pcm;
    pcm.rate = sound.rate;
    pcm.channels = sound.channels ? sound.channels : 1;
    pcm.samples.resize(run->out.size() / 2);
    for (std::size_t k = 0; k < pcm.samples.size(); ++k)
        pcm.samples[k] = static_cast<std::int16_t>(run->out[2 * k] | run->out[2 * k + 1] << 8);
    return Decoded{std::move(pcm), {}};
}

// What became of one candidate file: the counter it adds to, the line it
// prints (none for a file that is no movie or has no QDMC track), or the
// fatal error that ends the run there.
struct Outcome {
    enum class Counted { nothing, scanned, cached, converted, failed };
    Counted counted = Counted::nothing;
    std::string line;
    bool plain = false;  // a line a terminal may leave out (converted without a note, or cached)
    std::optional<Error> fatal;
};

// One run over the candidate files, up to `jobs` movies at once: a line per
// QDMC movie, printed in the order of the movies, and the counts. Each movie
// is one task on a worker, which holds at most one decoded track at a time.
// Its errors are fatal and end the run at the first movie (in order) that
// met one, after the lines of the movies before it.
class Run {
public:
    Run(const RunOptions& o, std::string version)
        : o_(o), version_(std::move(version)), list_(files(o.data)), progress_(o.out, o.err, list_),
          tasks_(tasks_of(list_)), done_(list_.size()), limit_(list_.size()) {}

    Result<Summary> all(std::span<TempSlot> slots) {
        const std::size_t workers = std::max<std::size_t>(1, std::min(slots.size(), tasks_.size()));
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (std::size_t w = 0; w < workers; ++w) threads.emplace_back([this, &slot = slots[w]] { work(slot); });
        std::optional<Error> fatal;
        for (std::size_t i = 0; i < list_.size() && !fatal; ++i) {
            const std::string name = display_name(list_[i], o_.data);
            Outcome r;
            // The progress line is drawn again every second while the movie
            // is under way, so its time left keeps moving.
            for (bool ready = false; !ready;) {
                progress_.update(i, name);
                std::unique_lock lock(lock_);
                ready = ready_.wait_for(lock, std::chrono::seconds(1), [&] { return done_[i].has_value(); });
                if (ready) {
                    r = std::move(*done_[i]);
                    done_[i].reset();
                }
            }
            progress_.finished(i);
            fatal = std::move(r.fatal);
            if (fatal) break;
            switch (r.counted) {
            case Outcome::Counted::nothing: break;
            case Outcome::Counted::scanned: ++summary_.scanned; break;
            case Outcome::Counted::cached: ++summary_.scanned, ++summary_.cached; break;
            case Outcome::Counted::converted: ++summary_.scanned, ++summary_.converted; break;
            case Outcome::Counted::failed: ++summary_.scanned, ++summary_.failed; break;
            }
            if (!r.line.empty() && !(r.plain && progress_.quiet())) line(r.line);
        }
        for (auto& t : threads) t.join();
        progress_.clear();
        if (fatal) return fail(std::move(*fatal));
        return summary_;
    }

private:
    // Takes the next movies until none is left (or a fatal error came before
    // them). Movies that share a cache entry (the same folder and file name
    // in different places) are one task, taken in their order, so the entry
    // ends as a run one movie after the other leaves it.
    void work(TempSlot& slot) {
        std::vector<std::uint8_t> buffer(read_piece);
        for (;;) {
            const std::size_t g = next_.fetch_add(1);
            if (g >= tasks_.size()) return;
            for (const std::size_t i : tasks_[g]) {
                if (i >= limit_.load()) break;
                Outcome r = movie(i, buffer, slot);
                if (r.fatal) {
                    // Movies after this one are not begun.
                    std::size_t lim = limit_.load();
                    while (i < lim && !limit_.compare_exchange_weak(lim, i)) {
                    }
                }
                {
                    std::lock_guard lock(lock_);
                    done_[i] = std::move(r);
                }
                ready_.notify_all();
            }
        }
    }

    // The movies grouped by cache entry, each group in the order of its
    // first movie.
    static std::vector<std::vector<std::size_t>> tasks_of(const std::vector<Path>& list) {
        std::vector<std::vector<std::size_t>> tasks;
        std::map<std::string, std::size_t> by_key;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto [at, added] = by_key.try_emplace(pcmcache::key(list[i]), tasks.size());
            if (added) tasks.emplace_back();
            tasks[at->second].push_back(i);
        }
        return tasks;
    }

    Outcome movie(std::size_t i, std::vector<std::uint8_t>& buffer, TempSlot& slot) {
        using Counted = Outcome::Counted;
        auto fatal = [](Error e) {
            Outcome r;
            r.fatal = std::move(e);
            return r;
        };
        const Path& path = list_[i];
        auto movie = qt::Movie::open_header(path);
        if (!movie) return {};
        const qt::Track* track = sound_track(*movie);
        if (!track || qt::view(track->format) != "QDMC") return {Counted::scanned, {}, false, {}};
        auto digest = read_digest(path, buffer);
        if (!digest) return fatal(Error{digest.error().kind, fmt::format("{}: {}", display(path), digest.error().text())});
        const std::string name = display_name(path, o_.data);
        if (!track->sound)
            return fatal(Error{ErrorKind::invalid_data, fmt::format("{}: QDMC track without a sound description", name)});
        if (!o_.force && pcmcache::is_fresh(o_.cache, path, digest->size, digest->hash))
            return {Counted::cached, fmt::format("{:<16} cached\n", name), true, {}};
        auto input = Input::make(path, name, o_.cache, slot);
        if (!input) return fatal(input.error());
        auto decoded = decode(o_.ffmpeg, input->path(), *track->sound, one_thread_);
        if (!decoded) return fatal(decoded.error());
        if (!decoded->pcm) return failed(name, decoded->reason);
        const Pcm& pcm = *decoded->pcm;
        const std::uint64_t expected = media_frames(*track, pcm.rate);
        const std::uint64_t got = pcm.frames();
        auto placed = place(*movie, pcm);
        if (placed && placed->samples.size() > pcmcache::max_wav_samples)
            placed = fail(ErrorKind::limit_reached, "its sound is longer than a WAVE file can hold");
        if (!placed) return failed(name, placed.error().text());
        if (auto s = pcmcache::store(o_.cache, path, digest->size, digest->hash, *placed, version_); !s)
            return fatal(Error{s.error().kind, fmt::format("{}: {}", name, s.error().text())});
        std::string note;
        if (got != expected) note = fmt::format("  NOTE: media {} frames, ffmpeg gave {}", expected, got);
        const double rate = pcm.rate;
        return {Counted::converted,
                fmt::format("{:<16} {} Hz {} ch  media {:.3f} s  movie {:.3f} s  ({} edit(s)){}\n", name, pcm.rate,
                            pcm.channels, static_cast<double>(got) / rate,
                            static_cast<double>(placed->frames()) / rate, track->edits.size(), note),
                note.empty(), {}};
    }

    // A movie that failed is counted and named; the run goes on.
    static Outcome failed(const std::string& name, std::string_view reason) {
        return {Outcome::Counted::failed, fmt::format("{:<16} FAILED: {}\n", name, reason), false, {}};
    }

    void line(const std::string& text) {
        progress_.clear();
        std::fputs(text.c_str(), o_.out);
        std::fflush(o_.out);
    }

    const RunOptions& o_;
    const std::string version_;
    const std::vector<Path> list_;
    Progress progress_;
    Summary summary_;
    const std::vector<std::vector<std::size_t>> tasks_;
    // Between the workers and the thread that prints.
    std::mutex lock_;
    std::condition_variable ready_;
    std::vector<std::optional<Outcome>> done_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> limit_;
    // Whether ffmpeg takes -filter_threads (see decode).
    std::atomic<bool> one_thread_{true};
};

}  // namespace

unsigned default_jobs() { return std::min(sys::usable_processors(), max_jobs); }

Result<Summary> convert(const RunOptions& o) {
    auto version = ffmpeg_version(o.ffmpeg);
    if (!version) return fail(version.error());
    fmt::print(o.err, "zq-prep: data {}  cache {}  ({})\n", display(o.data), display(o.cache), *version);
    std::fflush(o.err);
    const std::size_t jobs = std::max(1u, o.jobs);
    const InterruptGuard interrupts(jobs);
    auto summary = Run(o, *version).all(std::span(temp_slots, jobs));
    if (!summary) return summary;
    fmt::print(o.out, "zq-prep: {} QuickTime files scanned; QDMC: {} converted, {} already cached, {} failed → {}\n",
               summary->scanned, summary->converted, summary->cached, summary->failed,
               display(pcmcache::entries_dir(o.cache)));
    std::fflush(o.out);
    return summary;
}

}  // namespace zq::media::audio
