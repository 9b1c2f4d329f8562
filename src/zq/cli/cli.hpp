#pragma once
// What both programs' command lines share: the requests answered before any
// work (--help, --licenses, --version) and the way a program gives up on a
// command line or a start-up it cannot carry out.

#include <string_view>

namespace zq::cli {

// What the command line asks for before any work: --help (or -h),
// --licenses and --version end the program at once, later arguments not
// looked at.
enum class Early { none, help, licenses, version };

// The early request arg names; none for every other argument.
Early early_request(std::string_view arg);

// Answers an early request on standard output, so that it pages and pipes
// like any other output: help as given (the usage and its notes), the
// licences' notices, or "{program} {version}". Returns the exit status, 0.
int answer(Early early, std::string_view program, std::string_view help);

// Ends the program with exit status 2 after "{program}: {message}" on
// standard error, which follows whatever standard output already holds.
[[noreturn]] void die(std::string_view program, std::string_view message);

}  // namespace zq::cli
