/*
 * Reads, writes and translates subtitle packs. Pack::load reads the file's bytes through io::read
 * and hands them to Pack::parse, which checks the format and version members before it reads the
 * movies. Pack::to_json writes the form that parse reads back. texts lists the English cue texts a
 * translator needs, parse_table reads the translator's JSON table, and translate applies that
 * table to a pack, cue by cue.
 */
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zq/io/io.hpp"
#include "zq/json/json.hpp"
#include "zq/media/subs/subs.hpp"
#include "zq/text/text.hpp"

namespace zq::media::subs {
namespace {

using Json = nlohmann::json;

// Every shape error in a pack or table is invalid_data, so callers can tell a bad file from a
// failed read.
std::unexpected<Error> bad(std::string message) { return fail(ErrorKind::invalid_data, std::move(message)); }

// Only JSON integers pass: -5, 3.0 (stored as a float) and "3" all give none, while 0 and 7 pass.
std::optional<std::uint64_t> non_negative(const Json& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return j.get<std::uint64_t>();
    return std::nullopt;
}

}  // namespace

Path packs_dir(const Path& cache) { return cache / "subs-v1"; }

// For example, cache "/c" and lang "fr" give "/c/subs-v1/fr.json".
Path pack_path(const Path& cache, std::string_view lang) { return packs_dir(cache) / fmt::format("{}.json", lang); }

// The suffix check is case-sensitive, and the name must be longer than ".json": "fr.json" gives
// "fr", while ".json" and "FR.JSON" give none.
std::optional<std::string> pack_lang(std::string_view file_name) {
    constexpr std::string_view suffix = ".json";
    if (file_name.size() <= suffix.size() || !file_name.ends_with(suffix)) return std::nullopt;
    return std::string(file_name.substr(0, file_name.size() - suffix.size()));
}

// Both failures keep their own error kind and only gain the displayed path as a prefix.
Result<Pack> Pack::load(const Path& path) {
    auto bytes = io::read(path);
    if (!bytes) return fail(bytes.error().kind, fmt::format("{}: {}", display(path), bytes.error().text()));
    auto pack = parse(*bytes);
    if (!pack) return fail(pack.error().kind, fmt::format("{}: {}", display(path), pack.error().text()));
    return pack;
}

Result<Pack> Pack::parse(std::span<const std::uint8_t> bytes) {
    auto j = json::parse(bytes);
    if (!j) return fail(j.error());
    // When the root is not an object, every member is absent, so a top-level array or number fails
    // as "not a zq-subs v1 pack".
    auto member = [&](const char* name) -> const Json* {
        if (!j->is_object()) return nullptr;
        auto it = j->find(name);
        return it == j->end() ? nullptr : &*it;
    };
    const Json* format = member("format");
    const Json* version = member("version");
    // The version must be the integer 1; a float 1.0 or a string "1" fails, because non_negative
    // rejects both.
    if (!format || !format->is_string() || format->get_ref<const std::string&>() != "zq-subs" || !version ||
        non_negative(*version) != 1)
        return bad("not a zq-subs v1 pack");
    Pack pack;
    // lang is optional: when it is missing or not a string, the pack's language stays empty.
    if (const Json* lang = member("lang"); lang && lang->is_string()) pack.lang = lang->get<std::string>();
    const Json* movies = member("movies");
    if (!movies || !movies->is_object()) return bad("no movies");
    // A movie without a "cues" array fails the whole pack, while a single malformed cue inside a
    // valid array is only skipped.
    for (const auto& [name, m] : movies->items()) {
        const Json* cues = nullptr;
        if (m.is_object())
            if (auto it = m.find("cues"); it != m.end() && it->is_array()) cues = &*it;
        if (!cues) return bad("cues");
        PackMovie pm;
        for (const Json& c : *cues) {
            // A cue needs at least three elements, and extra elements are ignored. The order of
            // start and end is not checked.
            if (!c.is_array() || c.size() < 3 || !c[2].is_string()) continue;
            auto start = non_negative(c[0]), end = non_negative(c[1]);
            if (!start || !end) continue;
            pm.cues.push_back(Cue{c[2].get<std::string>(), *start, *end});
        }
        if (auto it = m.find("src"); it != m.end() && it->is_string()) pm.src = it->get<std::string>();
        if (auto it = m.find("dur_ms"); it != m.end())
            if (auto d = non_negative(*it)) pm.dur_ms = *d;
        // Keys are lower-cased, so for two names that differ only in letter case, the one iterated
        // later replaces the earlier one.
        pack.movies[ascii_lower(name)] = std::move(pm);
    }
    return pack;
}

// nlohmann's default object keeps its members sorted by key, which gives the byte order the file
// format requires. dump(-1) writes compact output, and the replace handler turns invalid UTF-8
// into U+FFFD instead of throwing.
std::string Pack::to_json(const Pack& pack) {
    Json movies = Json::object();
    for (const auto& [key, m] : pack.movies) {
        Json cues = Json::array();
        for (const auto& c : m.cues) cues.push_back(Json::array({c.start, c.end, c.text}));
        movies[key] = Json{{"cues", std::move(cues)}, {"dur_ms", m.dur_ms}, {"src", m.src}};
    }
    Json j{{"format", "zq-subs"}, {"lang", pack.lang}, {"movies", std::move(movies)}, {"version", 1}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// seen holds views into the pack's own cue strings, so it is only valid during this call; out
// holds copies.
std::vector<std::string> texts(const Pack& pack) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto& [key, m] : pack.movies)
        for (const auto& c : m.cues)
            if (seen.insert(c.text).second) out.push_back(c.text);
    return out;
}

Result<Table> parse_table(std::span<const std::uint8_t> bytes) {
    auto j = json::parse(bytes);
    if (!j) return fail(j.error());
    if (!j->is_object()) return bad(R"(a translation table is a JSON object {"English": "translation"})");
    Table table;
    for (const auto& [name, value] : j->items()) {
        // A single non-string value fails the whole table, and the error message names its key.
        if (!value.is_string()) return bad(fmt::format("{}: translation is not a string", name));
        table.emplace(name, value.get<std::string>());
    }
    return table;
}

// Each cue's times and each movie's src and dur_ms are kept unchanged; only the cue text is
// replaced. Because missing is a std::set, the untranslated list comes out distinct and in byte
// order.
Translated translate(const Pack& pack, const Table& table, std::string_view lang) {
    Translated t;
    t.pack.lang = std::string(lang);
    std::set<std::string> missing;
    for (const auto& [key, m] : pack.movies) {
        PackMovie out{m.src, m.dur_ms, {}};
        for (const auto& c : m.cues) {
            // An empty value is a blank the translator has not filled in yet
            // (zq-prep --subs-texts writes every text so): the cue stays
            // English and is counted as not translated, as a missing one is.
            if (auto it = table.find(c.text); it != table.end() && !it->second.empty()) {
                out.cues.push_back(Cue{it->second, c.start, c.end});
            } else {
                out.cues.push_back(c);
                missing.insert(c.text);
            }
        }
        t.pack.movies.emplace(key, std::move(out));
    }
    t.untranslated.assign(missing.begin(), missing.end());
    return t;
}

}  // namespace zq::media::subs
