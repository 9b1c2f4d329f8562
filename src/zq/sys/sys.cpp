#include "zq/sys/sys.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "zq/limits.hpp"

// ZQ_SYS_LINUX, ZQ_SYS_MACOS or ZQ_SYS_POSIX: which form every function
// below takes. ZQ_PORTABLE asks for the plain POSIX forms on any system.
#if defined(ZQ_PORTABLE)
#define ZQ_SYS_POSIX 1
#elif defined(__linux__)
#define ZQ_SYS_LINUX 1
#elif defined(__APPLE__)
#define ZQ_SYS_MACOS 1
#else
#define ZQ_SYS_POSIX 1
#endif

#if ZQ_SYS_LINUX
#include <linux/openat2.h>
#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
#elif ZQ_SYS_MACOS
#include <mach-o/dyld.h>
#include <sys/uio.h>
#endif

namespace zq::sys {
namespace {

std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// argv[0] made absolute when the program started, for the plain form of
// executable_path().
std::optional<std::filesystem::path> remembered_program;

[[maybe_unused]] std::optional<std::filesystem::path> program_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t i = 0; i <= dirs.size();) {
        std::size_t j = std::min(dirs.find(':', i), dirs.size());
        // An empty entry stands for the current folder.
        std::filesystem::path dir = j == i ? std::filesystem::path(".") : std::filesystem::path(dirs.substr(i, j - i));
        std::filesystem::path candidate = dir / name;
        struct stat st{};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            std::error_code ec;
            auto absolute = std::filesystem::absolute(candidate, ec);
            if (!ec) return absolute;
        }
        i = j + 1;
    }
    return std::nullopt;
}

