#include "routes.hpp"

#include "conf.hpp"
#include "guard.hpp"
#include "indexes.hpp"
#include "request.hpp"
#include "respond.hpp"
#include "saves.hpp"
#include "status.hpp"
#include "zq/io/io.hpp"
#include "zq/notices/notices.hpp"
#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

constexpr std::string_view text_utf8 = "text/plain; charset=utf-8";
// Game files and fonts never change while the game runs; the page, the
// indexes and the cache may, and saves must never come from a cache.
constexpr std::string_view cache_private = "private, max-age=3600";
constexpr std::string_view cache_revalidate = "no-cache";
constexpr std::string_view cache_none = no_store.value;

Result<void> text(Conn& c, std::string_view body, std::string_view cache, bool head,
                  std::string_view type = text_utf8) {
    Header cc{"Cache-Control", cache};
    return respond(c, "200 OK", type, body, head, &cc);
}

// The file a guard found, the not-found answer when it refused, or 503
// when the system would not open the file now.
template <class Found>
Result<void> send(Conn& c, Guarded<Found> found, std::optional<std::string_view> range, bool head,
                  std::string_view cache) {
    return file(c, found, range, head, cache);
}

// A language set number below the number of sets; anything else is none.
const Lang* lang_at(const Conf& conf, std::string_view n) {
    auto i = parse_decimal(n);
    if (!i || *i >= conf.langs.size()) return nullptr;
    return &conf.langs[*i];
}

bool is_font_name(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    std::string ext = ascii_lower(name.substr(dot + 1));
    return ext == "ttf" || ext == "otf";
}

// The rest of path after prefix, or none when path does not begin with it.
std::optional<std::string_view> after(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    return path.substr(prefix.size());
}

}  // namespace

Result<void> route(Conn& c, const Conf& conf, std::string_view path, std::optional<std::string_view> range,
                   bool head) {
    if (path == "/langs") return text(c, lang_list(conf), cache_revalidate, head);
    if (path == "/en-index") {
        if (conf.langs.empty()) return not_found(c, head);
        return text(c, deep_index(conf.langs[0].root), cache_revalidate, head);
    }
    if (auto rest = after(path, "/lang-index/")) {
        const Lang* lang = lang_at(conf, *rest);
        if (!lang) return not_found(c, head);
        return text(c, deep_index(lang->root), cache_revalidate, head);
    }
    if (path == "/status.json") return text(c, status_json(conf), cache_none, head, "application/json");
    if (path == "/data-index") return text(c, data_index(conf.data), cache_revalidate, head);
    if (auto rest = after(path, "/en/")) {
        if (conf.langs.empty()) return not_found(c, head);
        return send(c, confined_game(conf.langs[0].root, *rest), range, head, cache_private);
    }
    if (auto rest = after(path, "/lang/")) {
        // Without a "/" after the number this is no language path, and the
        // web folder gets its turn.
        if (std::size_t slash = rest->find('/'); slash != std::string_view::npos) {
            const Lang* lang = lang_at(conf, rest->substr(0, slash));
            if (!lang) return not_found(c, head);
            return send(c, confined_game(lang->root, rest->substr(slash + 1)), range, head, cache_private);
        }
    }
    if (path == "/saves-mode") return text(c, conf.saves ? "server\n" : "browser\n", cache_none, head);
    if (path == "/LICENSES.txt") return text(c, notices::text(), cache_revalidate, head);
    if (path == "/trace.jsonl") {
        constexpr std::string_view ndjson = "application/x-ndjson";
        if (!conf.trace) return text(c, "", cache_revalidate, head, ndjson);
        // Read anew each time: the trace may grow while the server runs.
        auto bytes = io::StdFs().read(*conf.trace);
        if (!bytes) return not_found(c, head);
        return text(c, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), cache_revalidate,
                    head, ndjson);
    }
    if (auto saves = saves_read(c, conf, path, range, head); saves.answered()) return std::move(saves.result());
    if (auto rest = after(path, "/data/")) return send(c, confined_game(conf.data, *rest), range, head, cache_private);
    if (auto rest = after(path, "/cache/")) {
        if (!conf.cache) return not_found(c, head);
        return send(c, open_confined(*conf.cache, *rest), range, head, cache_revalidate);
    }
    if (auto rest = after(path, "/fonts/")) {
        if (!is_font_name(*rest)) return not_found(c, head);
        // Looked up anew for every request: fonts installed while the server
        // runs are found without a restart.
        for (const auto& folder : conf.fonts) {
            auto found = open_confined(folder, *rest);
            if (!found || *found) return file(c, found, range, head, cache_private);
        }
        return not_found(c, head);
    }
    std::string_view name = path == "/" ? std::string_view("index.html") : path;
    while (name.starts_with('/')) name.remove_prefix(1);
    return send(c, open_confined(conf.web, name), range, head, cache_revalidate);
}

}  // namespace zq::serve
