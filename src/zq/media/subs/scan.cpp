/*
 * Finds the captioned movies of an English copy and matches them to the movies of the game data.
 * walk lists every file under the root, and scan opens each file's header first. Only files with a
 * described text track are read in full and turned into cues through visible_cues, keyed by
 * pcmcache::key. build then looks up each key in a MediaLib over the game data folder and accepts
 * a movie only when the two durations are close.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zq/io/io.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/media/subs/subs.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::media::subs {
namespace {

// The folder's identity for the visited set: its canonical form where the
// host knows it, else (inside a disc image or archive) its normal form.
Path identity(const Path& folder) {
    // weakly_canonical reports an error for paths the host cannot resolve. The lexical fallback
    // still makes "a/./b" and "a/b" the same folder.
    std::error_code ec;
    Path c = std::filesystem::weakly_canonical(folder, ec);
    return ec ? folder.lexically_normal() : c;
}

void walk_into(const Path& folder, std::vector<Path>& list, std::set<Path>& visited) {
    // The folder is marked as visited before it is read, so a folder reached again through a link
    // returns at once.
    if (!visited.insert(identity(folder)).second) return;
    auto entries = io::read_dir(folder);
    if (!entries) return;
    std::erase_if(*entries, [](const io::Entry& e) {
        auto name = e.path.filename();
        return name.empty() || name == "." || name == "..";
    });
    // Sorting makes the file order independent of the order read_dir returns entries in.
    std::sort(entries->begin(), entries->end(),
              [](const io::Entry& a, const io::Entry& b) { return a.path.compare(b.path) < 0; });
    for (const auto& e : *entries) {
        if (e.dir) walk_into(e.path, list, visited);
        else list.push_back(e.path);
    }
}

// Kind::Text alone is not enough: the track must also have a parsed text description.
bool has_text_track(const qt::Movie& m) {
    return std::any_of(m.tracks.begin(), m.tracks.end(),
                       [](const qt::Track& t) { return t.kind == qt::Kind::Text && t.text; });
}

// Where a scanned movie came from, relative to the English root.
std::string source_name(const Path& file, const Path& root) {
    // For root "/e", the file "/e/m/a.mov" gives "m/a.mov", while a file outside the root (rel
    // starts with "..") keeps its full path. Backslashes become slashes, so src looks the same on
    // every host.
    Path rel = file.lexically_relative(root);
    bool below = !rel.empty() && *rel.begin() != "..";
    std::string s = display(below ? rel : file);
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

// For example, a duration of 600 with timescale 600 gives 1000 ms; a timescale of 0 counts as 1.
std::uint64_t duration_ms(const qt::Movie& movie) {
    const unsigned __int128 v =
        static_cast<unsigned __int128>(movie.duration) * 1000 / (movie.timescale ? movie.timescale : 1);
    return v > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(v);
}

// The first match in read_dir order wins, and an unreadable folder falls back to itself.
Path english_root(const Path& folder) {
    if (auto entries = io::read_dir(folder))
        for (const auto& e : *entries)
            if (e.dir && iequals(e.name, "english")) return e.path;
    return folder;
}

void walk(const Path& folder, std::vector<Path>& list) {
    std::set<Path> visited;
    walk_into(folder, list, visited);
}

// Opening only the header first means non-movies cost just their top-level atom heads. Any failure
// skips the file silently, and the counters record how far each file got.
Scan scan(const Path& root) {
    Scan s;
    std::vector<Path> files;
    walk(root, files);
    for (const auto& path : files) {
        auto header = qt::Movie::open_header(path);
        if (!header) continue;
        ++s.quicktime;
        if (!has_text_track(*header)) continue;
        ++s.with_text;
        auto bytes = io::read(path);
        if (!bytes) continue;
        auto movie = qt::Movie::parse(*bytes);
        if (!movie) continue;
        auto cues = visible_cues(*movie, *bytes);
        if (cues.empty()) continue;
        std::string key = pcmcache::key(path);
        // The first movie seen under a key is kept. A later one with the same key is only counted,
        // and counted again as repeated_other when its cues differ.
        if (auto it = s.movies.find(key); it != s.movies.end()) {
            ++s.repeated;
            if (it->second.cues != cues) ++s.repeated_other;
            continue;
        }
        s.movies.emplace(std::move(key), Source{source_name(path, root), std::move(cues), duration_ms(*movie)});
    }
    return s;
}

// Only the top level and one level of sub-folders are indexed. An unreadable folder leaves the
// library empty, and a later entry whose lower-cased name matches an earlier one replaces it.
MediaLib::MediaLib(const Path& folder) {
    auto top = io::read_dir(folder);
    if (!top) return;
    for (const auto& e : *top) {
        if (!e.dir) {
            names_[ascii_lower(e.name)] = e.path;
            continue;
        }
        if (vfs::is_junk_dir(e.name)) continue;
        if (auto sub = io::read_dir(e.path))
            for (const auto& s : *sub) names_[ascii_lower(fmt::format("{}/{}", e.name, s.name))] = s.path;
    }
}

std::optional<Path> MediaLib::find(std::string_view key) const {
    auto it = names_.find(ascii_lower(key));
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

Built build(const Path& data_folder, const std::map<std::string, Source>& scanned, std::string_view lang) {
    MediaLib lib(data_folder);
    Built b;
    b.pack.lang = std::string(lang);
    for (const auto& [key, source] : scanned) {
        auto path = lib.find(key);
        if (!path) continue;
        auto movie = qt::Movie::open_header(*path);
        if (!movie) continue;
        const std::uint64_t here = duration_ms(*movie);
        // The difference is taken in the direction that cannot wrap. For example, here 10020
        // against English 10000 gives a gap of 20, which is used; 10050 gives 50, which is left
        // out. A key that is not found, or whose header fails to open, gets no report entry.
        const std::uint64_t gap = here > source.dur_ms ? here - source.dur_ms : source.dur_ms - here;
        if (gap <= max_duration_gap_ms) {
            b.pack.movies.emplace(key, PackMovie{source.src, source.dur_ms, source.cues});
            b.report.emplace(key, Match{true, 0, 0});
        } else {
            b.report.emplace(key, Match{false, here, source.dur_ms});
        }
    }
    return b;
}

}  // namespace zq::media::subs
