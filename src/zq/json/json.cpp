#include "zq/json/json.hpp"

namespace zq::json {

Result<nlohmann::json> parse(std::span<const std::uint8_t> bytes) {
    // The reader reports a malformed text by throwing; the exception is
    // caught here and kept as its message, so none leaves this module.
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception& e) {
        return fail(ErrorKind::invalid_data, e.what());
    }
}

}  // namespace zq::json
