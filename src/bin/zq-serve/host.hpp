#pragma once
// Which host names this server answers to. A web page can make a name of its
// own site resolve to this machine (DNS rebinding) and would then be of the
// same origin as the server's pages; answering only to names that cannot be
// rebound, and to those the player allows, keeps other sites out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::serve {

// Whether a request whose last Host header is host (port ignored) is
// answered: an IPv4 address in dotted form, an IPv6 address in square
// brackets, "localhost", a name ending in ".localhost", or a name of allowed
// (letter case ignored). A request without Host is answered.
bool host_allowed(const std::optional<std::string>& host, const std::vector<std::string>& allowed);

}  // namespace zq::serve
