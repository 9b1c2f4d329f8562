#include "status_facts.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "conf.hpp"
#include "fresh_check.hpp"
#include "indexes.hpp"
#include "saves.hpp"
#include "zq/io/io.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/media/subs/subs.hpp"
#include "zq/save/save.hpp"
#include "zq/save/store.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/lang.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

namespace pcmcache = media::pcmcache;

// The data set mounted exactly at root, if any.
std::shared_ptr<const vfs::DataSet> mounted_at(const Path& root) {
    auto found = vfs::find(root);
    if (found && found->second.empty()) return found->first;
    return nullptr;
}

// The host file that holds a file of the game data, when a host file does
// (an installed game, a copied disc); none for a file inside an image or an
// installer archive, whose sources' own stamps stand for it.
std::optional<Path> host_file_of(const Path& path) {
    auto found = vfs::find(path);
    if (!found) return path;
    auto hit = found->first->file(found->second);
    if (!hit) return std::nullopt;
    if (const Path* host = hit->host_path()) return *host;
    return std::nullopt;
}

SourceFacts source_facts(const Path& source, const vfs::DataSet* set) {
    SourceFacts s{source, SourceFacts::Kind::missing, nullptr};
    std::error_code ec;
    if (io::host_is_file(source)) {
        s.kind = SourceFacts::Kind::image;
        Path canon = std::filesystem::canonical(source, ec);
        if (set && !ec)
            for (const auto& image : set->images)
                if (image->path == canon) s.image = image;
    } else if (io::host_is_dir(source)) {
        Path canon = std::filesystem::canonical(source, ec);
        std::vector<Path> roots;
        if (!ec) vfs::dir_roots::walk(canon, 3, roots);
        s.kind = !ec && vfs::is_installed(canon, roots) ? SourceFacts::Kind::installed : SourceFacts::Kind::folder;
    }
    return s;
}

DataFacts data_facts(const Path& data) {
    DataFacts d;
    d.set = mounted_at(data);
    if (d.set) {
        for (const auto& s : d.set->sources) d.sources.push_back(source_facts(s, d.set.get()));
    } else {
        d.sources.push_back(source_facts(data, nullptr));
    }
    d.database = io::is_file(data / vfs::database_file);

    // The completeness check, as start-up ran it; an installed game read
    // straight from the host is opened as a data set for it, not mounted.
    std::optional<vfs::DataSet> own;
    if (!d.set) {
        if (auto opened = vfs::DataSet::open_lang({data}, std::nullopt)) own = std::move(*opened);
    }
    const vfs::DataSet* checked = d.set ? d.set.get() : own ? &*own : nullptr;
    // Missing, the executable is already a finding of the check.
    if (auto exe = checked ? checked->read(vfs::program_file) : io::fs().read(data / vfs::program_file))
        d.build = exetables::identify(*exe);
    if (checked) d.findings = checked->check();
    return d;
}

std::uint64_t millis(std::uint64_t duration, std::uint32_t timescale) {
    if (timescale == 0) return 0;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(duration) * 1000 / timescale);
}

std::optional<MovieFacts> movie_facts(const Path& data, const std::string& rel, std::uint64_t bytes) {
    auto movie = media::qt::Movie::open_header(data / rel);
    if (!movie) return std::nullopt;
    MovieFacts m{rel, pcmcache::key(data / rel), bytes, millis(movie->duration, movie->timescale), false, {}};
    for (const auto& t : movie->tracks) {
        TrackFacts tf{t.kind, utf8_lossy(media::qt::view(t.format)), millis(t.duration, t.timescale), t.sound,
                      t.video_width, t.video_height};
        if (t.kind == media::qt::Kind::Sound && tf.format == "QDMC") m.qdmc = true;
        m.tracks.push_back(std::move(tf));
    }
    return m;
}

// What a language data set's file count was taken from: its root and its
// sources.
std::string lang_stamp(const Path& root) {
    std::string stamp = host_stamp(root);
    for (const auto& s : vfs::sources_of(root)) stamp += "/" + host_stamp(s);
    return stamp;
}

std::string cache_url(const Path& cache, const Path& file) {
    return "/cache/" + display(file.lexically_relative(cache));
}

}  // namespace

StatusFacts::StatusFacts(const Conf& conf) : conf_(conf) { refresh(); }

Gathered StatusFacts::current() {
    std::lock_guard lock(mutex_);
    refresh();
    return gathered_;
}

void StatusFacts::refresh() {
    std::string watched_stamp;
    for (const Path& p : watched_) watched_stamp += "|" + host_stamp(p);
    if (!gathered_.data || watched_stamp != watched_stamp_) gather_data();

    std::vector<std::string> lang_stamps;
    for (const Lang& lang : conf_.langs) lang_stamps.push_back(lang_stamp(lang.root));
    if (!gathered_.langs || lang_stamps != lang_stamps_) {
        auto langs = std::make_shared<std::vector<LangFacts>>();
        for (const Lang& lang : conf_.langs) {
            // A set that cannot be listed whole counts no files here; its
            // index route says why.
            const auto index = deep_entries(lang.root);
            langs->push_back({lang.name, lang.root, index ? index->size() : 0});
        }
        gathered_.langs = std::move(langs);
        lang_stamps_ = std::move(lang_stamps);
    }
}

