// The game data search: the candidates in their fixed order, judging each
// without mounting it, the scan of the folders next to the program with its
// ranking, and mounting the one taken.
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "zq/exetables/exetables.hpp"
#include "zq/io/io.hpp"
#include "zq/iso/iso.hpp"
#include "zq/locate/locate.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::locate {
namespace {

using Images = vfs::ImageCache;

std::vector<Path> list_of(std::span<const Path> paths) { return {paths.begin(), paths.end()}; }

bool has_metadata(const Path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// The files a strict candidate must hold: the game database, then the
// initial game state.
constexpr const char* required[] = {vfs::database_file, vfs::state_file};

// A candidate is judged whole (opened, checked, tested) before it is
// mounted, and only one that passes is mounted: a data set that is turned
// down would otherwise stay in the mount table and shadow its host folder
// for every candidate after it.
Result<Path> open_in(std::span<const Path> paths, bool strict, const Note& note, Images& images) {
    for (const Path& p : paths)
        if (!has_metadata(p)) return fail(ErrorKind::not_found, fmt::format("{}: not found", display(p)));
    const std::vector<Path> list = list_of(paths);
    auto missing = [&](const char* name) {
        return fail(ErrorKind::not_found, fmt::format("{}: no game data here ({} not found)", show(paths), name));
    };

    if (!vfs::needs_vfs(list)) {
        // One installed game folder, read straight from the host. It was
        // taken for holding the database in any letter case, so the test
        // looks the files up the same way.
        if (strict) {
            std::error_code ec;
            Path folder = std::filesystem::canonical(list.front(), ec);
            for (const char* name : required) {
                auto hit = ec ? std::nullopt : vfs::dir_lookup(folder, name);
                if (!hit || !io::host_is_file(*hit)) return missing(name);
            }
        }
        return vfs::data_root_lang(list, std::nullopt, note);
    }

    auto set = vfs::DataSet::open_lang(list, std::nullopt, &images);
    if (!set) return fail(set.error());
    if (auto installed = vfs::install(); !installed) return fail(installed.error());
    std::string fatal = vfs::announce(*set, set->check(), note);
    if (!fatal.empty()) return fail(ErrorKind::not_found, std::move(fatal));
    if (strict)
        for (const char* name : required)
            if (!set->file(name)) return missing(name);
    return vfs::mount(std::move(*set))->root;
}

std::vector<Path> game_images_in(const Path& dir, Images& images) {
    io::StdFs host;
    auto items = host.read_dir(dir);
    if (!items) return {};
    std::vector<Path> out;
    // The discs by the canonical path of the file that holds them: a cue
    // sheet and the binary file it names are one disc.
    std::set<Path> discs;
    auto add = [&](const Path& given, const Path& file) {
        std::error_code ec;
        Path canon = std::filesystem::canonical(file, ec);
        if (ec || !discs.insert(canon).second) return;
        out.push_back(given);
    };
    for (const io::Entry& e : *items) {
        // By content, whatever the name; cue sheets come below, after the
        // files they name.
        if (!host.is_file(e.path) || iso::is_cue(e.path) || !iso::is_image(e.path)) continue;
        if (!vfs::DataSet::open_lang({e.path}, std::nullopt, &images)) continue;
        add(e.path, e.path);
    }
    for (const io::Entry& e : *items) {
        if (!host.is_file(e.path) || !iso::is_cue(e.path)) continue;
        auto file = iso::cue_data_file(e.path);
        if (!file || !iso::is_image(*file)) continue;
        if (!vfs::DataSet::open_lang({e.path}, std::nullopt, &images)) continue;
        add(e.path, *file);
    }
    std::ranges::sort(out, host_path_less);
    return out;
}

// Compared field by field, smallest first.
struct RankKey {
    std::size_t findings;
    bool not_english;
    std::size_t images;  // more first
    Path first;

    bool operator<(const RankKey& o) const {
        if (findings != o.findings) return findings < o.findings;
        if (not_english != o.not_english) return !not_english;
        if (images != o.images) return images > o.images;
        return host_path_less(first, o.first);
    }
};

std::vector<Found> scan_in(std::span<const Path> dirs, const Note& note, Images& images) {
    std::vector<std::vector<Path>> groups;
    auto consider = [&](const Path& folder) {
        std::vector<Path> group = is_install_dir(folder) ? std::vector<Path>{folder} : game_images_in(folder, images);
        if (!group.empty() && std::ranges::find(groups, group) == groups.end()) groups.push_back(std::move(group));
    };
    io::StdFs host;
    for (const Path& d : dirs) {
        consider(d);
        auto items = host.read_dir(d);
        if (!items) continue;
        std::vector<Path> folders;
        for (const io::Entry& e : *items)
            if (!e.name.starts_with('.') && e.dir) folders.push_back(e.path);
        std::ranges::sort(folders, host_path_less);
        for (const Path& f : folders) consider(f);
    }

    std::vector<std::pair<RankKey, Found>> kept;
    for (const auto& group : groups) {
        auto set = vfs::DataSet::open_lang(group, std::nullopt, &images);
        if (!set) {
            note(fmt::format("next to the program: {} left out ({})", show(group), set.error().text()));
            continue;
        }
        auto findings = set->check();
        auto fatal = std::ranges::find_if(findings, &vfs::Finding::fatal);
        if (fatal != findings.end()) {
            note(fmt::format("next to the program: {} left out (no game database: {})", show(group), fatal->message));
            continue;
        }
        const bool english = is_english(*set);
        std::string text = findings.empty() ? "complete" : fmt::format("{} file(s) missing", findings.size());
        if (english) text += ", the English DVD Edition";
        text += set->images.empty() ? ", an installed game" : fmt::format(", {} disc image(s)", set->images.size());
        kept.emplace_back(RankKey{findings.size(), !english, set->images.size(), group.front()},
                          Found{group, std::move(text), Kind::beside});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<Found> out;
    for (auto& [key, found] : kept) {
        std::string_view taken = out.empty() && kept.size() > 1 ? " — taken: the most complete" : "";
        note(fmt::format("next to the program: {} ({}){}", show(found.paths), found.text, taken));
        out.push_back(std::move(found));
    }
    return out;
}

Outcome resolve_in(std::span<const Found> candidates, const Note& note, Images& images) {
    for (const Found& c : candidates) {
        auto root = open_in(c.paths, c.kind >= Kind::given, note, images);
        if (root) return Taken{*root, c};
        if (c.kind == Kind::dev || c.kind == Kind::remembered || c.kind == Kind::beside) {
            note(fmt::format("{} ({}): {}", show(c.paths), label(c.kind), root.error().text()));
            continue;
        }
        return fail(root.error());
    }
    return std::nullopt;
}

}  // namespace

std::vector<Found> Search::candidates(const Note& note) const {
    auto make = [](std::vector<Path> paths, Kind kind) {
        std::string text = show(paths);
        return Found{std::move(paths), std::move(text), kind};
    };
    if (!data.empty()) {
        std::vector<Path> paths = data;
        paths.insert(paths.end(), given.begin(), given.end());
        return {make(std::move(paths), Kind::data)};
    }
    if (!env.empty()) {
        if (!given.empty()) note(fmt::format("ZQ_DATA is set: the paths given ({}) are not used", show(given)));
        return {make(env, Kind::env)};
    }
    if (!given.empty()) return {make(given, Kind::given)};
    std::vector<Found> out;
    if (!dev.empty() && is_install_dir(dev)) out.push_back(make({dev}, Kind::dev));
    if (!remembered.empty()) {
        if (std::ranges::all_of(remembered, has_metadata)) out.push_back(make(remembered, Kind::remembered));
        else note(fmt::format("the remembered game data {} is gone", show(remembered)));
    }
    return out;
}

Outcome Search::resolve(const Note& note) const {
    // One search opens each disc image once, however many candidates and
    // groups name it.
    Images images;
    auto first = resolve_in(candidates(note), note, images);
    if (!first || *first) return first;
    return resolve_in(scan_in(beside, note, images), note, images);
}

std::vector<Found> scan(std::span<const Path> dirs, const Note& note) {
    Images images;
    return scan_in(dirs, note, images);
}

Outcome resolve(std::span<const Found> candidates, const Note& note) {
    Images images;
    return resolve_in(candidates, note, images);
}

Result<Path> open(std::span<const Path> paths, bool strict, const Note& note) {
    Images images;
    return open_in(paths, strict, note, images);
}

bool is_english(const vfs::DataSet& set) {
    // The DVD keeps each language's game in a folder of its own name: a
    // folder inside a disc image whose path passes through "english".
    for (const vfs::Layer& layer : set.layers) {
        const vfs::LayerFacts facts = layer.facts();
        if (!facts.image) continue;
        for (const std::string& piece : zq::split_list(facts.sub, '/'))
            if (iequals(piece, "english")) return true;
    }
    auto exe = set.read(vfs::program_file);
    if (!exe) return false;
    auto build = exetables::identify(*exe);
    return build && *build == exetables::Build::en_dvd;
}

}  // namespace zq::locate
