/*
 * Serves every request under "/saves/". saves_body_length tells the caller how many body bytes to
 * read first. saves_upload checks the body rules and the origin, then hands PUT and DELETE to
 * saves_write. saves_status turns the error kind of saves_write into the status line. saves_read
 * answers GET and HEAD with the slot index or a slot file.
 */
#include "saves.hpp"

#include <fmt/format.h>

#include "conf.hpp"
#include "conn.hpp"
#include "guard.hpp"
#include "request.hpp"
#include "respond.hpp"
#include "zq/save/save.hpp"

namespace zq::serve {
namespace {

constexpr std::string_view prefix = "/saves/";

// An upload or deletion must come from a page of this server: when the
// browser names the page's origin, it must be this host.
bool same_origin(const Request& req) {
    // A request with no Origin passes; one with an Origin but no Host has nothing to compare
    // against and is refused.
    if (!req.origin) return true;
    if (!req.host) return false;
    std::string_view o = *req.origin;
    for (std::string_view scheme : {"http://", "https://"})
        if (o.size() == scheme.size() + req.host->size() && o.starts_with(scheme) &&
            o.substr(scheme.size()) == *req.host)
            return true;
    return false;
}

}  // namespace

bool is_saves_target(std::string_view target) { return target.starts_with(prefix); }

std::uint64_t saves_body_length(const Request& req) {
    // Chunked bodies, other methods, other targets, and missing or oversized lengths read nothing
    // here; saves_upload then answers those through reject, which lingers to drop the unread body.
    if (req.chunked || req.method != "PUT" || !is_saves_target(req.target)) return 0;
    if (!req.content_length || *req.content_length > max_upload) return 0;
    return *req.content_length;
}

Handled<Next> saves_upload(Conn& conn, const Conf& conf, const Request& req, std::span<const std::uint8_t> body) {
    if (req.method == "DELETE") {
        // A DELETE that declares a body is refused, and otherwise any bytes passed in are cleared
        // so none reach saves_write.
        if (req.has_body()) return reject(conn, "413 Content Too Large", "too large\n");
        body = {};
    } else if (req.method == "PUT") {
        if (!req.content_length) return reject(conn, "411 Length Required", "Content-Length required\n");
        if (*req.content_length > max_upload) return reject(conn, "413 Content Too Large", "too large\n");
    } else {
        return not_mine;
    }
    // Every answer here carries no_store; only a failure to write the answer ends the connection,
    // otherwise it waits for the next request.
    Result<void> w;
    if (!same_origin(req)) {
        w = respond(conn, "403 Forbidden", "text/plain", "another origin\n", false, &no_store);
    } else {
        auto outcome = saves_write(conf, req.target, req.method, body);
        // Success sends an empty body with 204; a failure sends the error's own text as the body.
        std::string text = outcome ? std::string() : outcome.error().text() + "\n";
        w = respond(conn, saves_status(outcome), "text/plain", text, false, &no_store);
    }
    if (!w) return fail(w.error());
    return Next::keep;
}

Handled<void> saves_read(Conn& conn, const Conf& conf, std::string_view path, std::optional<std::string_view> range,
                         bool head) {
    if (!path.starts_with(prefix)) return not_mine;
    std::string_view name = path.substr(prefix.size());
    // Without a saves folder every saves path is 404, the index included.
    if (!conf.saves) return not_found(conn, head);
    if (name.empty()) {
        std::string index = saves_index(*conf.saves);
        return respond(conn, "200 OK", "text/plain; charset=utf-8", index, head, &no_store);
    }
    // Names that are not slot files are answered 404 before any file is opened.
    if (!save::is_slot_file(name)) return not_found(conn, head);
    auto found = open_confined(*conf.saves, name);
    return file(conn, found, range, head, no_store.value);
}

std::string saves_index(const std::filesystem::path& folder) {
    std::string out;
    // A folder that cannot be listed yields an empty index rather than a failure.
    if (auto slots = save::list(folder))
        for (const auto& s : *slots) out += fmt::format("{}\t{}\n", s.size, s.name);
    return out;
}

Result<void> saves_write(const Conf& conf, std::string_view target, std::string_view method,
                         std::span<const std::uint8_t> body) {
    if (!conf.saves) return fail(ErrorKind::not_found, "no saves dir");
    // The query or fragment is cut off before decoding, so "/saves/a?x" names "a"; a target that
    // does not decode is 404.
    auto decoded = percent_decode(target.substr(0, target.find_first_of("?#")));
    if (!decoded) return fail(ErrorKind::not_found, "not found");
    std::string_view name;
    // A decoded path outside the prefix leaves name empty, and it then faces is_slot_file like any
    // other name.
    if (std::string_view(*decoded).starts_with(prefix)) name = std::string_view(*decoded).substr(prefix.size());
    if (!save::is_slot_file(name)) return fail(ErrorKind::not_found, "not a save slot file");

    if (method == "DELETE") {
        auto removed = save::remove(*conf.saves, name);
        if (removed) return {};
        // A save that is not there is the client's mistake; any other
        // failure (a folder in its place, a folder that refuses changes) is
        // the server's, and says what the system said.
        if (removed.error().kind == ErrorKind::not_found) return fail(ErrorKind::not_found, "not found");
        return fail(ErrorKind::other, removed.error().text());
    }
    auto stored = save::store(*conf.saves, name, body);
    if (stored) return {};
    const Error& e = stored.error();
    // The store's own refusals keep their kind; a failed write is the
    // server's failure whatever the system called it.
    if (e.kind == ErrorKind::invalid_data || e.kind == ErrorKind::limit_reached) return stored;
    return fail(ErrorKind::other, e.text());
}

std::string_view saves_status(const Result<void>& outcome) {
    // These are the only status lines a saves outcome becomes; an unlisted kind becomes 500.
    if (outcome) return "204 No Content";
    switch (outcome.error().kind) {
        case ErrorKind::not_found: return "404 Not Found";
        case ErrorKind::invalid_data: return "422 Unprocessable Content";
        case ErrorKind::limit_reached: return "507 Insufficient Storage";
        default: return "500 Internal Server Error";
    }
}

}  // namespace zq::serve
