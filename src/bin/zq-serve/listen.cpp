/*
 * Parses and prints the listening address and opens the listening socket. An Address holds an IPv4
 * or IPv6 socket address in one sockaddr_storage with its length, and its family field decides
 * which view, as_v4 or as_v6, the accessors read. parse_address sets the family, port and length
 * together. bind_listener turns such an address into a listening descriptor, and local_address
 * reads back what the system bound.
 */
#include "listen.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "request.hpp"
#include "zq/sys/sys.hpp"

namespace zq::serve {
namespace {

// Both views cast the same storage; which one holds meaningful fields depends only on ss_family.
const sockaddr_in& as_v4(const Address& a) { return reinterpret_cast<const sockaddr_in&>(a.storage); }
const sockaddr_in6& as_v6(const Address& a) { return reinterpret_cast<const sockaddr_in6&>(a.storage); }

// A pending-connection queue long enough for a browser opening many
// connections at once while every connection thread is busy.
constexpr int listen_backlog = 1024;

}  // namespace

// Either family keeps its port in network byte order, and ntohs turns it back into the number.
unsigned Address::port() const { return ntohs(v6() ? as_v6(*this).sin6_port : as_v4(*this).sin_port); }

std::string Address::host_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (v6()) {
        ::inet_ntop(AF_INET6, &as_v6(*this).sin6_addr, buf, sizeof buf);
        // The brackets keep an IPv6 address's own colons apart from the port separator that text()
        // adds, as in [::1]:8640.
        return fmt::format("[{}]", buf);
    }
    ::inet_ntop(AF_INET, &as_v4(*this).sin_addr, buf, sizeof buf);
    return buf;
}

std::string Address::text() const { return fmt::format("{}:{}", host_text(), port()); }

bool Address::loopback() const {
    if (v6()) return IN6_IS_ADDR_LOOPBACK(&as_v6(*this).sin6_addr);
    return (ntohl(as_v4(*this).sin_addr.s_addr) >> 24) == 127;
}

bool Address::unspecified() const {
    if (v6()) return IN6_IS_ADDR_UNSPECIFIED(&as_v6(*this).sin6_addr);
    return as_v4(*this).sin_addr.s_addr == htonl(INADDR_ANY);
}

std::optional<Address> parse_address(std::string_view text) {
    // The last colon separates the port, so a bracketed IPv6 host keeps its own colons:
    // "[::1]:8640" splits just before 8640.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    auto port = parse_decimal(text.substr(colon + 1));
    if (!port || *port > 65535) return std::nullopt;
    Address a;
    // Only a bracketed host is tried as IPv6; a bare "::1:8640" splits into host "::1" and port
    // 8640, then fails as IPv4, as any host name does.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto& s = reinterpret_cast<sockaddr_in6&>(a.storage);
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &s.sin6_addr) != 1) return std::nullopt;
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(static_cast<std::uint16_t>(*port));
        a.length = sizeof s;
        return a;
    }
    auto& s = reinterpret_cast<sockaddr_in&>(a.storage);
    if (::inet_pton(AF_INET, host.c_str(), &s.sin_addr) != 1) return std::nullopt;
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<std::uint16_t>(*port));
    a.length = sizeof s;
    return a;
}

Result<int> bind_listener(const Address& address) {
    int fd = sys::socket(address.storage.ss_family, SOCK_STREAM, 0);
    if (fd < 0) return fail(last_os_error());
    // A restarted server may bind again while the last run's connections
    // linger in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
        ::listen(fd, listen_backlog) != 0) {
        // The error is taken before close, which may change errno, and the descriptor is closed so
        // a failed bind leaves none open.
        Error e = last_os_error();
        ::close(fd);
        return fail(std::move(e));
    }
    return fd;
}

std::optional<Address> local_address(int fd) {
    Address a;
    // getsockname takes the buffer's size in and answers the address's real length through the
    // same field.
    a.length = sizeof a.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return std::nullopt;
    return a;
}

}  // namespace zq::serve
