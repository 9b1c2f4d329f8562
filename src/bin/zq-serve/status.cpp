#include "status.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "conf.hpp"
#include "indexes.hpp"
#include "saves.hpp"
#include "zq/exetables/exetables.hpp"
#include "zq/io/io.hpp"
#include "zq/iso/iso.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/media/qt/qt.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

using Json = nlohmann::ordered_json;

#ifndef ZQ_VERSION
#define ZQ_VERSION "unknown"
#endif

std::string shown(const Path& p) { return utf8_lossy(p.native()); }

Json path_or_null(const std::optional<Path>& p) { return p ? Json(shown(*p)) : Json(nullptr); }

struct Stat {
    bool file = false, dir = false;
};

Stat host_stat(const Path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}

// How a disc image stores its sectors, in the words a player knows from
// their ripping tool.
std::string layout_text(const iso::Image& image) {
    if (image.sector_size == iso::block_size) return "plain ISO (2048-byte sectors)";
    return fmt::format("raw {} ({})", image.sector_size, image.data_offset == 16 ? "Mode 1" : "Mode 2 Form 1");
}

Json image_json(const iso::Image& image) {
    return Json{{"label", image.label},
                {"layout", layout_text(image)},
                {"sector_size", image.sector_size},
                {"joliet", image.joliet}};
}

// One source the player gave: a disc image, an installed game folder, or
// another folder (a copied disc, a folder of images).
Json source_json(const Path& source, const vfs::DataSet* set) {
    Json j{{"path", shown(source)}};
    Stat st = host_stat(source);
    if (st.file) {
        j["kind"] = "image";
        std::error_code ec;
        Path canon = std::filesystem::canonical(source, ec);
        if (set && !ec)
            for (const auto& image : set->images)
                if (image->path == canon) j.update(image_json(*image));
    } else if (st.dir) {
        std::error_code ec;
        Path canon = std::filesystem::canonical(source, ec);
        std::vector<Path> roots;
        if (!ec) vfs::dir_roots::walk(canon, 3, roots);
        j["kind"] = !ec && vfs::is_installed(canon, roots) ? "installed" : "folder";
    } else {
        j["kind"] = "missing";
    }
    return j;
}

Json layer_json(const vfs::Layer& layer) {
    return std::visit(
        [&](const auto& k) -> Json {
            using K = std::decay_t<decltype(k)>;
            Json j;
            if constexpr (std::is_same_v<K, vfs::Layer::Dir>) {
                j = {{"kind", "folder"}, {"path", shown(k.path)}};
            } else if constexpr (std::is_same_v<K, vfs::Layer::Iso>) {
                j = {{"kind", "image"}, {"path", shown(k.image->path)}, {"folder", k.sub}};
                j.update(image_json(*k.image));
            } else {
                j = {{"kind", "archive"}, {"path", k.desc}};
            }
            j["text"] = layer.describe();
            return j;
        },
        layer.kind);
}

// The game data: where it came from and how it is stacked. A folder read
// straight from the host (an installed game) has no data set.
Json data_json(const Conf& conf) {
    Json j{{"root", shown(conf.data)}, {"name", conf.source}};
    auto found = vfs::find(conf.data);
    const vfs::DataSet* set = found && found->second.empty() ? found->first.get() : nullptr;
    j["mounted"] = set != nullptr;
    Json sources = Json::array(), layers = Json::array(), skipped = Json::array();
    if (set) {
        for (const auto& s : set->sources) sources.push_back(source_json(s, set));
        for (const auto& l : set->layers) layers.push_back(layer_json(l));
        for (const auto& s : set->skipped) skipped.push_back(s);
    } else {
        sources.push_back(source_json(conf.data, nullptr));
        layers.push_back(Json{{"kind", "folder"}, {"path", shown(conf.data)}, {"text", shown(conf.data)}});
    }
    j["sources"] = std::move(sources);
    j["layers"] = std::move(layers);
    j["skipped"] = std::move(skipped);
    j["database"] = io::is_file(conf.data / "Karnex.hdb");

    // The completeness check, as start-up ran it; an installed game read
    // straight from the host is opened as a data set for it, not mounted.
    std::optional<vfs::DataSet> own;
    if (!set) {
        if (auto opened = vfs::DataSet::open_lang({conf.data}, std::nullopt)) own = std::move(*opened);
    }
    const vfs::DataSet* checked = set ? set : own ? &*own : nullptr;
    if (auto exe = checked ? checked->read("Karnex.exe") : io::fs().read(conf.data / "Karnex.exe")) {
        // Missing, the executable is already a finding of the check.
        auto build = exetables::identify(*exe);
        j["build"] = build ? Json{{"id", static_cast<int>(*build)}, {"name", exetables::name(*build)}}
                           : Json{{"error", build.error().text()}};
    }
    if (checked) {
        Json findings = Json::array();
        for (const auto& f : checked->check()) findings.push_back(Json{{"fatal", f.fatal}, {"message", f.message}});
        j["findings"] = std::move(findings);
    }
    return j;
}

