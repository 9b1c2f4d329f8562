#pragma once
// Movie sound for the PCM cache: which files are movies to look at, which
// track holds the sound, laying decoded sound out along the track's edit
// list, and running the player's ffmpeg to decode it.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zq/error.hpp"
#include "zq/io/io.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/media/qt/qt.hpp"

namespace zq::media::audio {

using Path = std::filesystem::path;
using pcmcache::Pcm;

// The longest sound a movie may be given. The game's films last minutes;
// anything near this comes from a damaged or crafted edit list, and is
// refused instead of allocated.
inline constexpr std::uint64_t max_sound_seconds = 3 * 60 * 60;

// The candidate movie files of a data folder: its own files and the files
// of its sub-folders (not deeper), sorted by path component by component.
// Listed through the installed file access; a listing that fails adds nothing.
std::vector<Path> files(const Path& data_folder);

// The first sound track of the movie.
const qt::Track* sound_track(const qt::Movie& movie);

// The decoded sound laid out along the sound track's edit list: frames past
// the media duration dropped, empty edits as silence, each edit's span of
// the decoded sound in list order. Unchanged when there is no sound track or
// the rate is not the track's time scale. Fails when the result would pass
// max_sound_seconds (or what a WAVE file can hold), with limit_reached.
Result<Pcm> place(const qt::Movie& movie, Pcm pcm);

// Frames the track's media holds at rate.
std::uint64_t media_frames(const qt::Track& track, std::uint32_t rate);

// What a finished child process left.
struct Output {
    bool success = false;  // ended by itself with status 0
    io::Bytes out, err;
};
// Runs program (looked up on PATH when it holds no "/") with args, standard
// input from the null device, standard output and standard error read
// together until both end, then waits for it. An error only when it cannot
// be started. Output beyond max_out bytes ends the program, with every
// process of the process group it leads, and fails it.
Result<Output> run_program(const std::string& program, const std::vector<std::string>& args,
                           std::uint64_t max_out = UINT64_MAX);

// Sends sig to the process group of every program run_program has started
// and not yet reaped, and makes every later run_program fail (EINTR) without
// starting anything. Programs being started at this moment are waited for
// (a few seconds at most), so none escapes. Async-signal-safe: a handler of
// SIGINT or SIGTERM (the signals run_program holds off while it starts a
// program) passes Ctrl-C on with it, since programs that lead a group of
// their own do not get the terminal's signal.
void signal_running_programs(int sig) noexcept;

// Decoder output as text: invalid UTF-8 replaced, white space trimmed.
std::string trimmed_text(const io::Bytes& bytes);

// One conversion run over a data folder into the cache folder, up to jobs
// movies at once (each with its own ffmpeg). Per-movie lines, in the order of
// the movies, and the summary go to out; the start line and, when err is a
// terminal, the progress line to err (then, when out is a terminal too, the
// lines of movies converted or cached are left out).
struct RunOptions {
    Path data, cache;
    std::string ffmpeg;
    bool force = false;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    unsigned jobs = 1;
};
// The most movies a run converts at once: each holds a temporary-file slot
// for the signal handler and a decoded track in memory.
inline constexpr unsigned max_jobs = 1024;
// The number of movies a run converts at once by default: the processors
// this process may run on (at most max_jobs).
unsigned default_jobs();
// What a finished run did with the movies it found.
struct Summary {
    std::uint32_t scanned = 0;    // files that open as movies
    std::uint32_t converted = 0;  // QDMC sound tracks decoded and stored
    std::uint32_t cached = 0;     // whose cache entry was still fresh
    std::uint32_t failed = 0;     // that ffmpeg or the layout failed; the run went on
};
// The run's counts, or the fatal error that ended it part-way.
Result<Summary> convert(const RunOptions& options);

}  // namespace zq::media::audio
