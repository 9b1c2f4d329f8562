// The conversion run: every QDMC sound track of the data folder's movies
// decoded by ffmpeg into the PCM cache.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "zq/hash/fnv.hpp"
#include "zq/io/io.hpp"
#include "zq/media/audio/audio.hpp"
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

// The movie copy that exists at this moment, for the signal handler: an
// interrupted run (Ctrl-C, a terminal closed, a service stopped) must not
// leave a whole movie behind in the cache. The handler reads the name from
// this fixed buffer, since it may allocate nothing; the run is single-threaded.
char copy_path[4096];
volatile std::sig_atomic_t copy_exists = 0;

void remove_copy_and_end(int sig) {
    if (copy_exists) ::unlink(copy_path);
    // Ends the process by the same signal, as if it had not been caught, so
    // the caller sees how the run ended.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Catches SIGINT and SIGTERM for the length of a run.
class InterruptGuard {
public:
    InterruptGuard() {
        struct sigaction sa{};
        sa.sa_handler = remove_copy_and_end;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, &old_int_);
        ::sigaction(SIGTERM, &sa, &old_term_);
    }
    ~InterruptGuard() {
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    struct sigaction old_int_{}, old_term_{};
};

// The file ffmpeg is given for a movie. A movie the data set holds as a host
// file is passed by that file's canonical path; one inside a disc image or
// an installer archive is read whole once more and written out to a
// temporary file in the cache folder, removed afterwards. The path is
// absolute either way, so ffmpeg never reads a name as a protocol prefix.
class Input {
public:
    // Errors are the run's fatal messages: the movie that cannot be read, or
    // the copy that cannot be written (both named).
    static Result<Input> make(const Path& movie, const std::string& name, const Path& cache) {
        if (auto f = vfs::find(movie)) {
            if (auto hit = f->first->file(f->second))
                if (auto* h = std::get_if<vfs::Hit::HostFile>(&hit->kind)) return Input(h->path, false);
        } else {
            std::error_code ec;
            Path c = std::filesystem::canonical(movie, ec);
            if (!ec) return Input(c, false);
        }
        auto bytes = io::read(movie);
        if (!bytes) return fail(bytes.error().kind, fmt::format("{}: {}", display(movie), bytes.error().text()));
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
        if (tmp.native().size() >= sizeof copy_path) return cache_error(os_error(ENAMETOOLONG));
        std::memcpy(copy_path, tmp.c_str(), tmp.native().size() + 1);
        copy_exists = 1;
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            copy_exists = 0;
            return cache_error(last_os_error());
        }
        Input in(tmp, true);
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
        return in;
    }
    Input(Input&& o) noexcept : path_(std::move(o.path_)), temp_(std::exchange(o.temp_, false)) {}
    Input& operator=(Input&&) = delete;
    ~Input() {
        if (!temp_) return;
        ::unlink(path_.c_str());
        copy_exists = 0;
    }
    const Path& path() const { return path_; }

private:
    Input(Path p, bool temp) : path_(std::move(p)), temp_(temp) {}
    Path path_;
    bool temp_;
};

