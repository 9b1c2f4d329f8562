#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/env.hpp"
#include "support/system_limits.hpp"
#include "support/tmpdir.hpp"
#include "zq/sys/sys.hpp"

using namespace zq;
using zq::test::TempDir;
using zq::test::write_file;

namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Both ends of a connected pair of sockets, closed at the end of the test.
struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(sys::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0) << std::strerror(errno); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
};

std::string receive_all(int fd, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

bool plain_form() { return std::string_view(sys::form()) == "posix"; }

}  // namespace

TEST(Sys, ExecutablePathIsTheProgramOrWhatArgv0Named) {
    // The plain form knows only what remember_program() was told; the others
    // ask the system and ignore it.
    auto shell = std::filesystem::canonical("/bin/sh");
    sys::remember_program("/bin/sh");
    auto exe = sys::executable_path();
    ASSERT_TRUE(exe);
    if (plain_form()) {
        EXPECT_EQ(*exe, shell);
        // A bare name is looked up on PATH, as the shell that started the
        // program did.
        test::ScopedEnv path("PATH", "/nonexistent:/bin");
        sys::remember_program("sh");
        EXPECT_EQ(sys::executable_path(), shell);
        sys::remember_program("zq-no-such-program");
        EXPECT_FALSE(sys::executable_path());
    } else {
        EXPECT_EQ(exe->filename(), "sys_test");
        EXPECT_EQ(*exe, std::filesystem::canonical(*exe));
    }
}

