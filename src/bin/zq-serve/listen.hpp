#pragma once
// The listening address: parsing the --listen value, its text forms, and
// binding the socket.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "zq/error.hpp"

namespace zq::serve {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    bool v6() const { return storage.ss_family == AF_INET6; }
    unsigned port() const;
    // "127.0.0.1:8640" or "[::1]:8640".
    std::string text() const;
    // The address alone, IPv6 in square brackets.
    std::string host_text() const;
    // 127.0.0.0/8 or ::1.
    bool loopback() const;
    // 0.0.0.0 or ::.
    bool unspecified() const;
};

// An IPv4 address and port ("127.0.0.1:8640") or an IPv6 address in square
// brackets and port ("[::1]:8640"); host names are refused.
std::optional<Address> parse_address(std::string_view text);

// A listening TCP socket bound to address; answers the descriptor.
Result<int> bind_listener(const Address& address);
// The address a bound socket actually listens on (the port the system chose
// for port 0).
std::optional<Address> local_address(int fd);

}  // namespace zq::serve
