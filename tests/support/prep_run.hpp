#pragma once
// Runs the real zq-prep for black-box tests: a clean ZQ_ environment, HOME
// as given, standard output and standard error captured, bounded in time.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zq::test {

struct PrepRun {
    int status = -1;  // exit status; -1 when killed
    std::string out, err;
};

struct PrepOptions {
    // Environment changes: a value sets the variable, none unsets it. HOME
    // and ZQ_ variables are cleared first.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> cwd;
    int timeout_ms = 60000;
};

PrepRun run_prep(const std::vector<std::string>& args, const PrepOptions& options = {});

// Starts zq-prep without waiting; its output goes to the files named.
pid_t start_prep(const std::vector<std::string>& args, const PrepOptions& options, const std::filesystem::path& out,
                 const std::filesystem::path& err);

// A stand-in for ffmpeg: a shell script at path that prints version for
// "-version" and otherwise runs decode (shell text; "$@" holds the arguments).
void write_fake_ffmpeg(const std::filesystem::path& path, const std::string& version, const std::string& decode);

}  // namespace zq::test
