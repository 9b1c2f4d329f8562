// Where the game lies inside folders and disc images: the marker test for a
// game root, the bounded walks, the installed-game test, disc image files
// in folders, the language choice and the installer archives.
//
// Every scan lists and tests the host directly: once a data set is mounted,
// its source folders are shadowed by the virtual tree in the installed file
// access, yet a language data set must be able to open the same sources again.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "zq/gentee/gentee.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/check.hpp"
#include "zq/vfs/family.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/paths.hpp"
#include "zq/vfs/roots.hpp"
#include "zq/vfs/setups.hpp"
#include "zq/vfs/util.hpp"

namespace zq::vfs {
namespace {

const io::StdFs host;

// The five data folders: markers of a root, never containers of further roots.
constexpr std::string_view data_folders[] = {"kv", "kn", "ks", "kg", "kt"};
constexpr std::string_view file_markers[] = {
    "k.pff",    "k7.pff",   "navm.nmv", "nav1.nmv",   "nav2.nmv",   "nav3.nmv",
    "nav4.nmv", "nav5.nmv", "nav7.nmv", "karnex.hdb", "karnex.gam", "karnex.exe",
};
constexpr std::uint64_t min_setup_size = 65536;

bool one_of(std::string_view name, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}
bool is_data_folder(std::string_view low) { return one_of(low, data_folders); }
bool is_installer_folder(std::string_view low) { return low == "mininst" || low == "medinst"; }

std::optional<std::uint64_t> regular_size(const Path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Sniffing a file costs a few system calls; a thread is worth starting for
// this many files or more.
constexpr std::size_t sniffs_per_thread = 256;

bool ends_with_exe(std::string_view low) { return low.ends_with(".exe"); }

// The archive's game part, when it holds the game database.
std::optional<SetupFind> game_part(std::shared_ptr<gentee::Setup> setup, std::string path) {
    const auto& entries = setup->entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!iequals(entries[i].name, database_file)) continue;
        auto members = std::make_shared<const std::vector<std::size_t>>(game_entries(*setup, i));
        return SetupFind{std::move(setup), std::move(members), std::move(path)};
    }
    return std::nullopt;
}

// Whether the last part of a family, lower-cased, names the language.
bool named_for(std::string_view family_path, std::string_view lang) {
    auto slash = family_path.rfind('/');
    const std::string last =
        unicode_lower(slash == std::string_view::npos ? family_path : family_path.substr(slash + 1));
    const auto names = family_names(lang);
    return std::find(names.begin(), names.end(), last) != names.end();
}

bool cab_below(const iso::Image& image, std::size_t node, int depth) {
    for (std::size_t c : image.nodes[node].children) {
        const iso::Node& n = image.nodes[c];
        if (n.dir) {
            if (depth > 0 && cab_below(image, c, depth - 1)) return true;
        } else if (n.size > 4096 && unicode_lower(n.name).ends_with(".cab")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string relative_text(const Path& path, const Path& base) {
    Path rel = path.lexically_relative(base);
    std::string text;
    if (rel.empty() || *rel.begin() == "..") text = path.native();
    else if (rel != ".") text = rel.native();
    text = utf8_lossy(text);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void side_by_side(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    auto take = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
    };
    const std::size_t cores = std::max(1u, sys::usable_processors());
    const std::size_t threads = std::min(cores, n / std::max<std::size_t>(per_thread, 1));
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(take);
    take();
    for (auto& t : helpers) t.join();
}

std::optional<std::vector<io::Entry>> Listings::list(const Path& folder) {
    auto items = host.read_dir(folder);
    if (!items) return std::nullopt;
    // Every item's path is the folder's joined with its name, so the paths
    // sort as the names do.
    std::sort(items->begin(), items->end(),
              [](const io::Entry& a, const io::Entry& b) { return a.path.native() < b.path.native(); });
    return std::move(*items);
}

const std::vector<io::Entry>* Listings::of(const Path& folder) {
    auto [at, fresh] = known_.try_emplace(folder);
    if (fresh) at->second = list(folder);
    return at->second ? &*at->second : nullptr;
}

bool is_root_names(std::span<const std::pair<std::string, bool>> items) {
    for (const auto& [low, dir] : items)
        if (dir ? is_data_folder(low) : one_of(low, file_markers)) return true;
    return false;
}

namespace dir_roots {
void walk(const Path& folder, int depth, std::vector<Path>& out) {
    Listings lists;
    walk(folder, depth, out, lists);
}

void walk(const Path& folder, int depth, std::vector<Path>& out, Listings& lists) {
    // The folder given and its sub-folders are looked at again (for disc
    // images) and kept; the deeper ones are listed for this walk alone.
    std::optional<std::vector<io::Entry>> own;
    const std::vector<io::Entry>* items = nullptr;
    if (depth >= 2) {
        items = lists.of(folder);
    } else if ((own = Listings::list(folder))) {
        items = &*own;
    }
    if (!items) return;
    std::vector<std::pair<std::string, bool>> names;
    names.reserve(items->size());
    for (const io::Entry& e : *items) names.emplace_back(unicode_lower(e.name), e.dir);
    if (is_root_names(names)) {
        out.push_back(folder);
        if (depth <= 0) return;
        // A given folder that is itself a root is searched further only for
        // the installer's copies of the game folders.
        if (depth >= 3 && std::none_of(names.begin(), names.end(), [](const auto& n) {
                return n.second && is_installer_folder(n.first);
            }))
            return;
    } else if (depth <= 0) {
        return;
    }
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& [low, dir] = names[i];
        if (!dir || is_data_folder(low) || low.starts_with(".")) continue;
        walk((*items)[i].path, depth - 1, out, lists);
    }
}
}  // namespace dir_roots

namespace iso_roots {
void walk(const iso::Image& image, std::size_t node, const std::string& path, int depth, std::vector<IsoRoot>& out) {
    if (node >= image.nodes.size()) return;
    const auto& children = image.nodes[node].children;
    std::vector<std::pair<std::string, bool>> names;
    names.reserve(children.size());
    for (std::size_t c : children) names.emplace_back(unicode_lower(image.nodes[c].name), image.nodes[c].dir);
    if (is_root_names(names)) out.push_back({node, path});
    if (depth <= 0) return;
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (!names[i].second || is_data_folder(names[i].first)) continue;
        const std::string& name = image.nodes[children[i]].name;
        walk(image, children[i], path.empty() ? name : path + "/" + name, depth - 1, out);
    }
}
}  // namespace iso_roots

bool is_installed(const Path& folder, const std::vector<Path>& roots) {
    if (roots.empty() || roots.front() != folder) return false;
    return std::none_of(roots.begin(), roots.end(), [&](const Path& r) {
        return r.parent_path() == folder && is_installer_folder(unicode_lower(r.filename().native()));
    });
}

std::vector<Path> image_candidates(const Path& folder) {
    Listings lists;
    return image_candidates(folder, lists);
}

std::vector<Path> image_candidates(const Path& folder, Listings& lists) {
    std::vector<Path> out;
    const auto* items = lists.of(folder);
    if (!items) return out;
    // The usual names, and any other file whose content is a disc image:
    // a dump with no extension counts as much as an .iso. Opening tests
    // the named ones' content later. Sniffing takes regular files only,
    // so only the named ones need a status call of their own.
    std::vector<const io::Entry*> unnamed;
    std::vector<char> taken(items->size(), 0);
    for (std::size_t i = 0; i < items->size(); ++i) {
        const io::Entry& e = (*items)[i];
        if (e.dir) continue;
        if (!iso::has_image_extension(e.path)) unnamed.push_back(&e);
        else if (regular_size(e.path)) taken[i] = 1;
    }
    // A folder of many other files (a game's own, a download folder) is
    // looked through side by side; the results keep the listing's order.
    std::vector<char> sniffed(unnamed.size(), 0);
    side_by_side(unnamed.size(), sniffs_per_thread, [&](std::size_t i) { sniffed[i] = iso::is_image(unnamed[i]->path); });
    for (std::size_t i = 0; i < unnamed.size(); ++i)
        if (sniffed[i]) taken[static_cast<std::size_t>(unnamed[i] - items->data())] = 1;
    for (std::size_t i = 0; i < items->size(); ++i)
        if (taken[i]) out.push_back((*items)[i].path);
    return out;
}

std::vector<Path> sub_images(const Path& folder) {
    Listings lists;
    return sub_images(folder, lists);
}

std::vector<Path> sub_images(const Path& folder, Listings& lists) {
    std::vector<Path> out;
    const auto* items = lists.of(folder);
    if (!items) return out;
    for (const io::Entry& e : *items) {
        if (!e.dir || e.path.filename().native().starts_with(".")) continue;
        for (Path& p : image_candidates(e.path, lists)) out.push_back(std::move(p));
    }
    return out;
}

std::string family(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) return std::string(prio(path) == 2 ? path : path.substr(0, slash));
    return prio(path) < 2 ? std::string() : std::string(path);
}

std::vector<std::string> family_names(std::string_view lang) {
    const std::string l = ascii_lower(lang);
    if (l == "fr" || l == "french" || l == "francais") return {"francais", "french", "fran\u00e7ais"};
    if (l == "de" || l == "german") return {"deutsch", "german"};
    return {"english"};
}

FamilyChoice one_family(const std::vector<std::string>& paths, Lang lang) {
    FamilyChoice choice;
    std::vector<std::string> fams;
    fams.reserve(paths.size());
    for (const auto& p : paths) fams.push_back(family(p));
    std::vector<std::string> sorted = fams;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    std::vector<std::string> tops;
    if (std::binary_search(sorted.begin(), sorted.end(), std::string())) {
        tops.emplace_back();
    } else {
        for (const auto& f : sorted) {
            bool below = std::any_of(sorted.begin(), sorted.end(), [&](const std::string& g) {
                return g != f && f.size() > g.size() && f.starts_with(g) && f[g.size()] == '/';
            });
            if (!below) tops.push_back(f);
        }
    }
    auto keep_all = [&] {
        for (std::size_t i = 0; i < paths.size(); ++i) choice.kept.push_back(i);
        return choice;
    };
    // Sibling folders none of which is named for a language (copied discs
    // CD1 … CD7 in one folder) are all part of the game: no choice is made.
    const bool any_language = std::any_of(tops.begin(), tops.end(), [](const std::string& t) {
        return named_for(t, "en") || named_for(t, "fr") || named_for(t, "de");
    });
    if (tops.size() < 2 || !any_language) return keep_all();

    auto named = [&](std::string_view l) -> const std::string* {
        for (const auto& t : tops)
            if (named_for(t, l)) return &t;
        return nullptr;
    };
    const std::string* pick = lang ? named(*lang) : nullptr;
    if (!pick) pick = named("en");
    if (!pick) pick = &tops.front();
    const std::string chosen = *pick;
    for (const auto& t : tops)
        if (t != chosen) choice.left_out.push_back(t);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& f = fams[i];
        if (f == chosen || (f.size() > chosen.size() && f.starts_with(chosen) && f[chosen.size()] == '/'))
            choice.kept.push_back(i);
    }
    choice.chosen = chosen;
    return choice;
}

