/*
 * Starts the built zq-prep from ZQ_BIN_DIR with posix_spawn, under a rebuilt environment. Its
 * standard input comes from /dev/null and its output goes to two files. run_prep polls the child
 * until it ends or the timeout passes, then kills it. Both output files are read back from a
 * temporary folder that is removed when run_prep returns. write_fake_ffmpeg writes an executable
 * shell script.
 */
#include "support/prep_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/tmpdir.hpp"

extern char** environ;

namespace zq::test {

pid_t start_prep(const std::vector<std::string>& args, const PrepOptions& o, const std::filesystem::path& out,
                 const std::filesystem::path& err) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v = *e;
        // Inherited variables starting with ZQ_, HOME= or XDG_ are all dropped, so the child sees
        // none of the caller's settings of these.
        if (v.starts_with("ZQ_") || v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
        env.emplace_back(v);
    }
    // Without o.home the child gets no HOME at all.
    if (o.home) env.push_back("HOME=" + o.home->string());
    for (const auto& [name, value] : o.env) {
        // Each change first removes any entry of that name, so later changes win over earlier ones
        // and over o.home. A change with no value only removes.
        std::erase_if(env, [&](const std::string& s) { return s.starts_with(name + "="); });
        if (value) env.push_back(name + "=" + *value);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in order, so the chdir happens before the opens below; relative out or err
    // paths would resolve in the new folder.
    if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string prog = (std::filesystem::path(ZQ_BIN_DIR) / "zq-prep").string();
    // posix_spawn takes char* arrays; the strings behind these pointers live until the call
    // returns.
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // A nonzero rc gives -1. Where spawn hides exec failures, a missing program shows only as the
    // child's exit status 127.
    return rc == 0 ? pid : -1;
}

PrepRun run_prep(const std::vector<std::string>& args, const PrepOptions& o) {
    TempDir logs;
    PrepRun r;
    pid_t pid = start_prep(args, o, logs / "out", logs / "err");
    // If the spawn fails, the result keeps status -1 and empty output.
    if (pid < 0) return r;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms);
    int status = 0;
    for (;;) {
        // Non-blocking wait, checked every 5 ms until the child has ended.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Any death by signal gives -1, not only a kill at timeout.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(logs / "out");
    r.err = read_file(logs / "err");
    return r;
}

void write_fake_ffmpeg(const std::filesystem::path& path, const std::string& version, const std::string& decode) {
    // With "-version" as the first argument, the script runs the version text and exits 0;
    // otherwise it runs the decode text. chmod makes it executable.
    write_file(path, "#!/bin/sh\nif [ \"$1\" = -version ]; then\n" + version + "\nexit 0\nfi\n" + decode + "\n");
    ::chmod(path.c_str(), 0755);
}

}  // namespace zq::test
