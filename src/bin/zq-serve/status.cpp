/*
 * Builds the /status.json text. status_json takes one snapshot of the shared facts, which
 * current() refreshes under its lock. The small helpers here then turn each part of that snapshot
 * (game data, language sets, movies, cache, saves) into an ordered JSON object. movies_json counts
 * the converted sound tracks into a SoundCount that cache_json reports, so the movies must be
 * built before the cache. gather_status only brings the shared facts into being, so the first
 * request finds them gathered.
 */
#include "status.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conf.hpp"
#include "status_facts.hpp"
#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

using Json = nlohmann::ordered_json;

#ifndef ZQ_VERSION
// A build that defines no ZQ_VERSION reports "unknown" as its version.
#define ZQ_VERSION "unknown"
#endif

Json path_or_null(const std::optional<Path>& p) { return p ? Json(display(*p)) : Json(nullptr); }

// How a disc image stores its sectors, in the words a player knows from
// their ripping tool.
std::string layout_text(const iso::Image& image) {
    // Any sector size other than iso::block_size is a raw image. A data offset of 16 is read as
    // Mode 1 and any other offset as Mode 2 Form 1: size 2352 with offset 16 gives "raw 2352 (Mode
    // 1)".
    if (image.sector_size == iso::block_size) return "plain ISO (2048-byte sectors)";
    return fmt::format("raw {} ({})", image.sector_size, image.data_offset == 16 ? "Mode 1" : "Mode 2 Form 1");
}

Json image_json(const iso::Image& image) {
    return Json{{"label", image.label},
                {"layout", layout_text(image)},
                {"sector_size", image.sector_size},
                {"joliet", image.joliet}};
}

std::string_view source_kind(SourceFacts::Kind k) {
    switch (k) {
    case SourceFacts::Kind::image: return "image";
    case SourceFacts::Kind::installed: return "installed";
    case SourceFacts::Kind::folder: return "folder";
    default: return "missing";
    }
}

Json source_json(const SourceFacts& s) {
    Json j{{"path", display(s.path)}, {"kind", source_kind(s.kind)}};
    // update merges the image's keys (label, layout, sector_size, joliet) into this same object,
    // beside path and kind, rather than nesting them.
    if (s.image) j.update(image_json(*s.image));
    return j;
}

Json layer_json(const vfs::Layer& layer) {
    const vfs::LayerFacts facts = layer.facts();
    Json j{{"kind", facts.kind}, {"path", facts.path}};
    // Only a layer read from a disc image gets "folder" and the image keys; other layers carry
    // kind, path and text alone.
    if (facts.image) {
        j["folder"] = facts.sub;
        j.update(image_json(*facts.image));
    }
    j["text"] = layer.describe();
    return j;
}

// The language a language data set holds, for people: a set made of a
// language folder of the discs has the root "{code}.lang"; the one other set,
// the English copy given with --en-data, has none.
std::string_view language_of(const Path& root) {
    // For example, a root ending in "de.lang" gives "German", and a root without the .lang
    // extension gives "English". An unknown code gives an empty view, and langs_json then leaves
    // out the "language" key.
    const Path last = root.filename();
    if (last.extension() != ".lang") return "English";
    const std::string code = last.stem().string();
    if (code == "en") return "English";
    if (code == "fr") return "French";
    if (code == "de") return "German";
    if (code == "ru") return "Russian";
    return {};
}

// The language of the game data itself, as far as its build tells.
std::string_view build_language(exetables::Build b) {
    switch (b) {
    case exetables::Build::ru_100: return "Russian";
    case exetables::Build::en_dvd: return "English";
    case exetables::Build::de_100_19: return "German";
    }
    return {};
}

// The game data: where it came from and how it is stacked. A folder read
// straight from the host (an installed game) has no data set.
Json data_json(const Conf& conf, const DataFacts& d) {
    Json j{{"root", display(conf.data)}, {"name", conf.source}};
    j["mounted"] = d.set != nullptr;
    Json sources = Json::array(), layers = Json::array(), skipped = Json::array();
    for (const auto& s : d.sources) sources.push_back(source_json(s));
    if (d.set) {
        for (const auto& l : d.set->layers) layers.push_back(layer_json(l));
        for (const auto& s : d.set->skipped) skipped.push_back(s);
    } else {
        // Without a mounted data set, one folder layer stands for the host folder, so "layers" is
        // never empty.
        layers.push_back(Json{{"kind", "folder"}, {"path", display(conf.data)}, {"text", display(conf.data)}});
    }
    j["sources"] = std::move(sources);
    j["layers"] = std::move(layers);
    j["skipped"] = std::move(skipped);
    j["database"] = d.database;
    // d.build is absent when the executable could not be read, and then there is no "build" key.
    // When it is present but identification failed, "build" holds an error object and no
    // "language" is set.
    if (d.build) {
        const auto& build = *d.build;
        j["build"] = build ? Json{{"id", static_cast<int>(*build)}, {"name", exetables::name(*build)}}
                           : Json{{"error", build.error().text()}};
        if (build) j["language"] = build_language(*build);
    }
    if (d.findings) {
        Json findings = Json::array();
        for (const auto& f : *d.findings) findings.push_back(Json{{"fatal", f.fatal}, {"message", f.message}});
        j["findings"] = std::move(findings);
    }
    return j;
}