Json langs_json(const Conf& conf) {
    Json out = Json::array();
    for (std::size_t i = 0; i < conf.langs.size(); ++i) {
        const Lang& lang = conf.langs[i];
        std::string index = deep_index(lang.root);
        out.push_back(Json{{"index", i},
                           {"name", lang.name},
                           {"root", shown(lang.root)},
                           {"files", std::count(index.begin(), index.end(), '\n')}});
    }
    return out;
}

// Whether a converted sound track was made from the movie as it is now takes
// a hash of the whole movie and a read of the whole WAVE file: far too slow
// to redo on every request for a game's hundreds of movies. One background
// thread works through the entries it is asked about and remembers each
// answer for as long as the movie's and the cache files' sizes and times stay
// the same; until it knows, the answer is none.
class FreshCheck {
public:
    std::optional<bool> ask(const Path& cache, const Path& movie, std::uint64_t movie_size) {
        std::string stamp = stamp_of(cache, movie, movie_size);
        std::string id = movie.native();
        std::lock_guard lock(mutex_);
        if (auto it = known_.find(id); it != known_.end() && it->second.first == stamp) return it->second.second;
        if (queued_.insert(id).second) queue_.push_back({cache, movie, movie_size, std::move(stamp)});
        if (!working_) {
            working_ = true;
            std::thread([this] { work(); }).detach();
        }
        return std::nullopt;
    }

private:
    struct Job {
        Path cache, movie;
        std::uint64_t size;
        std::string stamp;
    };

    // Sizes and modification times of the movie (when it is a host file) and
    // of the entry's two files.
    static std::string stamp_of(const Path& cache, const Path& movie, std::uint64_t movie_size) {
        auto [wav, sidecar] = media::pcmcache::paths(cache, media::pcmcache::key(movie));
        std::string stamp = std::to_string(movie_size);
        for (const Path* p : std::initializer_list<const Path*>{&movie, &wav, &sidecar}) {
            struct stat st{};
            if (::stat(p->c_str(), &st) == 0)
                stamp += fmt::format("/{}:{}.{}", st.st_size, sys::modified(st).tv_sec, sys::modified(st).tv_nsec);
            else
                stamp += "/-";
        }
        return stamp;
    }

    static bool fresh(const Job& job) {
        media::pcmcache::Fnv64 hash;
        std::vector<std::uint8_t> piece(1 << 20);
        std::uint64_t at = 0;
        while (at < job.size) {
            auto n = io::fs().read_at(job.movie, at, piece);
            if (!n || *n == 0) return false;
            hash.update(std::span(piece).first(*n));
            at += *n;
        }
        return media::pcmcache::is_fresh(job.cache, job.movie, job.size, hash.value());
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    working_ = false;
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            bool answer = fresh(job);
            std::lock_guard lock(mutex_);
            queued_.erase(job.movie.native());
            known_[job.movie.native()] = {job.stamp, answer};
        }
    }

    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, bool>> known_;  // movie path: (stamp, fresh)
    std::deque<Job> queue_;
    std::set<std::string> queued_;
    bool working_ = false;
};

// Shared by every request for the life of the process (never destroyed: its
// thread may still be running when the process ends).
FreshCheck& fresh_check() {
    static FreshCheck* check = new FreshCheck;
    return *check;
}

std::string_view kind_name(media::qt::Kind k) {
    switch (k) {
    case media::qt::Kind::Video: return "video";
    case media::qt::Kind::Sound: return "sound";
    case media::qt::Kind::Text: return "text";
    default: return "other";
    }
}

std::uint64_t millis(std::uint64_t duration, std::uint32_t timescale) {
    if (timescale == 0) return 0;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(duration) * 1000 / timescale);
}

