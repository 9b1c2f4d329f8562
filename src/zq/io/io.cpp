/*
 * Gives the program one process-wide Fs, fixed by the first call of install() or fs(), and a StdFs
 * that serves it through direct POSIX calls, opening the file anew on each call so that no state
 * lasts between calls. Reads pass through open_regular, which refuses anything but a regular file
 * before a byte is read. Atomic writes run in three steps, stage, place and settle: the bytes go
 * to a synced temporary file beside the target, a rename puts it in place, and a folder sync makes
 * the rename last. The temporary name carries the writer's process id, so sweep_temporaries can
 * remove files whose writer has ended.
 */
#include "zq/io/io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <climits>
#include <csignal>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"

namespace zq::io {
namespace {


// Shared by install() and fs(): whichever of them runs first decides what the slot holds, and it
// never changes afterwards.
std::once_flag slot_once;
std::unique_ptr<Fs> slot;
// Gives every staged file of this process its own suffix, so two threads writing the same target
// never share a temporary name.
std::atomic<std::uint64_t> atomic_seq{0};

}  // namespace

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<OpenedFile> open_regular(const Path& path) {
    int fd;
    // Retried while a signal interrupts the open; O_CLOEXEC keeps the descriptor out of any
    // program this process starts.
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    // Owned from here, so every early return below closes the descriptor.
    Fd f(fd);
    struct stat st{};
    // Asked of the open descriptor rather than the path, so the checks apply to the very file that
    // will be read even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0) return fail(last_os_error());
    // A folder gets the system's own error instead of the invalid-data error that other
    // non-regular files get.
    if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::invalid_data, "not a regular file");
    return OpenedFile{std::move(f), static_cast<std::uint64_t>(st.st_size)};
}

Result<Bytes> StdFs::read(const Path& path) const {
    auto opened = open_regular(path);
    if (!opened) return fail(opened.error());
    const Fd& f = opened->fd;
    Bytes out;
    // The size seen at open is only a hint: the loop reads to end of file, so a file that grew or
    // shrank since is still read whole.
    out.reserve(static_cast<std::size_t>(opened->size));
    std::uint8_t buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(f.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Result<std::vector<Entry>> StdFs::read_dir(const Path& path) const {
    std::vector<Entry> out;
    // The listing's own answer is used when it gives one; otherwise stat follows the link, and a
    // failed stat counts as not a folder.
    auto listed = each_item(path, [&](int, std::string_view name, std::optional<bool> dir) {
        Entry item;
        item.name = utf8_lossy(name);
        // Joined with the name's exact bytes, not the lossy UTF-8 copy, so a name that is not
        // valid UTF-8 still gives a path that opens.
        item.path = path / Path(std::string(name));
        if (dir) {
            item.dir = *dir;
        } else {
            struct stat st{};
            item.dir = ::stat(item.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(item));
    });
    if (!listed) return fail(listed.error());
    return out;
}

Result<void> each_name(const Path& folder, const std::function<void(int folder_fd, std::string_view name)>& visit) {
    return each_item(folder, [&](int folder_fd, std::string_view name, std::optional<bool>) { visit(folder_fd, name); });
}

Result<void> each_item(const Path& folder,
                       const std::function<void(int folder_fd, std::string_view name, std::optional<bool> dir)>& visit) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return fail(last_os_error());
    for (;;) {
        // readdir answers null both at the end and on a failure; only errno
        // tells them apart, and a listing cut short must not pass as whole.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return fail(os_error(err));
            return {};
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        // dirfd stays valid only while d is open, which is why the descriptor may be used during
        // visit alone.
        visit(::dirfd(d), name, sys::listed_is_dir(*e));
    }
}

Result<std::uint64_t> StdFs::size(const Path& path) const {
    struct stat st{};
    // stat follows links and, unlike read, does not require a regular file.
    if (::stat(path.c_str(), &st) != 0) return fail(last_os_error());
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        // An offset past INT64_MAX cannot be held by off_t; it is refused with EINVAL before the
        // cast could turn it negative.
        if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) return fail(os_error(EINVAL));
        // pread leaves the descriptor's file position alone, so each read states its own offset.
        ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) return fail(last_os_error());
        // Zero means end of file: the short count so far is returned.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Result<std::size_t> StdFs::read_at(const Path& path, std::uint64_t offset,
                                   std::span<std::uint8_t> buffer) const {
    // A fresh open on each call keeps no state between calls, as Fs requires of every
    // implementation.
    auto opened = open_regular(path);
    if (!opened) return fail(opened.error());
    return pread_full(opened->fd.get(), offset, buffer);
}

