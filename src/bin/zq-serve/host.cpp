/*
 * Decides whether a Host header value names this server. The port is split off and must be digits,
 * IP literals and localhost names pass, and any other name must equal an entry of the allowed list
 * with letter case ignored and one trailing dot dropped on either side.
 */
#include "host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

// True for the empty string, so "name:" passes as a name with an empty port.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The name without its port; none when the value is malformed (a port that
// is no number, an IPv6 address without brackets).
std::optional<std::string_view> without_port(std::string_view host) {
    // Bracketed form: "[::1]:8080" gives "[::1]"; anything after ']' other than a colon followed
    // by digits is refused.
    if (host.starts_with('[')) {
        std::size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (!rest.starts_with(':') || !all_digits(rest.substr(1)))) return std::nullopt;
        return host.substr(0, close + 1);
    }
    std::size_t colon = host.find(':');
    if (colon == std::string_view::npos) return host;
    // A second colon means an IPv6 address without brackets, which is refused.
    if (host.find(':', colon + 1) != std::string_view::npos || !all_digits(host.substr(colon + 1)))
        return std::nullopt;
    return host.substr(0, colon);
}

bool ip_literal(std::string_view name) {
    std::string text;
    int family = AF_INET;
    // Brackets select IPv6 parsing of what is inside them; any other text must be dotted IPv4, and
    // in6_addr is large enough for either result.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        text = name.substr(1, name.size() - 2);
        family = AF_INET6;
    } else {
        text = name;
    }
    in6_addr out{};
    return ::inet_pton(family, text.c_str(), &out) == 1;
}

}  // namespace

bool host_allowed(const std::optional<std::string>& host, const std::vector<std::string>& allowed) {
    if (!host) return true;
    auto name = without_port(*host);
    // An empty name, as in ":80" or an empty header, is refused.
    if (!name || name->empty()) return false;
    if (ip_literal(*name)) return true;
    // "name." and "name" are the same name to a resolver.
    std::string_view n = *name;
    // The size check leaves a lone "." as it is.
    if (n.size() > 1 && n.ends_with('.')) n.remove_suffix(1);
    std::string lower = ascii_lower(n);
    if (lower == "localhost" || lower.ends_with(".localhost")) return true;
    for (const auto& a : allowed) {
        std::string_view want = a;
        if (want.size() > 1 && want.ends_with('.')) want.remove_suffix(1);
        if (iequals(want, n)) return true;
    }
    return false;
}

}  // namespace zq::serve
