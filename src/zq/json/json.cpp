#include "zq/json/json.hpp"

#include <string>

namespace zq::json {
namespace {

using Json = nlohmann::json;

// The reader's own tree builder with exceptions turned off; a parse error
// is kept as its message instead of being thrown.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit Builder(Json& out) : json_sax_dom_parser(out, false) {}

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        message = e.what();
        return false;
    }

    std::string message;
};

}  // namespace

Result<nlohmann::json> parse(std::span<const std::uint8_t> bytes) {
    Json out;
    Builder builder(out);
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &builder) || !builder.message.empty())
        return fail(ErrorKind::invalid_data, builder.message.empty() ? "not JSON" : builder.message);
    return out;
}

}  // namespace zq::json
