#pragma once
// The text a system error carries in this system's messages ("{reason} (os
// error {number})"), built from the error's symbolic name: the reason in the
// wording of the C library the tests run on, and its number on this system,
// so no test depends on one C library's wording or one kernel's numbers.

// The symbolic error numbers (ENOENT, EISDIR, …) come with it.
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zq::test {

inline std::string os_reason(int errnum) { return std::system_category().message(errnum); }

inline std::string os_text(int errnum) { return fmt::format("{} (os error {})", os_reason(errnum), errnum); }

}  // namespace zq::test