TEST(Sys, ModifiedKeepsNanoseconds) {
    TempDir dir;
    write_file(dir / "f", "x");
    const timespec times[2] = {{1000000000, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    timespec m = sys::modified(st);
    EXPECT_EQ(m.tv_sec, 1600000000);
    // Some file systems keep coarser times; none keeps none of the fraction.
    EXPECT_GT(m.tv_nsec, 0);
    EXPECT_LE(m.tv_nsec, 987654321);
}

// Where the programs keep their own files when no variable of theirs says:
// macOS's folders there, the XDG base directories everywhere else.
TEST(Sys, UserFolders) {
    using zq::sys::UserDir;
    using zq::test::ScopedEnv;
    struct Case {
        const char *home, *config, *data, *cache;
        const char *want_config, *want_data, *want_cache;
    };
#if defined(__APPLE__)
    const Case cases[] = {
        {"/h", "/xc", "/xd", "/xk", "/h/Library/Application Support/zq-port", "/h/Library/Application Support/zq-port",
         "/h/Library/Caches/zq"},
        {nullptr, "/xc", "/xd", "/xk", nullptr, nullptr, nullptr},
    };
#else
    const Case cases[] = {
        {"/h", nullptr, nullptr, nullptr, "/h/.config/zq", "/h/.local/share/zq", "/h/.cache/zq"},
        {"/h", "/xc", "/xd", "/xk", "/xc/zq", "/xd/zq", "/xk/zq"},
        // Empty or relative values are ignored.
        {"/h", "", "rel", "", "/h/.config/zq", "/h/.local/share/zq", "/h/.cache/zq"},
        {nullptr, "/xc", "/xd", "/xk", "/xc/zq", "/xd/zq", "/xk/zq"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
#endif
    auto opt = [](const char* p) { return p ? std::optional<std::filesystem::path>(p) : std::nullopt; };
    for (const auto& k : cases) {
        ScopedEnv h("HOME", k.home), c("XDG_CONFIG_HOME", k.config), d("XDG_DATA_HOME", k.data),
            x("XDG_CACHE_HOME", k.cache);
        EXPECT_EQ(zq::sys::user_dir(UserDir::config), opt(k.want_config)) << (k.home ? k.home : "-");
        EXPECT_EQ(zq::sys::user_dir(UserDir::data), opt(k.want_data)) << (k.home ? k.home : "-");
        EXPECT_EQ(zq::sys::user_dir(UserDir::cache), opt(k.want_cache)) << (k.home ? k.home : "-");
    }
}

TEST(Sys, DescriptorsAreNotInherited) {
    int s = sys::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(close_on_exec(s));
    Pair pair;
    EXPECT_TRUE(close_on_exec(pair.fd[0]));
    EXPECT_TRUE(close_on_exec(pair.fd[1]));
    int p[2];
    ASSERT_EQ(sys::pipe(p), 0);
    EXPECT_TRUE(close_on_exec(p[0]));
    EXPECT_TRUE(close_on_exec(p[1]));
    ::close(p[0]);
    ::close(p[1]);

    // An accepted connection starts blocking even when the listener does not
    // block (BSD systems would hand the listener's mode on).
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK), 0);
    int c = sys::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(c, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    pollfd ready{s, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    int conn = sys::accept(s);
    ASSERT_GE(conn, 0) << std::strerror(errno);
    EXPECT_TRUE(close_on_exec(conn));
    EXPECT_FALSE(non_blocking(conn));
    // Nothing waits on the listener now: it says so instead of blocking.
    EXPECT_EQ(sys::accept(s), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    for (int fd : {conn, c, s}) ::close(fd);
}

TEST(Sys, SendingToAClosedPeerIsAnErrorNotASignal) {
    // SIGPIPE's default ends the process, so a send that raised it would end
    // this test program.
    struct sigaction old{}, dflt{};
    dflt.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &dflt, &old), 0);
    Pair pair;
    ::close(pair.fd[1]);
    pair.fd[1] = -1;
    EXPECT_EQ(sys::send(pair.fd[0], "x", 1, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    iovec piece{const_cast<char*>("y"), 1};
    msghdr msg{};
    msg.msg_iov = &piece;
    msg.msg_iovlen = 1;
    EXPECT_EQ(sys::sendmsg(pair.fd[0], &msg, 0), -1);
    EXPECT_EQ(errno, EPIPE);
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(Sys, SendfileSendsTheRangeAndStopsAtTheEnd) {
    TempDir dir;
    std::string bytes = test::random_bytes(200000, 7);
    write_file(dir / "f", bytes);
    int file = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    struct Case { std::uint64_t offset; std::size_t count; std::size_t expect; };
    constexpr Case cases[] = {
        {0, 10, 10},
        {12345, 70000, 70000},
        {199990, 100, 10},  // the file ends first
        {200000, 100, 0},
        {5, 0, 0},
    };
    for (const Case& c : cases) {
        Pair pair;
        // The receiver reads while the sender sends: a socket pair's buffer
        // (8 KiB on macOS) holds less than the larger ranges.
        std::string got;
        std::thread receiver([&] { got = receive_all(pair.fd[1], c.expect + 1); });
        std::uint64_t sent = 0;
        for (;;) {
            ssize_t n = sys::sendfile(pair.fd[0], file, c.offset + sent, c.count - sent);
            EXPECT_GE(n, 0) << std::strerror(errno);
            if (n <= 0) break;
            sent += static_cast<std::uint64_t>(n);
            if (sent == c.count) break;
        }
        EXPECT_EQ(sent, c.expect) << c.offset;
        ::shutdown(pair.fd[0], SHUT_WR);
        receiver.join();
        EXPECT_EQ(got, bytes.substr(std::min<std::size_t>(c.offset, bytes.size()), c.expect));
    }
    ::close(file);
}

TEST(Sys, ErrorTextIsTheSystemsWording) {
    for (int e : {ENOENT, EACCES, EPIPE, ELOOP, EADDRNOTAVAIL})
        EXPECT_EQ(sys::error_text(e), std::system_category().message(e)) << e;
    EXPECT_FALSE(sys::error_text(99999).empty());
}

TEST(Sys, DescriptorLimitIsRaisedToTheMost) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    std::uint64_t now = sys::raise_descriptor_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_GE(after.rlim_cur, before.rlim_cur);
    EXPECT_EQ(now, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(after.rlim_cur, before.rlim_max);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(Sys, OpenWithoutLinks) {
    TempDir dir;
    write_file(dir / "real/f", "x");
    std::filesystem::create_directory_symlink(dir / "real", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "real/fifo").c_str(), 0600), 0);
    auto root = std::filesystem::canonical(dir.path());
    // A system without the one-walk open answers ENOSYS throughout; one with
    // it opens only what no link leads to, and a FIFO without waiting.
    struct Case { std::string path; int err; };  // err 0: opened
    const Case cases[] = {
        {(root / "real/f").string(), 0},
        {(root / "real/fifo").string(), 0},
        {(root / "real/missing").string(), ENOENT},
        {(root / "real/f/more").string(), ENOTDIR},
        {(root / "link/f").string(), ELOOP},
    };
    // The Linux form opens with openat2; a kernel without that call (Linux
    // before 5.6, or qemu-user 7.2) answers ENOSYS as the plain form does.
    const bool without_call = std::string_view(sys::form()) == "linux" && !test::has_openat2();
    for (const Case& c : cases) {
        errno = 0;
        int fd = sys::open_without_links(c.path);
        const int err = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(err, plain_form() || without_call ? ENOSYS : c.err) << c.path;
    }
}

// Syncing a written file and the folder that holds it succeeds on an
// ordinary folder; a folder that does not exist is an error.
TEST(Sys, SyncFileAndFolder) {
    TempDir dir;
    write_file(dir / "f", "bytes");
    int fd = ::open((dir / "f").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sys::sync_file(fd), 0);
    ::close(fd);
    EXPECT_EQ(sys::sync_folder(dir.path()), 0);
    EXPECT_EQ(sys::sync_folder(dir / "missing"), -1);
    EXPECT_EQ(errno, ENOENT);
}

namespace {

// The output of a shell command, or nothing when it fails.
std::optional<std::string> command_output(const std::string& command) {
    std::FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[256];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// The processors of an affinity list as taskset prints it ("0-3,6").
std::vector<int> listed_processors(std::string_view list) {
    std::vector<int> out;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string item(list.substr(0, comma));
        const std::size_t dash = item.find('-');
        const int first = std::stoi(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : std::stoi(item.substr(dash + 1));
        for (int p = first; p <= last; ++p) out.push_back(p);
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return out;
}

}  // namespace

// Narrowed with taskset, the processors a process may use are the ones it
// was given, not the machine's (the plain form only knows the processors
// online).
TEST(Sys, UsableProcessorsFollowTheAffinity) {
    const unsigned all = sys::usable_processors();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, static_cast<unsigned>(::sysconf(_SC_NPROCESSORS_ONLN)));
    if (std::system("command -v taskset > /dev/null 2>&1") != 0) GTEST_SKIP() << "taskset is not installed";
    // taskset -p sets the thread of that id: the process's first thread,
    // which runs the test.
    const std::string pid = std::to_string(::getpid());
    const auto shown = command_output("taskset -pc " + pid);
    ASSERT_TRUE(shown);
    const std::size_t colon = shown->rfind(": ");
    ASSERT_NE(colon, std::string::npos) << *shown;
    std::string before = shown->substr(colon + 2);
    while (!before.empty() && (before.back() == '\n' || before.back() == ' ')) before.pop_back();
    const std::vector<int> given = listed_processors(before);
    if (!plain_form()) {
        ASSERT_EQ(given.size(), all) << before;
    }
    struct Restore {
        std::string command;
        ~Restore() { EXPECT_TRUE(command_output(command)) << command; }
    } restore{"taskset -pc " + before + " " + pid + " > /dev/null"};

    for (const std::size_t take : {std::size_t{1}, std::size_t{2}, given.size()}) {
        if (take > given.size()) continue;
        std::string list;
        for (std::size_t i = 0; i < take; ++i) list += (i ? "," : "") + std::to_string(given[i]);
        ASSERT_TRUE(command_output("taskset -pc " + list + " " + pid + " > /dev/null")) << list;
        EXPECT_EQ(sys::usable_processors(), plain_form() ? all : take) << list;
    }
}
