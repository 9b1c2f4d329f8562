#pragma once
// Whether the PCM cache's converted sound track of a movie was made from the
// movie as it is now, found out in the background and remembered.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace zq::serve {

using Path = std::filesystem::path;

// The size and modification time of a host file as one comparable text
// ("{size}:{seconds}.{nanoseconds}"), "-" when its status cannot be read.
std::string host_stamp(const Path& path);

// The answer takes a hash of the whole movie and a read of the whole WAVE
// file: far too slow to redo on every request for a game's hundreds of
// movies. One background thread works through the entries it is asked about
// and remembers each answer for as long as the movie's and the cache files'
// sizes and times stay the same; until it knows, the answer is none.
class FreshCheck {
public:
    // movie: read through the installed file access; movie_size: its length.
    std::optional<bool> ask(const Path& cache, const Path& movie, std::uint64_t movie_size);

private:
    struct Job {
        Path cache, movie;
        std::uint64_t size = 0;
        std::string stamp;
    };
    static std::string stamp_of(const Path& cache, const Path& movie, std::uint64_t movie_size);
    static bool fresh(const Job& job);
    void work();

    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, bool>> known_;  // movie path: (stamp, fresh)
    std::deque<Job> queue_;
    std::set<std::string> queued_;
    bool working_ = false;
};

// Shared by every request for the life of the process (never destroyed: its
// thread may still be running when the process ends).
FreshCheck& fresh_check();

}  // namespace zq::serve