std::vector<std::size_t> game_entries(const gentee::Setup& archive, std::size_t database) {
    std::vector<std::size_t> out;
    const auto& entries = archive.entries();
    if (database >= entries.size()) return out;
    const std::uint32_t extra = entries[database].extra;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].extra == extra) out.push_back(i);
    return out;
}

std::vector<SetupFind> dir_setups(const Path& folder, const std::vector<DirRoot>& roots,
                                  std::vector<std::string>* damaged) {
    std::vector<Path> places{folder};
    for (const auto& r : roots)
        if (r.path != folder) places.push_back(r.path);
    std::vector<SetupFind> out;
    Listings lists;
    for (const Path& place : places) {
        const auto* items = lists.of(place);
        if (!items) continue;
        for (const io::Entry& e : *items) {
            if (e.dir || !ends_with_exe(unicode_lower(e.name))) continue;
            auto size = regular_size(e.path);
            if (!size || *size < min_setup_size) continue;
            auto source = gentee::FileSource::open(e.path);
            if (!source) continue;
            auto setup = gentee::Setup::open(*source);
            if (!setup) {
                if (damaged && gentee::is_damaged(setup.error()))
                    damaged->push_back(fmt::format("{}: {}", display(e.path), setup.error().text()));
                continue;
            }
            if (auto find = game_part(*setup, relative_text(e.path, folder))) out.push_back(std::move(*find));
        }
    }
    return out;
}