// The movies of the game data (the files of its top folder and their
// folders, as the data index lists them, that open as QuickTime movies),
// with their tracks and their converted sound track when the cache has one.
struct SoundCount {
    std::size_t sounds = 0, fresh = 0, checking = 0;
};

Json movies_json(const Conf& conf, SoundCount& count) {
    Json out = Json::array();
    std::string index = data_index(conf.data);
    std::string_view rest = index;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos) continue;
        std::string rel(line.substr(tab + 1));
        auto movie = media::qt::Movie::open_header(conf.data / rel);
        if (!movie) continue;
        std::uint64_t bytes = 0;
        std::from_chars(line.data(), line.data() + tab, bytes);

        Json tracks = Json::array();
        bool qdmc = false;
        for (const auto& t : movie->tracks) {
            Json tj{{"kind", kind_name(t.kind)}};
            std::string format = utf8_lossy(media::qt::view(t.format));
            tj["format"] = format;
            tj["dur_ms"] = millis(t.duration, t.timescale);
            if (t.sound) {
                tj["rate"] = t.sound->rate;
                tj["channels"] = t.sound->channels;
            }
            if (t.kind == media::qt::Kind::Video) {
                tj["width"] = t.video_width;
                tj["height"] = t.video_height;
            }
            if (t.kind == media::qt::Kind::Sound && format == "QDMC") qdmc = true;
            tracks.push_back(std::move(tj));
        }
        Path movie_path = conf.data / rel;
        std::string key = media::pcmcache::key(movie_path);
        Json sound = nullptr;
        if (conf.cache) {
            auto [wav, sidecar] = media::pcmcache::paths(*conf.cache, key);
            if (host_stat(wav).file) {
                std::optional<bool> fresh = fresh_check().ask(*conf.cache, movie_path, bytes);
                sound = Json{{"url", fmt::format("/cache/qdmc-v1/{}.wav", key)},
                             {"fresh", fresh ? Json(*fresh) : Json(nullptr)}};
                ++count.sounds;
                if (!fresh) ++count.checking;
                else if (*fresh) ++count.fresh;
            }
        }
        out.push_back(Json{{"path", rel},
                           {"key", key},
                           {"bytes", bytes},
                           {"dur_ms", millis(movie->duration, movie->timescale)},
                           {"qdmc", qdmc},
                           {"tracks", std::move(tracks)},
                           {"sound", std::move(sound)}});
    }
    return out;
}

Json cache_json(const Conf& conf, const SoundCount& count) {
    Json j{{"folder", path_or_null(conf.cache)}};
    j["ready"] = conf.cache && host_stat(*conf.cache / "qdmc-v1").dir;
    j["sounds"] = count.sounds;
    j["fresh"] = count.fresh;
    j["checking"] = count.checking;
    Json packs = Json::array();
    if (conf.cache) {
        if (auto entries = io::StdFs().read_dir(*conf.cache / "subs-v1")) {
            std::vector<io::Entry> list = std::move(*entries);
            std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
            for (const auto& e : list) {
                if (e.dir || !e.name.ends_with(".json") || e.name.size() <= 5) continue;
                auto size = io::StdFs().size(e.path);
                packs.push_back(Json{{"lang", e.name.substr(0, e.name.size() - 5)},
                                     {"url", "/cache/subs-v1/" + e.name},
                                     {"bytes", size ? *size : 0}});
            }
        }
    }
    j["subtitles"] = std::move(packs);
    return j;
}

Json saves_json(const Conf& conf) {
    Json j{{"mode", conf.saves ? "server" : "browser"}, {"folder", path_or_null(conf.saves)}};
    if (conf.saves) {
        std::string index = saves_index(*conf.saves);
        j["files"] = std::count(index.begin(), index.end(), '\n');
        // Every file but the slot names is a saved game.
        j["games"] = std::count(index.begin(), index.end(), '\n') - (index.find("\tslots.txt\n") != std::string::npos);
    }
    return j;
}

}  // namespace

std::string status_json(const Conf& conf) {
    SoundCount sounds;
    Json j;
    j["program"] = Json{{"name", "zq-serve"}, {"version", ZQ_VERSION}};
    j["data"] = data_json(conf);
    j["langs"] = langs_json(conf);
    j["movies"] = movies_json(conf, sounds);
    j["cache"] = cache_json(conf, sounds);
    j["saves"] = saves_json(conf);
    return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace zq::serve