bool StdFs::is_file(const Path& path) const { return host_is_file(path); }

bool host_is_file(const Path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool host_is_dir(const Path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> StdFs::write(const Path& path, std::span<const std::uint8_t> bytes) const {
    return write_atomic(path, bytes);
}

bool install(std::unique_ptr<Fs> fs) {
    bool taken = false;
    // The lambda runs only when nothing has filled the slot yet; otherwise taken stays false and
    // fs is destroyed on return.
    std::call_once(slot_once, [&] {
        slot = std::move(fs);
        taken = true;
    });
    return taken;
}

const Fs& fs() {
    // A StdFs is made only when no install came first; either way the slot is fixed, so the
    // returned reference holds for the rest of the process.
    std::call_once(slot_once, [] { slot = std::make_unique<StdFs>(); });
    return *slot;
}

bool is_file(const Path& path) { return fs().is_file(path); }
Result<Bytes> read(const Path& path) { return fs().read(path); }
Result<std::vector<Entry>> read_dir(const Path& path) { return fs().read_dir(path); }

Result<Path> canonical(const Path& path) {
    if (path.empty()) return fail(os_error(ENOENT));
    // With a null buffer realpath allocates the result with malloc, so it is copied into a Path
    // and then freed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return fail(last_os_error());
    Path out(resolved);
    std::free(resolved);
    return out;
}

std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> out;
    // Looping up to i == size yields the empty piece after a trailing "/". For "a//b/" (size 5):
    // i=0 gives "a", i=2 gives "", i=3 gives "b", i=5 finds no "/" and gives "", then i=6 stops.
    // An empty path gives one empty piece.
    for (std::size_t i = 0; i <= path.size();) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool inside(const Path& inner, const Path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o) {
        // Iterating "/a/b/" yields "/", "a", "b" and a final empty element; that last one alone is
        // skipped.
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
        // Each component of outer must match inner's at the same place: inner "/a/bc" against
        // outer "/a/b" fails at "bc" versus "b".
        if (i == inner.end() || *i != *o) return false;
        ++i;
    }
    return true;
}

Result<Bytes> read_range(const Fs& fs, const Path& path, std::uint64_t offset, std::size_t len) {
    Bytes buf(len, 0);
    auto n = fs.read_at(path, offset, buf);
    if (!n) return fail(n.error());
    // min caps the kept bytes at len should read_at report more than was asked.
    buf.resize(std::min(*n, len));
    return buf;
}

Result<void> write_atomic(const Path& path, std::span<const std::uint8_t> bytes) {
    return write_atomic(path, bytes, std::nullopt);
}

Result<void> write_atomic(const Path& given, std::span<const std::uint8_t> bytes, std::optional<unsigned> mode) {
    auto staged = stage(given, bytes, mode);
    if (!staged) return fail(staged.error());
    // A failed place returns before settle; the temporary file then goes with staged's destructor.
    if (auto p = staged->place(); !p) return p;
    return staged->settle();
}

Result<Staged> stage(const Path& given, std::span<const std::uint8_t> bytes, std::optional<unsigned> mode) {
    // "notes/a.txt/" names the file a.txt, as "notes/a.txt" does.
    std::string text = given.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const Path path(text);
    Path dir = path.parent_path();
    // A bare file name lives in the current folder, which gives the temporary file and
    // create_directories a folder to use.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(os_error(ec.value()));

    Path name = path.filename();
    // After trimming, "/" has an empty file name and "a/.." ends in "..": neither names a file to
    // write.
    if (name.empty() || name == ".." || name == ".") return fail(ErrorKind::invalid_input, "no file name");

    std::uint64_t seq = atomic_seq.fetch_add(1);
    // The process id and sequence number make the name unique across processes and threads;
    // temporary_writer reads the process id back from it.
    Path tmp = dir / fmt::format(".{}.{}-{}.tmp", display(name), ::getpid(), seq);

    int fd;
    // O_TRUNC empties a leftover file of the same name, such as one from an earlier process that
    // had the same id.
    do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    }
    // From here the temporary file goes away with `staged` on every failure.
    Staged staged(tmp, path, fd);
    // The bits are set before any byte is written and before the rename, so the target never
    // appears with other bits.
    if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0) return fail(last_os_error());
    std::size_t done = 0;
    // write may take fewer bytes than asked, so it is called again for the rest.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_error());
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents reach the drive before the rename can make the target name point at them.
    if (sys::sync_file(fd) != 0) return fail(last_os_error());
    return staged;
}