// Sets close-on-exec (and, on request, clears non-blocking mode) on a
// descriptor the system made without a flag for it. Between the call that
// made it and this one, a program started by another thread can inherit
// it; systems with the flag do not have that gap.
[[maybe_unused]] int finish_descriptor(int fd, bool blocking) {
    if (fd < 0) return fd;
    int ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (ok == 0 && blocking) {
        int flags = ::fcntl(fd, F_GETFL);
        ok = flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    if (ok != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// macOS has no per-send flag against SIGPIPE; the socket carries it instead.
[[maybe_unused]] int no_sigpipe_socket(int fd) {
#if defined(SO_NOSIGPIPE) && !defined(MSG_NOSIGNAL)
    if (fd >= 0) {
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
    }
#endif
    return fd;
}

// Finishes both descriptors of a pair the system made without the flags
// (sockets also against SIGPIPE). When either cannot be finished, both are
// closed and the first failure's errno is kept.
[[maybe_unused]] int finish_pair(const int made[2], int fds[2], bool sockets) {
    int done[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        done[i] = finish_descriptor(made[i], false);
        if (sockets) done[i] = no_sigpipe_socket(done[i]);
        if (done[i] < 0) {
            int saved = errno;
            // The end that failed is closed already; the other one is closed here.
            ::close(i == 0 ? made[1] : done[0]);
            errno = saved;
            return -1;
        }
    }
    fds[0] = done[0];
    fds[1] = done[1];
    return 0;
}

#if defined(MSG_NOSIGNAL)
constexpr int no_signal_flag = MSG_NOSIGNAL;
#else
constexpr int no_signal_flag = 0;
#endif

// Either strerror_r the C library declares: the XSI one fills buf and
// returns 0 (or an error, for a number it does not know, after writing its
// "Unknown error" text where it can), the GNU one returns the text, maybe a
// static string.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) { return rc == 0 || *buf ? buf : nullptr; }
[[maybe_unused]] const char* strerror_result(const char* text, const char*) { return text; }

}  // namespace

const char* form() {
#if ZQ_SYS_LINUX
    return "linux";
#elif ZQ_SYS_MACOS
    return "macos";
#else
    return "posix";
#endif
}

void remember_program(const char* argv0) {
    if (!argv0 || !*argv0) return;
    std::string_view name(argv0);
    if (name.find('/') != std::string_view::npos) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(name, ec);
        if (!ec) remembered_program = absolute;
        return;
    }
    remembered_program = program_on_path(name);
}

std::optional<std::filesystem::path> executable_path() {
#if ZQ_SYS_LINUX
    return canonical_or_none("/proc/self/exe");
#elif ZQ_SYS_MACOS
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
    return canonical_or_none(buf.data());
#else
    if (!remembered_program) return std::nullopt;
    return canonical_or_none(*remembered_program);
#endif
}

namespace {

// A variable's value when it is set and not empty.
std::optional<std::filesystem::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

// The folders of macOS's conventions below HOME.
std::optional<std::filesystem::path> library_dir(UserDir kind) {
    auto home = env_path("HOME");
    if (!home) return std::nullopt;
    if (kind == UserDir::cache) return *home / "Library/Caches/zq";
    return *home / "Library/Application Support/zq-port";
}

}  // namespace

std::optional<std::filesystem::path> user_dir(UserDir kind) {
#if defined(__APPLE__)
    return library_dir(kind);
#else
    const char* var = kind == UserDir::config ? "XDG_CONFIG_HOME" : kind == UserDir::data ? "XDG_DATA_HOME" : "XDG_CACHE_HOME";
    // A relative value is to be ignored, as if the variable were unset.
    if (auto v = env_path(var); v && v->is_absolute()) return *v / "zq";
    auto home = env_path("HOME");
    if (!home) return std::nullopt;
    const char* under = kind == UserDir::config ? ".config" : kind == UserDir::data ? ".local/share" : ".cache";
    return *home / under / "zq";
#endif
}

std::optional<std::filesystem::path> former_user_dir(UserDir kind) {
#if defined(__APPLE__)
    (void)kind;
    return std::nullopt;
#else
    return library_dir(kind);
#endif
}

timespec modified(const struct stat& st) {
#if defined(__APPLE__)
    // Darwin names the field st_mtimespec unless strict POSIX is asked for.
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

int socket(int domain, int type, int protocol) {
#if ZQ_SYS_LINUX
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
    return no_sigpipe_socket(finish_descriptor(::socket(domain, type, protocol), false));
#endif
}

int socketpair(int domain, int type, int protocol, int fds[2]) {
#if ZQ_SYS_LINUX
    return ::socketpair(domain, type | SOCK_CLOEXEC, protocol, fds);
#else
    int made[2];
    if (::socketpair(domain, type, protocol, made) != 0) return -1;
    return finish_pair(made, fds, true);
#endif
}

int accept(int listener) {
#if ZQ_SYS_LINUX
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    // BSD systems hand the listener's non-blocking mode on to the connection;
    // Linux does not. A connection starts blocking on every system.
    return no_sigpipe_socket(finish_descriptor(::accept(listener, nullptr, nullptr), true));
#endif
}

int pipe(int fds[2]) {
#if ZQ_SYS_LINUX
    return ::pipe2(fds, O_CLOEXEC);
#else
    int made[2];
    if (::pipe(made) != 0) return -1;
    return finish_pair(made, fds, false);
#endif
}

#if ZQ_SYS_LINUX
const int more_follows = MSG_MORE;
#else
const int more_follows = 0;
#endif

ssize_t send(int fd, const void* data, std::size_t size, int flags) {
    return ::send(fd, data, size, flags | no_signal_flag);
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags | no_signal_flag); }

ssize_t sendfile(int socket, int file, std::uint64_t offset, std::size_t count) {
    if (count == 0) return 0;
#if ZQ_SYS_LINUX
    off_t off = static_cast<off_t>(offset);
    return ::sendfile(socket, file, &off, std::min(count, limits::kernel_call));
#elif ZQ_SYS_MACOS
    // macOS takes the file first, and on an interrupted or would-block send
    // reports -1 with the bytes already sent in len; those count as sent.
    off_t len = static_cast<off_t>(std::min(count, limits::kernel_call));
    int rc = ::sendfile(file, socket, static_cast<off_t>(offset), &len, nullptr, 0);
    if (rc != 0 && !(len > 0 && (errno == EAGAIN || errno == EINTR))) return -1;
    return static_cast<ssize_t>(len);
#else
    // A piece the size of a socket's send buffer keeps the copy in the cache.
    constexpr std::size_t piece = 64 * 1024;
    thread_local std::vector<char> buf(piece);
    ssize_t got = ::pread(file, buf.data(), std::min(count, piece), static_cast<off_t>(offset));
    if (got <= 0) return got;
    return send(socket, buf.data(), static_cast<std::size_t>(got), 0);
#endif
}

int open_without_links(const std::string& path) {
#if ZQ_SYS_LINUX && defined(SYS_openat2)
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd;
    do fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    while (fd < 0 && errno == EINTR);
    // A kernel older than the call, or a sandbox that refuses it.
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) errno = ENOSYS;
    return fd;
#elif ZQ_SYS_MACOS && defined(O_NOFOLLOW_ANY)
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW_ANY);
    while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)path;
    errno = ENOSYS;
    return -1;
