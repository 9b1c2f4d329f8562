#pragma once
// The route table: which decoded URL path of a GET or HEAD leads to which
// answer.

#include <optional>
#include <string_view>

#include "zq/error.hpp"

namespace zq::serve {

struct Conf;
class Conn;

// Answers one read request; path is the percent-decoded target without its
// query or fragment, range the Range header's value.
Result<void> route(Conn& conn, const Conf& conf, std::string_view path, std::optional<std::string_view> range,
                   bool head);

}  // namespace zq::serve
