/*
 * Runs zq-serve as a child process with posix_spawn. The environment is the test's own minus ZQ_,
 * HOME and XDG_ variables, standard input comes from /dev/null, and standard output and error go
 * to files in a temporary folder. run_serve waits for the child to end and returns its status and
 * output. Server waits until standard error names the bound port, then keeps the pid. When
 * destroyed it sends SIGTERM and falls back to SIGKILL. Every wait goes through wait_for, which
 * polls waitpid every 5 ms.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <cstring>
#include <thread>

extern char** environ;

namespace zq::test {
namespace {

using Clock = std::chrono::steady_clock;

// The changes are applied in order after the defaults, so they can replace HOME or
// ZQ_SYSTEM_FONT_DIRS. Removing every "NAME=" entry first means a later change of the same name
// wins, and nullopt leaves the name unset.
std::vector<std::string> child_env(const std::filesystem::path& home, const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v = *e;
        // The tests decide every setting the server reads.
        if (v.starts_with("ZQ_") || v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
        env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    // No font folder of this machine: a test passes the fonts it serves.
    env.push_back("ZQ_SYSTEM_FONT_DIRS=");
    for (const auto& [name, value] : changes) {
        std::erase_if(env, [&](const std::string& s) { return s.starts_with(name + "="); });
        if (value) env.push_back(name + "=" + *value);
    }
    return env;
}

// With a launcher, argv is the launcher's words, then the server's path, then args, and
// posix_spawnp looks up launcher[0] on PATH. Without one, the server's path is run directly. The
// output files are created or truncated; the result is -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& out, const std::filesystem::path& err, const std::filesystem::path& cwd,
            const std::vector<std::string>& launcher = {}) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string prog = program("zq-serve").string();
    std::vector<char*> argv;
    for (const auto& a : launcher) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(prog.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = launcher.empty() ? ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data())
                              : ::posix_spawnp(&pid, launcher[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The exit status once the child has ended, -1 when it was killed; none while
// it still runs after timeout_ms.
std::optional<int> wait_for(pid_t pid, int timeout_ms) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        // WNOHANG makes each check return at once; with timeout_ms 0 the child is checked once. A
        // child ended by a signal gives -1 because WIFEXITED is false.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// ZQ_BIN_DIR is a macro supplied at build time, so every program path is fixed when the tests are
// compiled.
std::filesystem::path program(const std::string& name) { return std::filesystem::path(ZQ_BIN_DIR) / name; }

ServeRun run_serve(const std::vector<std::string>& args, const std::filesystem::path& home, const EnvChanges& env,
                   int timeout_ms, const std::filesystem::path& cwd) {
    TempDir logs;
    ServeRun run;
    pid_t pid = spawn(args, child_env(home, env), logs / "out", logs / "err", cwd);
    // A failed spawn returns status -1 with empty out and err.
    if (pid <= 0) return run;
    auto status = wait_for(pid, timeout_ms);
    // A child still running after timeout_ms is killed and reaped, and its status is reported as
    // -1.
    if (!status) {
        ::kill(pid, SIGKILL);
        wait_for(pid, 10000);
    }
    run.status = status.value_or(-1);
    run.out = read_file(logs / "out");
    run.err = read_file(logs / "err");
    return run;
}

Server::Server(const std::vector<std::string>& args, const std::filesystem::path& home, const EnvChanges& env,
               bool may_open, const std::filesystem::path& cwd, const std::vector<std::string>& launcher) {
    // The system picks a free port when the server binds, and the server
    // names it in its "open http://HOST:PORT/" line: no other process can
    // take the port between a probe and the bind.
    std::vector<std::string> all = args;
    // Only an argument exactly equal to "--listen" counts as given; otherwise port 0 lets the
    // system choose.
    if (std::find(all.begin(), all.end(), "--listen") == all.end())
        all.insert(all.end(), {"--listen", "127.0.0.1:0"});
    if (!may_open) all.push_back("--no-open");
    pid_t pid = spawn(all, child_env(home, env), logs_ / "out", logs_ / "err", cwd, launcher);
    if (pid <= 0) return;
    constexpr std::string_view ready = "zq-serve: open http://";
    auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string err = read_file(logs_ / "err");
        if (auto at = err.find(ready); at != std::string::npos) {
            std::size_t end = err.find('\n', at);
            if (end != std::string::npos) {
                std::string_view line = std::string_view(err).substr(at, end - at);
                port_ = std::atoi(std::string(line.substr(line.rfind(':') + 1)).c_str());
                pid_ = pid;
                return;
            }
        }
        // A child that already ended is reaped here; pid_ stays -1, so ok() is false.
        if (wait_for(pid, 0)) return;  // ended without listening
        // After 10 seconds without the line, the child is killed and reaped, and the Server stays
        // not ok.
        if (Clock::now() >= until) {
            ::kill(pid, SIGKILL);
            wait_for(pid, 10000);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Server::~Server() {
    // SIGTERM gives the server up to 5 seconds to end on its own before SIGKILL.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!wait_for(pid_, 5000)) {
            ::kill(pid_, SIGKILL);
            wait_for(pid_, 5000);
        }
    }
}

std::string Server::log() const { return read_file(logs_ / "err"); }

void Server::kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_for(pid_, 10000);
    // Clearing pid_ keeps the destructor from signalling a process that is gone and makes ok()
    // false.
    pid_ = -1;
}

// Example: log "a\nb x\nc" with prefixes {"b", "c"} gives "b x\nc\n"; a last line without a line
// break still gets one, and a line that matches several prefixes is added once.
std::string lines_starting(std::string_view log, std::initializer_list<std::string_view> prefixes) {
    std::string out;
    std::size_t pos = 0;
    while (pos < log.size()) {
        std::size_t end = log.find('\n', pos);
        if (end == std::string_view::npos) end = log.size();
        std::string_view line = log.substr(pos, end - pos);
        for (std::string_view p : prefixes)
            if (line.starts_with(p)) {
                out.append(line);
                out += '\n';
                break;
            }
        pos = end + 1;
    }
    return out;
}

}  // namespace zq::test