#endif
}

int sync_file(int fd) {
#if ZQ_SYS_MACOS && defined(F_FULLFSYNC)
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

int sync_folder(const std::filesystem::path& folder) {
    int fd;
    do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // Some file systems cannot sync a folder at all; their renames are as
    // durable as they get.
    if (rc != 0 && (errno == EINVAL || errno == ENOTSUP || errno == EBADF)) rc = 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

unsigned usable_processors() {
#if ZQ_SYS_LINUX
    // A machine with more processors than a cpu_set_t holds refuses the
    // fixed set (EINVAL); a set twice as large is tried then.
    for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int rc = ::sched_getaffinity(0, size, set);
        const int err = errno;
        const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (count > 0) return static_cast<unsigned>(count);
        if (rc == 0 || err != EINVAL) break;
    }
#endif
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string error_text(int errnum) {
    char buf[256] = {};
    const char* text = strerror_result(strerror_r(errnum, buf, sizeof buf), buf);
    if (!text || !*text) return "Unknown error " + std::to_string(errnum);
    return text;
}

std::uint64_t raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    rlim_t want = r.rlim_max;
#if defined(OPEN_MAX)
    // macOS reports an unlimited hard limit but refuses any soft limit above
    // its per-process ceiling; OPEN_MAX is that ceiling's default.
    if (want == RLIM_INFINITY) want = OPEN_MAX;
#endif
    if (r.rlim_cur < want) {
        rlimit raised = r;
        raised.rlim_cur = want;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(r.rlim_cur);
}

void map_large_allocations() {
#if ZQ_SYS_LINUX && defined(M_MMAP_THRESHOLD)
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

ZeroedBlock zeroed_block(std::size_t bytes) {
#if ZQ_SYS_LINUX && defined(MADV_HUGEPAGE)
    constexpr std::size_t huge_page = 2u << 20;
    const std::size_t mapped = bytes + huge_page;
    void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map != MAP_FAILED) {
        const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(map) + huge_page - 1) & ~(huge_page - 1);
        auto* p = reinterpret_cast<std::uint8_t*>(at);
        ::madvise(p, bytes, MADV_HUGEPAGE);
        return {p, map, mapped};
    }
#endif
    return {static_cast<std::uint8_t*>(std::calloc(bytes, 1)), nullptr, 0};
}

void release(const ZeroedBlock& block) {
#if ZQ_SYS_LINUX && defined(MADV_HUGEPAGE)
    if (block.map != nullptr) {
        ::munmap(block.map, block.mapped);
        return;
    }
#endif
    std::free(block.data);
}

const char* url_opener() {
#if defined(__APPLE__)
    return "open";
#else
    return "xdg-open";
#endif
}

ssize_t read_scattered(int file, const iovec* pieces, int count, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return -1;
    }
#if ZQ_SYS_LINUX || ZQ_SYS_MACOS
    return ::preadv(file, pieces, count, static_cast<off_t>(offset));
#else
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    std::vector<std::uint8_t> staging(total);
    ssize_t n = ::pread(file, staging.data(), total, static_cast<off_t>(offset));
    if (n <= 0) return n;
    std::size_t left = static_cast<std::size_t>(n), at = 0;
    for (int i = 0; i < count && left > 0; ++i) {
        const std::size_t take = std::min(left, pieces[i].iov_len);
        std::memcpy(pieces[i].iov_base, staging.data() + at, take);
        at += take;
        left -= take;
    }
    return n;
#endif
}

std::optional<bool> listed_is_dir(const dirent& item) {
#if ZQ_SYS_LINUX || ZQ_SYS_MACOS
    switch (item.d_type) {
    case DT_DIR: return true;
    case DT_REG:
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK: return false;
    default: return std::nullopt;
    }
#else
    (void)item;
    return std::nullopt;
#endif
}

}  // namespace zq::sys
