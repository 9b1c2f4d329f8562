/*
 * Reports another process's thread count, open-descriptor count and peak resident memory in kB.
 * Linux reads them from /proc/<pid>, macOS uses libproc calls, and other systems return nothing. A
 * process that cannot be read also gives nothing.
 */
#include "support/process_use.hpp"

#if defined(__linux__)
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <string>
#elif defined(__APPLE__)
#include <libproc.h>
#include <sys/resource.h>

#include <vector>
#endif

namespace zq::test {

#if defined(__linux__)

namespace {

// A line of /proc/<pid>/status as a number ("Threads", "VmHWM" in kB).
long status_value(pid_t pid, const std::string& key) {
    // A file that cannot be read, or a missing key, leads to the -1 return.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

}  // namespace

std::optional<ProcessUse> process_use(pid_t pid) {
    ProcessUse u;
    u.threads = status_value(pid, "Threads");
    u.peak_resident_kb = status_value(pid, "VmHWM");
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    // Failure is judged only by the fd folder and the thread count; a missing VmHWM line still
    // returns, with -1 as the peak.
    if (!d || u.threads < 0) {
        if (d) ::closedir(d);
        return std::nullopt;
    }
    // "." and ".." are skipped. Asked about the calling process itself, the count includes the
    // descriptor opendir holds.
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++u.descriptors;
    ::closedir(d);
    return u;
}

#elif defined(__APPLE__)

std::optional<ProcessUse> process_use(pid_t pid) {
    ProcessUse u;
    proc_taskinfo task{};
    if (::proc_pidinfo(pid, PROC_PIDTASKINFO, 0, &task, sizeof task) != static_cast<int>(sizeof task))
        return std::nullopt;
    u.threads = task.pti_threadnum;
    // Asked without a buffer, the call gives room for the descriptor table;
    // filled, it gives the bytes of the open descriptors.
    int room = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
    if (room <= 0) return std::nullopt;
    // One entry more than the reported room leaves space for a descriptor opened between the two
    // calls.
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(room) / sizeof(proc_fdinfo) + 1);
    int bytes = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (bytes < 0) return std::nullopt;
    // The count comes from the bytes actually filled, not from the buffer size.
    u.descriptors = bytes / static_cast<int>(sizeof(proc_fdinfo));
    rusage_info_v4 usage{};
    // If the usage call fails, the peak stays 0; the footprint is in bytes and is divided down to
    // kB.
    if (::proc_pid_rusage(pid, RUSAGE_INFO_V4, reinterpret_cast<rusage_info_t*>(&usage)) == 0)
        u.peak_resident_kb = static_cast<long>(usage.ri_lifetime_max_phys_footprint / 1024);
    return u;
}

#else

std::optional<ProcessUse> process_use(pid_t) { return std::nullopt; }

#endif

}  // namespace zq::test
