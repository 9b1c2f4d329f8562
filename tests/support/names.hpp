#pragma once
// What the file system under a folder allows in names. Some cases need
// names that not every file system takes apart or at all: macOS's APFS by
// default treats "a" and "A" as one name and refuses names that are not
// UTF-8. Tests probe the folder they use and leave such cases out where the
// answer is no.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zq::test {

// Whether "x" and "X" are two names in dir.
inline bool distinguishes_case(const std::filesystem::path& dir) {
    const auto lower = dir / ".zq-case-probe", upper = dir / ".ZQ-CASE-PROBE";
    int fd = ::open(lower.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    const bool two = ::access(upper.c_str(), F_OK) != 0;
    ::unlink(lower.c_str());
    return two;
}

// Whether dir takes a name that is not UTF-8.
inline bool takes_non_utf8_names(const std::filesystem::path& dir) {
    const auto name = dir / std::string(".zq-name-probe-\xff\xfe");
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(name.c_str());
    return true;
}

}  // namespace zq::test
