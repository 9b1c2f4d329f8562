/*
 * Turns an errno value into an Error whose kind groups the usual codes and whose text carries the
 * system's message and the number.
 */
#include "zq/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "zq/sys/sys.hpp"

namespace zq {

Error os_error(int errnum) {
    ErrorKind kind = ErrorKind::other;
    switch (errnum) {
        case ENOENT: case ENOTDIR: kind = ErrorKind::not_found; break;
        case EACCES: case EPERM: kind = ErrorKind::permission_denied; break;
        case EEXIST: kind = ErrorKind::already_exists; break;
        case EINVAL: kind = ErrorKind::invalid_input; break;
        default: break;
    }
    return Error{kind, fmt::format("{} (os error {})", sys::error_text(errnum), errnum)};
}

// Reads errno when called, so it must come before any other call that could change errno.
Error last_os_error() { return os_error(errno); }

}  // namespace zq
