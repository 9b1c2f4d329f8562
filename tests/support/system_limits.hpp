#pragma once
// What the system the tests run on can do, found by trying it: a test whose
// check needs a facility that is missing here skips with the reason these
// give, instead of failing on the missing facility. User-mode emulation
// (qemu-user, which runs the arm64 build's tests) lacks some of them.

#include <optional>
#include <string>

namespace zq::test {

// Why posix_spawn does not report a program that cannot be started as a
// failure of the call, or nothing when it does. qemu-user runs posix_spawn
// as a plain fork: the failed exec then shows only as the child's exit
// status 127.
std::optional<std::string> spawn_hides_exec_failure();

// Whether the kernel (or what emulates it) offers openat2 to this process.
bool has_openat2();

}  // namespace zq::test