// The line shown on a terminal while the run goes on, rewritten in place and
// cleared before every line of the run's own output.
class Progress {
public:
    Progress(std::FILE* err, const std::vector<Path>& files) : err_(err), on_(::isatty(::fileno(err)) == 1) {
        if (!on_) return;
        total_files_ = files.size();
        for (const auto& f : files)
            if (auto s = io::fs().size(f)) total_bytes_ += *s;
    }
    void clear() {
        if (!on_ || !shown_) return;
        std::fputs("\r\033[K", err_);
        std::fflush(err_);
        shown_ = false;
    }
    void update(std::size_t done_files, std::uint64_t done_bytes) {
        if (!on_) return;
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        std::string eta = "?";
        if (done_bytes > 0 && total_bytes_ >= done_bytes)
            eta = fmt::format("{:.0f} s", secs * static_cast<double>(total_bytes_ - done_bytes) / done_bytes);
        fmt::print(err_, "\r\033[Kzq-prep: {} of {} movies, {:.1f} MiB read, {:.0f} s, about {} left", done_files,
                   total_files_, static_cast<double>(done_bytes) / (1 << 20), secs, eta);
        std::fflush(err_);
        shown_ = true;
    }

private:
    std::FILE* err_;
    bool on_;
    bool shown_ = false;
    std::size_t total_files_ = 0;
    std::uint64_t total_bytes_ = 0;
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
// An error only when ffmpeg cannot be run at all, which ends the run.
Result<Decoded> decode(const std::string& ffmpeg, const Path& input, const qt::SoundDesc& sound) {
    // A WAVE file cannot hold more than this; more output is a failure.
    auto run = run_program(ffmpeg,
                           {"-nostdin", "-v", "error", "-ignore_editlist", "1", "-i", input.native(), "-map", "0:a:0",
                            "-f", "s16le", "-c:a", "pcm_s16le", "-"},
                           pcmcache::max_wav_samples * 2);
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

// One run over the candidate files: a line per QDMC movie, the counts. Its
// errors are fatal and end the run where they happen.
class Run {
public:
    Run(const RunOptions& o, std::string version)
        : o_(o), version_(std::move(version)), list_(files(o.data)), progress_(o.err, list_), buffer_(read_piece) {}

    Result<Summary> all() {
        for (std::size_t i = 0; i < list_.size(); ++i) {
            progress_.update(i, bytes_read_);
            if (auto r = movie(i); !r) return fail(r.error());
        }
        progress_.clear();
        return summary_;
    }

private:
    Result<void> movie(std::size_t i) {
        const Path& path = list_[i];
        auto movie = qt::Movie::open_header(path);
        if (!movie) return {};
        ++summary_.scanned;
        const qt::Track* track = sound_track(*movie);
        if (!track || qt::view(track->format) != "QDMC") return {};
        auto digest = read_digest(path, buffer_);
        if (!digest) return fail(digest.error().kind, fmt::format("{}: {}", display(path), digest.error().text()));
        bytes_read_ += digest->size;
        const std::string name = display_name(path, o_.data);
        if (!track->sound)
            return fail(ErrorKind::invalid_data, fmt::format("{}: QDMC track without a sound description", name));
        if (!o_.force && pcmcache::is_fresh(o_.cache, path, digest->size, digest->hash)) {
            ++summary_.cached;
            line(fmt::format("{:<16} cached\n", name));
            return {};
        }
        auto input = Input::make(path, name, o_.cache);
        if (!input) return fail(input.error());
        progress_.update(i, bytes_read_);
        auto decoded = decode(o_.ffmpeg, input->path(), *track->sound);
        if (!decoded) return fail(decoded.error());
        if (!decoded->pcm) return failed(name, decoded->reason);
        const Pcm& pcm = *decoded->pcm;
        const std::uint64_t expected = media_frames(*track, pcm.rate);
        const std::uint64_t got = pcm.frames();
        auto placed = place(*movie, pcm);
        if (placed && placed->samples.size() > pcmcache::max_wav_samples)
            placed = fail(ErrorKind::limit_reached, "its sound is longer than a WAVE file can hold");
        if (!placed) return failed(name, placed.error().text());
        if (auto s = pcmcache::store(o_.cache, path, digest->size, digest->hash, *placed, version_); !s)
            return fail(s.error().kind, fmt::format("{}: {}", name, s.error().text()));
        ++summary_.converted;
        std::string note;
        if (got != expected) note = fmt::format("  NOTE: media {} frames, ffmpeg gave {}", expected, got);
        const double rate = pcm.rate;
        line(fmt::format("{:<16} {} Hz {} ch  media {:.3f} s  movie {:.3f} s  ({} edit(s)){}\n", name, pcm.rate,
                         pcm.channels, static_cast<double>(got) / rate, static_cast<double>(placed->frames()) / rate,
                         track->edits.size(), note));
        return {};
    }

    // A movie that failed is counted and named; the run goes on.
    Result<void> failed(const std::string& name, std::string_view reason) {
        ++summary_.failed;
        line(fmt::format("{:<16} FAILED: {}\n", name, reason));
        return {};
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
    std::vector<std::uint8_t> buffer_;
    std::uint64_t bytes_read_ = 0;
    Summary summary_;
};

}  // namespace

Result<Summary> convert(const RunOptions& o) {
    auto version = ffmpeg_version(o.ffmpeg);
    if (!version) return fail(version.error());
    fmt::print(o.err, "zq-prep: data {}  cache {}  ({})\n", display(o.data), display(o.cache), *version);
    std::fflush(o.err);
    const InterruptGuard interrupts;
    auto summary = Run(o, *version).all();
    if (!summary) return summary;
    fmt::print(o.out, "zq-prep: {} QuickTime files scanned; QDMC: {} converted, {} already cached, {} failed → {}\n",
               summary->scanned, summary->converted, summary->cached, summary->failed,
               display(pcmcache::entries_dir(o.cache)));
    std::fflush(o.out);
    return summary;
}

}  // namespace zq::media::audio
