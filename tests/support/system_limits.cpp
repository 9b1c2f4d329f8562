#include "support/system_limits.hpp"

#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>

extern char** environ;

namespace zq::test {

std::optional<std::string> spawn_hides_exec_failure() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        char name[] = "/nonexistent/zq-spawn-probe";
        char* argv[] = {name, nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, name, nullptr, nullptr, argv, environ);
        if (rc != 0) return std::nullopt;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return "posix_spawn here starts a child even for a program that does not exist (it exited with " +
               std::string(WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "a signal") +
               "), as under user-mode emulation: a failed start cannot be seen as an error";
    }();
    return reason;
}

bool has_openat2() {
#if defined(__linux__) && defined(SYS_openat2)
    // A null how with size 0 is refused by a kernel that has the call
    // (EINVAL), unknown to one that lacks it (ENOSYS) and refused by a
    // sandbox that forbids it (EPERM), which the platform layer takes for a
    // missing call too.
    const long rc = ::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0);
    if (rc >= 0) ::close(static_cast<int>(rc));
    return !(rc < 0 && (errno == ENOSYS || errno == EPERM));
#else
    return false;
#endif
}

}  // namespace zq::test
