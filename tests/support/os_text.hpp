#pragma once
// What zq::os_error shows for an errno value, built from the C library's
// own wording and numbers, so that an expectation holds on any system
// (glibc and macOS word some errors differently and number them apart).

#include <cerrno>
#include <string>
#include <system_error>

namespace zq::test {

inline std::string os_wording(int errnum) { return std::system_category().message(errnum); }

inline std::string os_text(int errnum) {
    return os_wording(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace zq::test
