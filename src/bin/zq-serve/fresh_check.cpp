/*
 * Answers whether a movie's cached converted sound track still matches the movie without making
 * the caller wait. ask() builds a stamp from sizes and modification times and returns the
 * remembered answer only when that stamp is unchanged; otherwise it queues a job and starts a
 * detached worker if none is running. The worker takes jobs one at a time under the mutex, hashes
 * the whole movie outside it, and stores the answer keyed by movie path together with the stamp
 * taken when the job was queued. queued_ keeps a movie from being queued twice while its job
 * waits, and working_ allows at most one worker thread.
 */
#include "fresh_check.hpp"

#include <sys/stat.h>

#include <initializer_list>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zq/hash/fnv.hpp"
#include "zq/io/io.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/sys/sys.hpp"

namespace zq::serve {

// Size first, then the modification time in whole seconds and nanoseconds, with the nanoseconds
// unpadded: a 4096-byte file at 100 s and 5 ns gives "4096:100.5".
std::string host_stamp(const Path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "-";
    const timespec t = sys::modified(st);
    return fmt::format("{}:{}.{}", st.st_size, t.tv_sec, t.tv_nsec);
}

// The stamp is built before the lock is taken, so the stat calls never hold up the worker. A
// changed stamp counts as unknown: the entry is queued again and none is returned.
std::optional<bool> FreshCheck::ask(const Path& cache, const Path& movie, std::uint64_t movie_size) {
    std::string stamp = stamp_of(cache, movie, movie_size);
    std::string id = movie.native();
    std::lock_guard lock(mutex_);
    if (auto it = known_.find(id); it != known_.end() && it->second.first == stamp) return it->second.second;
    // insert().second is false when the movie already waits, so asking again while it is pending
    // adds no second job and keeps the first job's stamp.
    if (queued_.insert(id).second) queue_.push_back({cache, movie, movie_size, std::move(stamp)});
    if (!working_) {
        working_ = true;
        // Detached, and the captured this stays valid because fresh_check() never destroys its
        // object.
        std::thread([this] { work(); }).detach();
    }
    return std::nullopt;
}

// Sizes and modification times of the movie (when it is a host file) and
// of the entry's two files.
std::string FreshCheck::stamp_of(const Path& cache, const Path& movie, std::uint64_t movie_size) {
    auto [wav, sidecar] = media::pcmcache::paths(cache, media::pcmcache::key(movie));
    std::string stamp = std::to_string(movie_size);
    // movie_size, then the movie, the WAVE file and the sidecar in that order, e.g.
    // "4096/4096:100.5/-/-" when neither cache file exists yet.
    for (const Path* p : std::initializer_list<const Path*>{&movie, &wav, &sidecar}) stamp += "/" + host_stamp(*p);
    return stamp;
}

bool FreshCheck::fresh(const Job& job) {
    hash::Fnv64 hash;
    std::vector<std::uint8_t> piece(1 << 20);
    std::uint64_t at = 0;
    // Reads in 1 MiB pieces up to the size given; a read error, or a zero-length read from a file
    // shorter than job.size, answers false instead of hashing part of the file.
    while (at < job.size) {
        auto n = io::fs().read_at(job.movie, at, piece);
        if (!n || *n == 0) return false;
        hash.update(std::span(piece).first(*n));
        at += *n;
    }
    return media::pcmcache::is_fresh(job.cache, job.movie, job.size, hash.value());
}

void FreshCheck::work() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                working_ = false;
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Hashing runs without the lock so ask() keeps answering meanwhile. The stored stamp is
        // the one from queueing, so a file that changes during the hash mismatches on the next ask
        // and is checked again.
        bool answer = fresh(job);
        std::lock_guard lock(mutex_);
        queued_.erase(job.movie.native());
        known_[job.movie.native()] = {job.stamp, answer};
    }
}

FreshCheck& fresh_check() {
    static FreshCheck* check = new FreshCheck;
    return *check;
}

}  // namespace zq::serve
