#pragma once
// Reading JSON without exceptions: the reader's own message, as a value.

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "zq/error.hpp"

namespace zq::json {

// The JSON value of bytes; invalid_data with the reader's message (such as
// "[json.exception.parse_error.101] parse error at line 1, column 1: …")
// when they are not one JSON text.
Result<nlohmann::json> parse(std::span<const std::uint8_t> bytes);

}  // namespace zq::json
