#pragma once
// Path guards: turning a URL path into a file that is sure to lie inside a
// given folder, on the host or in the mounted game data.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zq/error.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {

using Path = std::filesystem::path;

// "%XX" escapes decoded; none for a malformed escape or a result that is not
// UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// A host file a guard let through, open: the descriptor that was checked is
// the one served, so a link put in the file's place afterwards changes
// nothing. Closed with the object.
class HostFile {
public:
    HostFile() = default;
    HostFile(Path path, int fd, std::uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}
    HostFile(HostFile&& o) noexcept
        : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
    HostFile& operator=(HostFile&& o) noexcept;
    ~HostFile();

    const Path& path() const { return path_; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // Hands the descriptor on; the caller closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    Path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// What a guard answers: the file; none when there is nothing there to serve
// (refused, missing, not a regular file); or an error when the system would
// not open the file now (out of descriptors or memory), which is no answer
// about the file at all.
template <class T>
using Guarded = Result<std::optional<T>>;
// Whether a failed open is the system's shortage rather than the file's
// absence: out of descriptors (the process's or the system's) or memory.
bool is_shortage(int err);

// The host-side path guard: the regular file that rel names below root,
// following links only while they stay inside root, opened for reading.
Guarded<HostFile> open_confined(const Path& root, std::string_view rel);
// The same guard when only the file's path is wanted (start-up reports).
std::optional<Path> confined(const Path& root, std::string_view rel);
// A file the game data guard lets through: its path, and for a file inside a
// disc image or an installer archive what the data set's lookup found, so
// that the response reads every piece without looking it up again. A file
// that a host folder of the data set holds comes open, as host.
struct GameFile {
    Path path;
    std::optional<vfs::Hit> hit;
    HostFile host;
};
// The same guard for the game data, which also hides recycle-bin folders.
Guarded<GameFile> confined_game(const Path& root, std::string_view rel);

// Whether path lies inside a mounted game data set, which is read through
// the installed file access instead of the host file system.
bool mounted(const Path& path);

}  // namespace zq::serve