std::vector<SetupFind> iso_setups(const std::shared_ptr<iso::Image>& image, const std::vector<IsoRoot>& roots,
                                  std::vector<std::string>* damaged) {
    std::vector<IsoRoot> places{{0, ""}};
    for (const auto& r : roots)
        if (r.node != 0) places.push_back(r);
    std::vector<SetupFind> out;
    for (const IsoRoot& place : places) {
        for (std::size_t c : image->nodes[place.node].children) {
            const iso::Node& n = image->nodes[c];
            if (n.dir || n.size < min_setup_size || !ends_with_exe(unicode_lower(n.name))) continue;
            auto setup = gentee::Setup::open(std::make_shared<gentee::IsoSource>(image, c));
            std::string path = place.path.empty() ? n.name : place.path + "/" + n.name;
            if (!setup) {
                if (damaged && gentee::is_damaged(setup.error()))
                    damaged->push_back(fmt::format("{} [{}]/{}: {}", display(image->path), image->label, path,
                                                   setup.error().text()));
                continue;
            }
            if (auto find = game_part(*setup, std::move(path))) out.push_back(std::move(*find));
        }
    }
    return out;
}

bool has_cab(const iso::Image& image) { return !image.nodes.empty() && cab_below(image, 0, 2); }

}  // namespace zq::vfs
