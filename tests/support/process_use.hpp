#pragma once
// What another process holds: its threads, its open descriptors and the
// most memory it has had resident. Linux tells through /proc, macOS through
// libproc; elsewhere nothing is known and the callers leave those checks
// out.

#include <sys/types.h>

#include <optional>

namespace zq::test {

struct ProcessUse {
    long threads = 0;
    long descriptors = 0;
    long peak_resident_kb = 0;
};

std::optional<ProcessUse> process_use(pid_t pid);

}  // namespace zq::test
