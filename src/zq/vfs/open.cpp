// Opening the player's game data: disc images, folders of images, copied
// discs and installed game folders, in any mix, stacked into one data set
// whose layer order decides which copy of a file wins; and mounting it.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "zq/gentee/gentee.hpp"
#include "zq/io/io.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/family.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/mount.hpp"
#include "zq/vfs/paths.hpp"
#include "zq/vfs/roots.hpp"
#include "zq/vfs/setups.hpp"
#include "zq/vfs/startup.hpp"
#include "zq/vfs/util.hpp"

namespace zq::vfs {
namespace {

// prio of the root's folder (0 for an installer layer), a lower-cased name
// (the given folder's or the disc's label), an order number (1000 + source
// index for folders, the image's position for images), the root's depth.
using Key = std::tuple<std::uint8_t, std::string, std::size_t, std::size_t>;

std::size_t depth(std::string_view path) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) ++n;
        i = j + 1;
    }
    return n;
}

std::unexpected<Error> message(ErrorKind kind, std::string text) { return fail(kind, std::move(text)); }

Result<Path> resolve(const Path& p) {
    auto c = io::canonical(p);
    if (!c) return message(ErrorKind::not_found, fmt::format("{}: {}", display(p), c.error().text()));
    return c;
}

// Images that some data set still holds, by canonical path. A language data
// set opens the same discs again; while the game data's data set keeps an
// image open, the second opening takes it as it is instead of reading every
// directory of the disc once more. An image is immutable, so sharing it is
// safe; a file that changed since (other size, time or identity) is opened anew.
struct HeldImage {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    std::weak_ptr<iso::Image> image;
};
std::mutex held_lock;
std::map<Path, HeldImage> held;

Result<std::shared_ptr<iso::Image>> open_image(const Path& canon) {
    struct stat st{};
    const bool known = ::stat(canon.c_str(), &st) == 0;
    auto same = [&](const HeldImage& h) {
        return h.dev == st.st_dev && h.ino == st.st_ino && h.size == st.st_size &&
               h.mtime.tv_sec == sys::modified(st).tv_sec && h.mtime.tv_nsec == sys::modified(st).tv_nsec;
    };
    if (known) {
        std::lock_guard lock(held_lock);
        if (auto it = held.find(canon); it != held.end() && same(it->second))
            if (auto img = it->second.image.lock()) return img;
    }
    auto img = iso::Image::open(canon);
    if (!img || !known) return img;
    std::lock_guard lock(held_lock);
    std::erase_if(held, [](const auto& h) { return h.second.image.expired(); });
    held[canon] = HeldImage{st.st_dev, st.st_ino, st.st_size, sys::modified(st), *img};
    return img;
}

