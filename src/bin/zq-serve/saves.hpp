#pragma once
// Every request under "/saves/": reading the index and the slot files,
// uploads and deletions with their body rules and origin check, and the
// answers the saves store's outcomes become.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "respond.hpp"
#include "zq/error.hpp"
#include "zq/save/store.hpp"

namespace zq::serve {

struct Conf;
struct Request;
class Conn;

// Uploads are save files or the slot list; nothing larger is read.
inline constexpr std::uint64_t max_upload = save::max_save_size;
// The methods a saves target allows.
inline constexpr std::string_view saves_methods = "GET, HEAD, PUT, DELETE";

// Whether a request target (raw, before decoding) is a saves request, to
// which uploads and deletions are allowed.
bool is_saves_target(std::string_view target);
// The body bytes that must be read before a saves request is answered: the
// declared length of an upload the body rules accept, else 0.
std::uint64_t saves_body_length(const Request& req);
// Answers a PUT or DELETE of a saves target (body: the upload, read whole),
// including their body rules and the origin check; other methods are not
// its requests.
Handled<Next> saves_upload(Conn& conn, const Conf& conf, const Request& req, std::span<const std::uint8_t> body);

// Answers a GET or HEAD whose decoded path begins with "/saves/" (the route
// table's saves route); other paths are not its requests.
Handled<void> saves_read(Conn& conn, const Conf& conf, std::string_view path, const Ask& ask);

// "{size}\t{name}\n" per slot file, sorted by name. Reads the host folder
// directly; a folder that cannot be listed fails ("{folder}: {reason}").
Result<std::string> saves_index(const std::filesystem::path& folder);

// Stores or deletes the slot file a PUT or DELETE names (target: raw). The
// error's kind gives the answer: not_found 404 (no such slot file, no saves
// folder), invalid_data 422, limit_reached 507, anything else (a write or
// deletion the host refused) 500; its text is the answer's body.
Result<void> saves_write(const Conf& conf, std::string_view target, std::string_view method,
                         std::span<const std::uint8_t> body);
// The status text of a saves_write outcome.
std::string_view saves_status(const Result<void>& outcome);

}  // namespace zq::serve
