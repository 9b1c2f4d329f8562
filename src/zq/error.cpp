#include "zq/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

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
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return Error{kind, fmt::format("{} (os error {})", text, errnum)};
}

Error last_os_error() { return os_error(errno); }

}  // namespace zq