Json langs_json(const std::vector<LangFacts>& langs) {
    Json out = Json::array();
    for (std::size_t i = 0; i < langs.size(); ++i) {
        // "index" is the set's position in conf.langs, the same number start-up printed as
        // "language data set N".
        Json l{{"index", i}, {"name", langs[i].name}, {"root", display(langs[i].root)}, {"files", langs[i].files}};
        if (auto language = language_of(langs[i].root); !language.empty()) l["language"] = language;
        out.push_back(std::move(l));
    }
    return out;
}

std::string_view kind_name(media::qt::Kind k) {
    switch (k) {
    case media::qt::Kind::Video: return "video";
    case media::qt::Kind::Sound: return "sound";
    case media::qt::Kind::Text: return "text";
    default: return "other";
    }
}

Json track_json(const TrackFacts& t) {
    Json j{{"kind", kind_name(t.kind)}, {"format", t.format}, {"dur_ms", t.dur_ms}};
    if (t.sound) {
        j["rate"] = t.sound->rate;
        j["channels"] = t.sound->channels;
    }
    if (t.kind == media::qt::Kind::Video) {
        j["width"] = t.width;
        j["height"] = t.height;
    }
    return j;
}

struct SoundCount {
    std::size_t sounds = 0, fresh = 0, checking = 0;
};

// The movies of the game data (the files of its top folder and their
// folders, as the data index lists them, that open as QuickTime movies),
// with their tracks and their converted sound track when the cache has one.
Json movies_json(StatusFacts& facts, const std::vector<MovieFacts>& movies, SoundCount& count) {
    Json out = Json::array();
    for (const auto& m : movies) {
        Json tracks = Json::array();
        for (const auto& t : m.tracks) tracks.push_back(track_json(t));
        Json sound = nullptr;
        if (auto s = facts.sound(m)) {
            // A fresh value of null means the check has not answered yet, and such a sound counts
            // as checking. A sound found stale counts only toward sounds.
            sound = Json{{"url", s->url}, {"fresh", s->fresh ? Json(*s->fresh) : Json(nullptr)}};
            ++count.sounds;
            if (!s->fresh) ++count.checking;
            else if (*s->fresh) ++count.fresh;
        }
        out.push_back(Json{{"path", m.path},
                           {"key", m.key},
                           {"bytes", m.bytes},
                           {"dur_ms", m.dur_ms},
                           {"qdmc", m.qdmc},
                           {"tracks", std::move(tracks)},
                           {"sound", std::move(sound)}});
    }
    return out;
}

Json cache_json(const Conf& conf, const CacheFacts& c, const SoundCount& count) {
    // "folder" is null when no PCM cache folder was found at start-up; the counts still come from
    // the movies pass.
    Json j{{"folder", path_or_null(conf.cache)}};
    j["ready"] = c.ready;
    j["sounds"] = count.sounds;
    j["fresh"] = count.fresh;
    j["checking"] = count.checking;
    Json packs = Json::array();
    for (const auto& p : c.packs) packs.push_back(Json{{"lang", p.lang}, {"url", p.url}, {"bytes", p.bytes}});
    j["subtitles"] = std::move(packs);
    return j;
}

Json saves_json(const Conf& conf, const std::optional<SavesFacts>& s) {
    // The mode follows conf.saves alone: "server" when a saves folder was kept. File and game
    // counts appear only when the saves facts could be read.
    Json j{{"mode", conf.saves ? "server" : "browser"}, {"folder", path_or_null(conf.saves)}};
    if (s) {
        j["files"] = s->files;
        j["games"] = s->games;
    }
    return j;
}

}  // namespace

std::string status_json(const Conf& conf) {
    StatusFacts& facts = status_facts(conf);
    // current() returns a copy taken under the facts' lock; its shared pointers keep this snapshot
    // whole even if a later refresh replaces them.
    const Gathered g = facts.current();
    SoundCount sounds;
    Json j;
    j["program"] = Json{{"name", "zq-serve"}, {"version", ZQ_VERSION}};
    j["data"] = data_json(conf, *g.data);
    j["langs"] = langs_json(*g.langs);
    j["movies"] = movies_json(facts, *g.movies, sounds);
    j["cache"] = cache_json(conf, facts.cache(), sounds);
    j["saves"] = saves_json(conf, facts.saves());
    // An indent of -1 gives compact output. The replace handler substitutes text that is not valid
    // UTF-8 instead of letting dump throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Calling status_facts constructs the shared StatusFacts, whose constructor gathers everything
// once; the returned reference is not needed.
void gather_status(const Conf& conf) { status_facts(conf); }

}  // namespace zq::serve
