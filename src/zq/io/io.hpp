#pragma once
// File access: the one interface through which every reader takes files,
// from the host or from the mounted game data, and atomic file replacement.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zq/error.hpp"

namespace zq::io {

using Bytes = std::vector<std::uint8_t>;
using Path = std::filesystem::path;

// One item of a directory listing.
struct Entry {
    std::string name;  // last component, invalid UTF-8 replaced by U+FFFD
    Path path;         // the listed folder joined with the exact file name
    bool dir = false;  // follows links; an unreadable status counts as no
};

// Shared by every thread: implementations are safe to call concurrently and
// keep no per-call state.
class Fs {
public:
    virtual ~Fs() = default;
    virtual Result<Bytes> read(const Path& path) const = 0;
    virtual Result<std::vector<Entry>> read_dir(const Path& path) const = 0;
    virtual Result<std::uint64_t> size(const Path& path) const = 0;
    // Fills buffer from its start with the bytes at offset; the count is short
    // only when the file ends first.
    virtual Result<std::size_t> read_at(const Path& path, std::uint64_t offset,
                                        std::span<std::uint8_t> buffer) const = 0;
    virtual bool is_file(const Path& path) const = 0;
    virtual Result<void> write(const Path& path, std::span<const std::uint8_t> bytes) const = 0;
};

// The host file system, straight through to the operating system.
class StdFs final : public Fs {
public:
    Result<Bytes> read(const Path& path) const override;
    Result<std::vector<Entry>> read_dir(const Path& path) const override;
    Result<std::uint64_t> size(const Path& path) const override;
    Result<std::size_t> read_at(const Path& path, std::uint64_t offset,
                                std::span<std::uint8_t> buffer) const override;
    bool is_file(const Path& path) const override;
    Result<void> write(const Path& path, std::span<const std::uint8_t> bytes) const override;
};

// Owns a descriptor: closes it on every path out of its scope unless it is
// released (handed on to a new owner) first.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    // Gives up ownership: the caller closes what this returns.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A host file open for reading, with the size it had when it was opened.
// The descriptor closes with it unless it is released to a new owner.
struct OpenedFile {
    Fd fd;
    std::uint64_t size = 0;
};

// Opens a host file for reading and checks that it is a regular file. The
// open does not wait: a FIFO, device or socket in a file's place is refused
// at once as "not a regular file" (invalid data) instead of stopping the
// reader until a writer comes.
Result<OpenedFile> open_regular(const Path& path);

// Reads the open file fd from offset until buffer is full or the file ends,
// so the count is short only at the end. A failed read ends it with that
// error; nothing is retried.
Result<std::size_t> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer);

// Puts fs into the process-wide slot if nothing is there yet. A late install
// answers false and destroys fs; the slot keeps what it holds.
bool install(std::unique_ptr<Fs> fs);
// The installed Fs; the first use before any install fixes a StdFs for good.
const Fs& fs();

bool is_file(const Path& path);
// Whether a host path (links followed) is a regular file or a folder, asked
// of the host file system itself, whatever file access is installed.
bool host_is_file(const Path& path);
bool host_is_dir(const Path& path);
Result<Bytes> read(const Path& path);
Result<std::vector<Entry>> read_dir(const Path& path);
// Calls visit with every name in a host folder but "." and "..", exactly as
// stored, and a descriptor of the folder for *at() calls on the name (valid
// during the call only). A listing that fails part way is an error, never
// taken for the whole.
Result<void> each_name(const Path& folder, const std::function<void(int folder_fd, std::string_view name)>& visit);
// The same, also telling whether the item is a folder when the listing
// itself says so (none when only a status call can tell, as for a link).
Result<void> each_item(const Path& folder,
                       const std::function<void(int folder_fd, std::string_view name, std::optional<bool> dir)>& visit);
// The canonical form of a host path: absolute, every link resolved, no "."
// or ".." parts. The system's error when it cannot be had (a missing part is
// not_found, as is an empty path, which names nothing).
Result<Path> canonical(const Path& path);
// The pieces of a path written with "/" between them, in order and empty
// pieces included: "a//b/" gives "a", "", "b", "".
std::vector<std::string_view> path_parts(std::string_view path);
// Whether inner is outer or lies below it, by whole components ("/a/bc"
// is not inside "/a/b"); a trailing "/" on outer counts for nothing. The
// paths are compared as given: pass canonical ones when links must not
// matter.
bool inside(const Path& inner, const Path& outer);
// Up to len bytes at offset through fs; shorter when the file ends first,
// empty past it.
Result<Bytes> read_range(const Fs& fs, const Path& path, std::uint64_t offset, std::size_t len);

// Replaces the file at path with bytes through a temporary file in the same
// folder (".{name}.{pid}-{seq}.tmp"), synced and renamed, so a reader never
// sees a half-written file; the folder is synced after the rename, so once
// it returns the new file survives a power cut. Always on the host file
// system.
Result<void> write_atomic(const Path& path, std::span<const std::uint8_t> bytes);
// The same, the new file taking the permission bits mode (when given) before
// it replaces the old one, so a private file never shows wider bits.
Result<void> write_atomic(const Path& path, std::span<const std::uint8_t> bytes, std::optional<unsigned> mode);
inline Result<void> write_atomic(const Path& path, std::string_view text) {
    return write_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A file written whole and synced under its temporary name beside its
// target, not yet in place: write_atomic in steps, for a caller that must
// check something between the write and the rename (and hold a lock only
// around the rename). Dropped before place(), the temporary file is removed.
class Staged {
public:
    Staged(Path tmp, Path target, int fd) : tmp_(std::move(tmp)), target_(std::move(target)), fd_(fd) {}
    Staged(Staged&& o) noexcept;
    Staged& operator=(Staged&&) = delete;
    ~Staged();

    const Path& target() const { return target_; }
    // Renames the file onto its target; on failure the temporary file is
    // removed and the old target stays.
    Result<void> place();
    // Makes the rename durable: syncs the target's folder. After this a
    // power cut keeps the new file.
    Result<void> settle();

private:
    Path tmp_, target_;
    int fd_ = -1;
    bool placed_ = false;
};
// The first step of write_atomic: bytes written to the temporary file and
// synced through the drive's cache (the permission bits mode when given).
Result<Staged> stage(const Path& path, std::span<const std::uint8_t> bytes, std::optional<unsigned> mode = std::nullopt);

// Whether name follows the temporary-file pattern of this system's writers,
// ".{name}.{pid}-{seq}.tmp"; the writer's process id when it does.
std::optional<long> temporary_writer(std::string_view name);
// Removes the temporary files in folder (and, with depth 1, in its
// sub-folders) whose writer is no longer running: what a process left that
// ended before it could rename or remove them. A file whose writer lives is
// left alone. Answers how many were removed; a folder that cannot be listed
// removes nothing.
std::size_t sweep_temporaries(const Path& folder, int depth = 0);

}  // namespace zq::io