// Opens the disc images among files side by side, into cache: reading an
// image's directory tree is most of the work of opening a data set, and
// every image is read on its own. The sources are then read in order as
// before, taking the images from the cache, so layers, notes and messages
// come out the same; an image that fails here is opened again in its turn,
// and its error said there. Cue sheets stand for their data files.
void open_side_by_side(const std::vector<Path>& files, ImageCache& cache) {
    std::vector<Path> todo;
    for (const Path& f : files) {
        struct stat st{};
        if (::stat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        Path file = f;
        if (iso::is_cue(f)) {
            auto data = iso::cue_data_file(f);
            if (!data) continue;
            file = *data;
        }
        auto canon = resolve(file);
        if (canon && !cache.contains(*canon) && std::find(todo.begin(), todo.end(), *canon) == todo.end())
            todo.push_back(*canon);
    }
    if (todo.size() < 2) return;
    std::vector<std::shared_ptr<iso::Image>> got(todo.size());
    side_by_side(todo.size(), 1, [&](std::size_t i) {
        if (auto img = open_image(todo[i])) got[i] = *img;
    });
    for (std::size_t i = 0; i < todo.size(); ++i)
        if (got[i]) cache.emplace(todo[i], std::move(got[i]));
}

// What a folder given as a source holds: the game roots in and below it,
// and the disc images in it (or, when it has neither, in its sub-folders).
// Found before anything is stacked, side by side with the other sources.
struct FolderScan {
    Result<Path> canon = Path();
    std::vector<Path> roots;
    bool installed = false;
    std::vector<Path> candidates;  // sorted
    Listings lists;                // the folder's and its sub-folders', for a later look one level down
};

FolderScan scan_folder(const Path& path) {
    FolderScan scan;
    scan.canon = resolve(path);
    if (!scan.canon) return scan;
    const Path& c = *scan.canon;
    dir_roots::walk(c, 3, scan.roots, scan.lists);
    scan.installed = is_installed(c, scan.roots);
    scan.candidates = image_candidates(c, scan.lists);
    if (scan.candidates.empty() && scan.roots.empty()) scan.candidates = sub_images(c, scan.lists);
    std::sort(scan.candidates.begin(), scan.candidates.end());
    return scan;
}

// The working state of one open_lang call.
struct Opening {
    Lang lang;
    std::set<Path> opened;  // canonical image paths
    std::vector<Layer> front;
    std::vector<std::pair<Key, Layer>> keyed;
    std::vector<std::shared_ptr<iso::Image>> images;
    std::vector<std::string> skipped, chosen, notes, damaged;
    std::size_t source = 0;
    ImageCache* cache = nullptr;

    Result<void> image(const Path& path);
    Result<void> folder(FolderScan scan);
};

Result<void> Opening::image(const Path& given) {
    // A cue sheet stands for the binary file of its data track; the disc is
    // then known by that file, so the sheet and the file together count once.
    Path path = given;
    if (iso::is_cue(given)) {
        auto data = iso::cue_data_file(given);
        if (!data) return message(data.error().kind, data.error().text());
        path = *data;
    }
    auto canon = resolve(path);
    if (!canon) return fail(canon.error());
    if (!opened.insert(*canon).second) return {};
    std::shared_ptr<iso::Image> img;
    if (cache) {
        if (auto it = cache->find(*canon); it != cache->end()) img = it->second;
    }
    if (!img) {
        auto opened_image = open_image(*canon);
        if (!opened_image) return fail(opened_image.error());
        img = *opened_image;
        if (cache) cache->emplace(*canon, img);
    }
    const std::string shown = display(img->path);

    std::vector<IsoRoot> roots;
    iso_roots::walk(*img, 0, "", 3, roots);
    std::vector<std::string> paths;
    for (const auto& r : roots) paths.push_back(r.path);
    FamilyChoice choice = one_family(paths, lang);
    for (const auto& f : choice.left_out) skipped.push_back(fmt::format("{} [{}]/{}", shown, img->label, f));
    if (choice.chosen) chosen.push_back(fmt::format("{} [{}]/{}", shown, img->label, *choice.chosen));
    std::vector<IsoRoot> kept;
    for (std::size_t i : choice.kept) kept.push_back(roots[i]);

    std::vector<SetupFind> setups;
    const std::size_t damaged_before = damaged.size();
    if (std::none_of(kept.begin(), kept.end(), [&](const IsoRoot& r) { return img->child(r.node, database_file); }))
        setups = iso_setups(img, kept, &damaged);
    if (kept.empty() && setups.empty()) {
        // A disc whose only game files lie in an installer that cannot be
        // read says so, and which installer it is.
        std::string why;
        // A cut image may have lost every game file; the cut is then the reason.
        if (img->cut_short) why += "; " + img->warnings.front();
        for (std::size_t i = damaged_before; i < damaged.size(); ++i)
            why += fmt::format("; an installer on it is damaged: {}", damaged[i]);
        return message(ErrorKind::not_found,
                       fmt::format("{} (volume {}): no game files on this disc image{}", shown, img->label, why));
    }

    const std::size_t n = images.size();
    const std::string label = unicode_lower(img->label);
    for (const IsoRoot& r : kept)
        keyed.emplace_back(Key{static_cast<std::uint8_t>(prio(r.path)), label, n, depth(r.path)},
                           Layer{Layer::Iso{r.node, img, r.path}});
    for (SetupFind& s : setups)
        keyed.emplace_back(Key{0, label, n, depth(s.path)},
                           Layer{Layer::Setup{std::move(s.setup), std::move(s.members),
                                              fmt::format("{} [{}]/{}", shown, img->label, s.path)}});
    notes.insert(notes.end(), img->warnings.begin(), img->warnings.end());
    images.push_back(img);
    return {};
}

Result<void> Opening::folder(FolderScan scan) {
    if (!scan.canon) return fail(scan.canon.error());
    const Path& c = *scan.canon;
    const std::vector<Path>& roots = scan.roots;
    const bool installed = scan.installed;
    std::vector<Path>& candidates = scan.candidates;
    if (roots.empty() && candidates.empty())
        return message(ErrorKind::not_found,
                       fmt::format("{}: no game files ({}) and no disc images (.iso / .mdf / .bin / .img) "
                                   "here or in its sub-folders",
                                   display(c), database_file));

    // Whether an installer among the folders' own files was taken, which
    // may hold the database the folders lack.
    bool setup_taken = false;
    const std::size_t keyed_before = keyed.size();
    if (installed) {
        front.push_back(Layer{Layer::Dir{c}});
        if (!dir_lookup(c, database_file))
            for (SetupFind& s : dir_setups(c, {}, &damaged)) {
                front.push_back(Layer{Layer::Setup{std::move(s.setup), std::move(s.members), display(c / s.path)}});
                setup_taken = true;
            }
    } else if (candidates.empty()) {
        std::vector<DirRoot> all;
        std::vector<std::string> rels;
        for (const Path& r : roots) {
            all.push_back({r, relative_text(r, c)});
            rels.push_back(all.back().rel);
        }
        FamilyChoice choice = one_family(rels, lang);
        for (const auto& f : choice.left_out) skipped.push_back(fmt::format("{}/{}", display(c), f));
        if (choice.chosen) chosen.push_back(fmt::format("{}/{}", display(c), *choice.chosen));
        std::vector<DirRoot> kept;
        for (std::size_t i : choice.kept) kept.push_back(all[i]);
        const std::string base = unicode_lower(c.filename().native());
        const std::size_t order = 1000 + source;
        if (std::none_of(kept.begin(), kept.end(), [](const DirRoot& r) { return dir_lookup(r.path, database_file); }))
            for (SetupFind& s : dir_setups(c, kept, &damaged)) {
                keyed.emplace_back(
                    Key{0, base, order, depth(s.path)},
                    Layer{Layer::Setup{std::move(s.setup), std::move(s.members), display(c / s.path)}});
                setup_taken = true;
            }
        for (const DirRoot& r : kept) {
            // A root reached through a link is served from its canonical
            // folder (lookups confine themselves to it); the order key keeps
            // the path the walk took.
            std::error_code ec;
            Path real = std::filesystem::canonical(r.path, ec);
            keyed.emplace_back(Key{static_cast<std::uint8_t>(prio(r.rel)), base, order, depth(r.rel)},
                               Layer{Layer::Dir{ec ? r.path : real}});
        }
    }
    // A folder laid out as an installed game beside a folder of disc images
    // (the demo's InstalledGame/ and discs/): when the game folders hold no
    // database and no installer was found for it, the images one level down
    // are taken as well.
    if (!roots.empty() && candidates.empty() && !setup_taken &&
        std::none_of(roots.begin(), roots.end(), [](const Path& r) { return dir_lookup(r, database_file); })) {
        candidates = sub_images(c, scan.lists);
        std::sort(candidates.begin(), candidates.end());
        open_side_by_side(candidates, *cache);
        // The game folders come before those images, as an installed game
        // given before its discs does.
        if (!candidates.empty()) {
            auto mine = keyed.begin() + static_cast<std::ptrdiff_t>(keyed_before);
            std::stable_sort(mine, keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto it = mine; it != keyed.end(); ++it) front.push_back(std::move(it->second));
            keyed.erase(mine, keyed.end());
        }
    }
    for (const Path& candidate : candidates) {
        Path file = candidate;
        if (iso::is_cue(candidate)) {
            // A cue sheet in a folder that cannot be followed is said, not
            // fatal: the folder's other discs still count.
            auto data = iso::cue_data_file(candidate);
            if (!data) {
                notes.push_back(data.error().text());
                continue;
            }
            file = *data;
        }
        if (!iso::is_image(file)) continue;
        if (auto r = image(file); !r) return r;
    }
    return {};
}

bool is_folder(const Path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<Path> absolute_path(const Path& path) {
    if (path.empty()) return fail(ErrorKind::invalid_input, "cannot make an empty path absolute");
    Path abs = path;
    if (!path.is_absolute()) {
        std::error_code ec;
        Path cwd = std::filesystem::current_path(ec);
        if (ec) return fail(os_error(ec.value()));
        abs = cwd / path;
    }
    Path out;
    for (const Path& part : abs)
        if (!part.empty() && part.native() != ".") out /= part;
    return out;
}

Result<DataSet> DataSet::open_lang(const std::vector<Path>& paths, Lang lang) {
    return open_lang(paths, lang, nullptr);
}

Result<DataSet> DataSet::open_lang(const std::vector<Path>& paths, Lang lang, ImageCache* images) {
    if (paths.empty()) return message(ErrorKind::invalid_input, "no data source");
    DataSet set;
    auto root = absolute_path(paths.front());
    if (!root)
        return message(root.error().kind, fmt::format("{}: {}", display(paths.front()), root.error().text()));
    set.root = *root;

    Opening o;
    o.lang = lang;
    ImageCache opened_here;
    o.cache = images ? images : &opened_here;
    // The folders are listed and looked through side by side, then every
    // disc image given or found in them is opened side by side; the sources
    // are then stacked one after the other as given, so layers and messages
    // keep their order.
    std::vector<std::size_t> folders;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (is_folder(paths[i])) folders.push_back(i);
    std::vector<std::optional<FolderScan>> scans(paths.size());
    side_by_side(folders.size(), 1, [&](std::size_t k) { scans[folders[k]] = scan_folder(paths[folders[k]]); });
    std::vector<Path> files = paths;
    for (const auto& scan : scans)
        if (scan) files.insert(files.end(), scan->candidates.begin(), scan->candidates.end());
    open_side_by_side(files, *o.cache);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const Path& p = paths[i];
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) {
            Error e = last_os_error();
            return message(e.kind, fmt::format("{}: {}", display(p), e.text()));
        }
        auto r = S_ISREG(st.st_mode) ? o.image(p) : o.folder(scans[i] ? std::move(*scans[i]) : scan_folder(p));
        if (!r) return fail(r.error());
        ++o.source;
    }
    std::stable_sort(o.keyed.begin(), o.keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    set.layers = std::move(o.front);
    for (auto& [key, layer] : o.keyed) set.layers.push_back(std::move(layer));
    if (set.layers.empty()) {
        // What was read around (a cue sheet whose file is missing, say) is
        // then the likely reason, and is said with it.
        std::string why;
        for (const auto& n : o.notes) why += (why.empty() ? " (" : "; ") + n;
        if (!why.empty()) why += ")";
        return message(ErrorKind::not_found, fmt::format("{}: no game files found{}", display(set.root), why));
    }
    set.images = std::move(o.images);
    set.skipped = std::move(o.skipped);
    set.sources = paths;
    set.chosen = std::move(o.chosen);
    set.notes = std::move(o.notes);
    set.damaged_setups = std::move(o.damaged);
    return set;
}

bool needs_vfs(const std::vector<Path>& paths) {
    if (paths.size() != 1 || !is_folder(paths.front())) return true;
    std::error_code ec;
    Path c = std::filesystem::canonical(paths.front(), ec);
    if (ec) return true;
    std::vector<Path> roots;
    dir_roots::walk(c, 3, roots);
    return !is_installed(c, roots);
}

std::string announce(const DataSet& set, const std::vector<Finding>& findings, const Log& log) {
    for (const auto& img : set.images)
        log(fmt::format("disc image {} — volume {}{}", display(img->path), img->label, img->joliet ? " (Joliet)" : ""));
    for (const Layer& layer : set.layers) log(fmt::format("  game files from {}", layer.describe()));
    for (const auto& s : set.skipped) log(fmt::format("  left out {} (another language's folder on the disc)", s));
    for (const auto& n : set.notes) log(fmt::format("warning: {}", n));
    for (const auto& d : set.damaged_setups) log(fmt::format("warning: {} (its game files are left out)", d));
    for (const auto& w : irregular_files(set)) log(fmt::format("warning: {}", w));
    std::string fatal;
    for (const Finding& f : findings) {
        if (!f.fatal) {
            log(fmt::format("warning: {}", f.message));
        } else {
            if (!fatal.empty()) fatal += "; ";
            fatal += f.message;
        }
    }
    return fatal;
}

Result<Path> data_root_lang(const std::vector<Path>& paths, Lang lang, const Log& log, Findings findings_do) {
    if (!needs_vfs(paths)) {
        // An installed folder is read as it is; only what would stop its
        // readers is said.
        std::error_code ec;
        Path folder = std::filesystem::canonical(paths.front(), ec);
        if (!ec)
            for (const auto& w : irregular_files(folder)) log(fmt::format("warning: {}", w));
        return paths.front();
    }
    auto set = DataSet::open_lang(paths, lang);
    if (!set) return fail(set.error());
    if (auto installed = install(); !installed) return fail(installed.error());
    std::vector<Finding> findings = set->check();
    std::string fatal = announce(*set, findings, log);
    auto mounted = mount(std::move(*set));
    if (findings_do == Findings::warn) {
        for (const Finding& f : findings)
            if (f.fatal) log(fmt::format("warning: {}", f.message));
        fatal.clear();
    }
    if (!fatal.empty()) return fail(ErrorKind::not_found, std::move(fatal));
    return mounted->root;
}

Result<Path> data_root(const std::vector<Path>& paths, const Log& log) {
    return data_root_lang(paths, std::nullopt, log);
}

Result<Path> data_root_logged(std::string_view label, const std::vector<Path>& paths, Findings findings) {
    return data_root_lang(
        paths, std::nullopt, [&](std::string_view line) { fmt::print(stderr, "{}: {}\n", label, line); }, findings);
}

}  // namespace zq::vfs
