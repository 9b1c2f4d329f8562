#pragma once
// The platform layer: every operating-system call whose form differs between
// Linux, macOS and a plain POSIX system lives behind these functions, so the
// rest of the code is the same everywhere. Each has a Linux form, a macOS
// form and, where one exists, a plain POSIX form; building with ZQ_PORTABLE
// picks the plain forms on any system, which is how a Linux machine checks
// the code paths a system without the special calls takes.
//
// The descriptor calls keep the shape of the calls they stand for (a
// descriptor or -1, with errno set) so that callers can react to EINTR,
// EAGAIN or EMFILE as they would with the system's own call.

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace zq::sys {

// Which form of the layer this build uses, for messages and for tests that
// check a form-specific behaviour.
const char* form();

// The program's own file, canonical. Linux reads /proc/self/exe, macOS asks
// the loader; the plain form resolves argv[0] (as remember_program() was
// given it) against the starting folder or PATH. Nothing when it cannot be
// found.
std::optional<std::filesystem::path> executable_path();
// Records argv[0] and the folder the program started in, for the plain form
// of executable_path(); programs call it first thing in main().
void remember_program(const char* argv0);

// A file's modification time with its nanoseconds.
timespec modified(const struct stat& st);

// The kinds of files the programs keep for the user: settings, data the
// user makes (saves), and caches that can be made again.
enum class UserDir { config, data, cache };
// The folder this system's conventions give the programs' own files of a
// kind. macOS: ~/Library/Application Support/zq-port for settings and data
// alike, ~/Library/Caches/zq for caches. Other systems, after the XDG base
// directories: $XDG_CONFIG_HOME/zq, $XDG_DATA_HOME/zq, $XDG_CACHE_HOME/zq,
// each variable when it is an absolute path, else ~/.config/zq,
// ~/.local/share/zq, ~/.cache/zq. None without the variable or HOME.
std::optional<std::filesystem::path> user_dir(UserDir kind);
// Where earlier versions kept the same files on this system, when that is
// elsewhere: the macOS folders under ~/Library, which they used on Linux
// too. None on macOS.
std::optional<std::filesystem::path> former_user_dir(UserDir kind);

// A socket, an accepted connection and a pipe whose descriptors are not
// inherited by programs this process starts, and (on macOS, where sends have
// no per-call flag) whose sends never raise SIGPIPE.
int socket(int domain, int type, int protocol);
int socketpair(int domain, int type, int protocol, int fds[2]);
int accept(int listener);
int pipe(int fds[2]);

// send() and sendmsg() that report a closed peer as EPIPE instead of raising
// SIGPIPE.
ssize_t send(int fd, const void* data, std::size_t size, int flags);
ssize_t sendmsg(int fd, const msghdr* msg, int flags);
// A flag for send() and sendmsg(): more bytes follow at once, so the kernel
// may hold back a short piece to leave in one packet with them (Linux's
// MSG_MORE). 0 where the system has no such flag; the piece then leaves at
// once.
extern const int more_follows;

// Sends up to count bytes of file from offset to the socket; returns the
// bytes sent (0 at the file's end), or -1 with errno. Like send(), it may
// send less than asked. The kernel copies directly where it can (Linux's
// and macOS's sendfile); the plain form reads and sends.
ssize_t sendfile(int socket, int file, std::uint64_t offset, std::size_t count);

// Opens path for reading, non-blocking (a FIFO in a file's place does not
// wait for a writer) and not inherited by programs this process starts, when
// the kernel reaches it in one walk without meeting a symbolic link (Linux's
// openat2 with RESOLVE_NO_SYMLINKS, macOS's O_NOFOLLOW_ANY). The descriptor,
// or -1 with errno: ENOENT or ENOTDIR when there is no such path, EMFILE or
// ENFILE when out of descriptors, ELOOP when a link lies on the way, ENOSYS
// where the system has no such walk (the caller then takes the long way).
int open_without_links(const std::string& path);

// Makes what was written to an open file durable, through the drive's own
// cache: macOS's F_FULLFSYNC (its fsync stops at the drive), fsync elsewhere
// and where the file system refuses F_FULLFSYNC. 0, or -1 with errno.
int sync_file(int fd);
// Makes the entries of a folder durable (a rename into it, a file created or
// removed there): fsync of the folder. 0, or -1 with errno.
int sync_folder(const std::filesystem::path& folder);

// The processors this process may run on, at least 1. Linux counts the
// calling thread's affinity mask, so a run under taskset or in a cpuset gets
// the processors it was given, not the machine's; macOS and the plain form
// count the processors online.
unsigned usable_processors();

// The system's wording for an errno value.
std::string error_text(int errnum);

// Zeroed memory for a large block that is read at scattered offsets (a
// compression model). Linux maps it on its own, aligned to huge pages and
// asks for them (a hint: without them the pages are small), which spares
// most TLB misses; the other forms take it from calloc. data is null when
// no memory could be had.
struct ZeroedBlock {
    std::uint8_t* data = nullptr;
    void* map = nullptr;     // the mapping, null when from calloc
    std::size_t mapped = 0;  // and its length
};
ZeroedBlock zeroed_block(std::size_t bytes);
void release(const ZeroedBlock& block);

// The program that opens a web address in the user's browser.
const char* url_opener();

// Raises this process's open-descriptor limit to the most it may have (the
// hard limit, or OPEN_MAX where the hard limit is "unlimited" but the
// kernel still has a ceiling, as on macOS). Returns the limit in force.
std::uint64_t raise_descriptor_limit();

// Has every large block the program allocates (from 256 KiB: an upload's
// body) mapped on its own and given back to the system when freed, so that
// the process's resident memory follows the bytes it holds. glibc otherwise
// raises that threshold each time such a block is freed and serves the next
// ones from its heaps, where freed pages stay resident and a new upload's
// reserved room arrives already resident. Linux (glibc): mallopt; macOS and
// the plain form: nothing (macOS maps large blocks on their own already).
void map_large_allocations();

// Reads from offset of file into the pieces in order, as one read; returns
// the bytes read (short at the file's end) or -1 with errno. Linux and macOS
// scatter in one call (preadv); the plain form reads once into a buffer of
// its own and copies the pieces out.
ssize_t read_scattered(int file, const iovec* pieces, int count, std::uint64_t offset);

// Whether an item of a folder listing is a folder, when the listing itself
// says so (Linux and macOS give each item's type); none when only a status
// call can tell: a link, which is followed, a file system that leaves the
// type out, or a system without types in its listings.
std::optional<bool> listed_is_dir(const dirent& item);

}  // namespace zq::sys
