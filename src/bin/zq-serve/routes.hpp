#pragma once
// The route table: which decoded URL path of a GET or HEAD leads to which
// answer.

#include <optional>
#include <string_view>

#include "respond.hpp"
#include "zq/error.hpp"

namespace zq::serve {

struct Conf;
class Conn;

// Answers one read request; path is the percent-decoded target without its
// query or fragment; ask what the request asks of the answer.
Result<void> route(Conn& conn, const Conf& conf, std::string_view path, const Ask& ask);

}  // namespace zq::serve
