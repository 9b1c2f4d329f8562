#pragma once
// Starts the real zq-serve for black-box tests: on a loopback port the system picks,
// with a temporary HOME, a clean ZQ_ environment, none of the machine's font
// folders and --no-open, its standard error captured.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tmpdir.hpp"

namespace zq::test {

// Environment changes for the child: a value sets the variable, none unsets it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ServeRun {
    int status = -1;  // exit status, -1 when killed or not started
    std::string out, err;
};

// Runs zq-serve to its end (for start-up failures, --help and the like);
// killed after timeout_ms. HOME is home unless env sets it. The current
// folder is cwd when given, else the test's own.
ServeRun run_serve(const std::vector<std::string>& args, const std::filesystem::path& home,
                   const EnvChanges& env = {}, int timeout_ms = 10000, const std::filesystem::path& cwd = {});

class Server {
public:
    // Starts zq-serve with args plus, unless args give --listen, "--listen
    // 127.0.0.1:0", and unless may_open "--no-open"; waits until it listens
    // and takes the port it bound from its output. ok() tells whether it did.
    // launcher: a program and its arguments (found on PATH) that start the
    // server with its own command line after them, such as strace.
    Server(const std::vector<std::string>& args, const std::filesystem::path& home, const EnvChanges& env = {},
           bool may_open = false, const std::filesystem::path& cwd = {},
           const std::vector<std::string>& launcher = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool ok() const { return pid_ > 0; }
    int port() const { return port_; }
    // The server's process.
    pid_t pid() const { return pid_; }
    // Standard error so far.
    std::string log() const;
    // Ends the server at once with SIGKILL, as a crash or a power cut would,
    // and waits for it.
    void kill_hard();

private:
    TempDir logs_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The path of a built program.
std::filesystem::path program(const std::string& name);

// The lines of a program's log that begin with one of prefixes, in order,
// each with its line break: what a test compares against the expected log.
std::string lines_starting(std::string_view log, std::initializer_list<std::string_view> prefixes);

}  // namespace zq::test