// The data index lists every file the movies and the completeness check are
// taken from: the root's files and those of its folders. What can change
// them is watched: the sources (a changed image changes its size or time),
// the host folders of the game data and their folders (a file added,
// removed or renamed changes its folder's time), and every host file the
// index lists (a file written in place changes its own). Disc images and
// installer archives do not change while they are mounted.
void StatusFacts::gather_data() {
    auto set = mounted_at(conf_.data);
    std::vector<Path> watched{conf_.data};
    std::vector<Path> folders;
    if (set) {
        watched.insert(watched.end(), set->sources.begin(), set->sources.end());
        for (const auto& layer : set->layers)
            if (const Path* dir = layer.facts().host_folder) folders.push_back(*dir);
    } else {
        folders.push_back(conf_.data);
    }
    const io::StdFs host;
    for (const Path& folder : folders) {
        watched.push_back(folder);
        if (auto entries = host.read_dir(folder))
            for (const auto& e : *entries)
                if (e.dir) watched.push_back(e.path);
    }
    std::string watched_stamp;
    for (const Path& p : watched) watched_stamp += "|" + host_stamp(p);

    auto movies = std::make_shared<std::vector<MovieFacts>>();
    std::map<std::string, MovieEntry> entries;
    std::string stamp = watched_stamp;
    Index index = data_entries(conf_.data).value_or(Index());
    for (IndexEntry& file : index) {
        std::string rel = std::move(file.path);
        const std::uint64_t bytes = file.size;
        std::string entry_stamp = std::to_string(bytes);
        if (auto file = host_file_of(conf_.data / rel)) {
            std::string file_stamp = host_stamp(*file);
            entry_stamp += "/" + file_stamp;
            watched.push_back(std::move(*file));
            watched_stamp += "|" + file_stamp;
        }
        stamp += "|" + rel + ":" + entry_stamp;

        MovieEntry entry;
        if (auto old = movie_entries_.find(rel); old != movie_entries_.end() && old->second.stamp == entry_stamp)
            entry = std::move(old->second);
        else
            entry = {entry_stamp, movie_facts(conf_.data, rel, bytes)};
        if (entry.facts) movies->push_back(*entry.facts);
        entries.emplace(std::move(rel), std::move(entry));
    }
    movie_entries_ = std::move(entries);
    gathered_.movies = std::move(movies);
    watched_ = std::move(watched);
    watched_stamp_ = std::move(watched_stamp);

    if (!gathered_.data || stamp != data_stamp_) {
        gathered_.data = std::make_shared<const DataFacts>(data_facts(conf_.data));
        data_stamp_ = std::move(stamp);
    }
}

std::optional<SoundFacts> StatusFacts::sound(const MovieFacts& movie) const {
    if (!conf_.cache) return std::nullopt;
    auto [wav, sidecar] = pcmcache::paths(*conf_.cache, movie.key);
    if (!io::host_is_file(wav)) return std::nullopt;
    return SoundFacts{cache_url(*conf_.cache, wav), fresh_check().ask(*conf_.cache, conf_.data / movie.path, movie.bytes)};
}

CacheFacts StatusFacts::cache() const {
    CacheFacts c;
    if (!conf_.cache) return c;
    c.ready = io::host_is_dir(pcmcache::entries_dir(*conf_.cache));
    const io::StdFs host;
    if (auto entries = host.read_dir(media::subs::packs_dir(*conf_.cache))) {
        std::vector<io::Entry> list = std::move(*entries);
        std::ranges::sort(list, [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const auto& e : list) {
            auto lang = e.dir ? std::nullopt : media::subs::pack_lang(e.name);
            if (!lang) continue;
            auto size = host.size(e.path);
            c.packs.push_back({std::move(*lang), cache_url(*conf_.cache, e.path), size ? *size : 0});
        }
    }
    return c;
}

std::optional<SavesFacts> StatusFacts::saves() const {
    if (!conf_.saves) return std::nullopt;
    auto slots = save::list(*conf_.saves);
    if (!slots) return SavesFacts{0, 0};
    // Every file but the slot names is a saved game.
    const std::size_t files = slots->size();
    const auto saves = std::ranges::count_if(*slots, [](const save::Slot& s) { return s.name != save::slots_file; });
    return SavesFacts{files, static_cast<std::size_t>(saves)};
}

StatusFacts& status_facts(const Conf& conf) {
    // Connection threads are never joined, so the facts live as long as the
    // process, like the Conf they describe.
    static StatusFacts* facts = new StatusFacts(conf);
    return *facts;
}

}  // namespace zq::serve
