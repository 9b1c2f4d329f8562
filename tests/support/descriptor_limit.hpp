#pragma once
// Lets a test process hold as many sockets as the system allows, and puts
// the old limit back at the end. Header-only, for the load tests.

#include <sys/resource.h>

#include <cstddef>

#include "zq/sys/sys.hpp"

namespace zq::test {

class DescriptorLimit {
public:
    DescriptorLimit() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // The hard limit, clamped where "unlimited" still has a ceiling
        // (macOS refuses a soft limit above OPEN_MAX).
        zq::sys::raise_descriptor_limit();
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    // Connections a test may open, leaving room for everything else.
    std::size_t room(std::size_t want) const {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        return r.rlim_cur > want + 200 ? want : (r.rlim_cur > 400 ? r.rlim_cur - 200 : 0);
    }

private:
    rlimit saved_{};
};

}  // namespace zq::test
