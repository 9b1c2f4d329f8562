/*
 * Starts the platform's URL opener on a URL with standard input on /dev/null, and reaps the child
 * on a detached thread so the server never blocks on it.
 */
#include "opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "zq/sys/sys.hpp"

extern char** environ;

namespace zq::serve {

Result<void> open_url(const std::string& url) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string prog = sys::url_opener();
    char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp answers an error number itself instead of setting errno, so rc becomes the
    // error.
    if (rc != 0) return fail(os_error(rc));
    // Collected so that no zombie remains; nobody waits for the answer.
    std::thread([pid] {
        int status = 0;
        // The wait is retried only when a signal interrupts it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace zq::serve