Staged::Staged(Staged&& o) noexcept
    : tmp_(std::move(o.tmp_)), target_(std::move(o.target_)), fd_(std::exchange(o.fd_, -1)), placed_(o.placed_) {
    o.placed_ = true;  // the moved-from object removes nothing
}

Staged::~Staged() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(tmp_.c_str());
}

// The temporary file lies in the target's folder, so the rename stays on one file system and
// replaces the target in a single step.
Result<void> Staged::place() {
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) return fail(last_os_error());
    // Set only after a successful rename, so the destructor unlinks the temporary name on failure
    // but never after it has become the target.
    placed_ = true;
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    return {};
}

Result<void> Staged::settle() {
    Path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    if (sys::sync_folder(dir) != 0) return fail(last_os_error());
    return {};
}

std::optional<long> temporary_writer(std::string_view name) {
    // Example ".a.txt.42-3.tmp": without ".tmp" it is ".a.txt.42-3", the dash is at 9 and the dot
    // before it at 6, giving pid "42" and seq "3".
    if (!name.starts_with('.') || !name.ends_with(".tmp")) return std::nullopt;
    name.remove_suffix(4);
    const auto dash = name.rfind('-');
    const auto dot = name.rfind('.', dash);
    // dot < 2 demands at least one character of name between the leading "." and the pid's dot, so
    // ".42-3.tmp" is refused.
    if (dash == std::string_view::npos || dot == std::string_view::npos || dot < 2) return std::nullopt;
    auto digits = [](std::string_view d) {
        // The cap of 18 digits keeps the number below 10^18 before stol reads it.
        return !d.empty() && d.size() <= 18 && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view pid = name.substr(dot + 1, dash - dot - 1), seq = name.substr(dash + 1);
    if (!digits(pid) || !digits(seq)) return std::nullopt;
    const long value = std::stol(std::string(pid));
    // Process id 0 is refused, because kill with 0 would address the caller's process group rather
    // than one process.
    if (value <= 0) return std::nullopt;
    return value;
}

namespace {

// A process that cannot be signalled for lack of permission still runs
// (it belongs to someone else); only "no such process" means it is gone.
bool running(long pid) {
    // An id above INT_MAX cannot be a pid_t and counts as no running process.
    if (pid > INT_MAX) return false;
    // Signal 0 sends nothing; it only checks that the process can be reached.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace

std::size_t sweep_temporaries(const Path& folder, int depth) {
    // A StdFs of its own, so the sweep always reads the host folder whatever Fs is installed.
    const StdFs host;
    auto items = host.read_dir(folder);
    if (!items) return 0;
    std::size_t removed = 0;
    for (const Entry& e : *items) {
        if (e.dir) {
            // Each level down lowers depth by one, so depth 0 sweeps only folder itself; read_dir
            // follows links, so a link to a folder is entered too.
            if (depth > 0) removed += sweep_temporaries(e.path, depth - 1);
            continue;
        }
        auto pid = temporary_writer(e.path.filename().native());
        if (!pid || running(*pid)) continue;
        // Only a regular file (or a link) of that name is removed.
        struct stat st{};
        if (::lstat(e.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (::unlink(e.path.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace zq::io
