/*
 * Answers game-path questions over a data set's ordered layers, and finds names in host folders
 * regardless of case. Each lookup builds one Query, whose lower-cased key is shared by all layers.
 * hits gathers every layer's answer, file takes the first, and read, size and read_at go through
 * file. read_dir merges the listings of every folder hit. Hit and Layer hold variants and forward
 * each call to the kind they hold.
 */
#include <sys/stat.h>

#include <unordered_set>

#include <fmt/format.h>

#include "zq/io/io.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/paths.hpp"

namespace zq::vfs {
namespace {

// Host folders are listed straight from the host, never through VfsFs.
const io::StdFs host;

// A game path may name nothing outside its data set: a root, a drive or a
// ".." part rules it out. Repeated and trailing separators vanish.
bool acceptable(const Path& path) {
    for (const Path& part : path) {
        if (part.has_root_name() || part.has_root_directory()) return false;
        if (part.native() == "..") return false;
    }
    return true;
}

bool is_top(const Path& path) {
    // True for "", "." and "./", the paths naming the data set's top, where read_dir hides the
    // installer folders.
    for (const Path& part : path)
        if (!part.empty() && part.native() != ".") return false;
    return true;
}

// root joined with a game path, as messages and listings show it.
Path joined(const Path& root, const Path& path) { return path.empty() ? root : root / path; }

Error not_in_data(const Path& root, const Path& path) {
    return Error{ErrorKind::not_found, fmt::format("{}: not in the game data", display(joined(root, path)))};
}

}  // namespace

std::string slash_lower(const Path& path) {
    std::string key;
    for (const Path& part : path) {
        const std::string& c = part.native();
        // ".." is dropped, not resolved, so "a/../b" keys as "a/b". "/Data//NAV1.NMV" keys as
        // "data/nav1.nmv".
        if (c.empty() || c == "." || c == ".." || part.has_root_name() || part.has_root_directory()) continue;
        if (!key.empty()) key += '/';
        key += unicode_lower(c);
    }
    return key;
}

std::optional<Path> dir_lookup(const Path& folder, const Path& path) {
    Path at = folder / path;
    struct stat st{};
    // The exact name is tried first. Only when stat fails is each part matched against a listing
    // of the folder reached so far, comparing unicode_lower forms; the first listed match wins
    // when several names fold alike.
    if (::stat(at.c_str(), &st) != 0) {
        at = folder;
        for (const Path& part : path) {
            const std::string& c = part.native();
            if (c.empty() || c == "." || c == ".." || part.has_root_name() || part.has_root_directory()) continue;
            const std::string want = unicode_lower(c);
            auto items = host.read_dir(at);
            // An unreadable folder, or a part with no match, ends the search with nothing.
            if (!items) return std::nullopt;
            const io::Entry* match = nullptr;
            for (const io::Entry& e : *items) {
                if (unicode_lower(e.path.filename().native()) == want) {
                    match = &e;
                    break;
                }
            }
            if (!match) return std::nullopt;
            at = match->path;
        }
    }
    // Either way, the answer is the canonical path, or nothing when canonical fails or io::inside
    // rejects it against folder.
    auto real = io::canonical(at);
    if (!real || !io::inside(*real, folder)) return std::nullopt;
    return std::move(*real);
}

// Every kind of hit is a file or a folder, and every kind of layer answers
// the layer questions: the forwarding below is the only place that names
// them all.
template <class... K>
constexpr bool hit_kinds(std::variant<K...>*) {
    // Each kind must satisfy exactly one of FileHit and DirHit. An alternative that satisfies
    // neither or both stops compilation at the static_assert below.
    return ((FileHit<K> != DirHit<K>)&&...);
}
template <class... K>
constexpr bool layer_kinds(std::variant<K...>*) {
    return (LayerKind<K> && ...);
}
static_assert(hit_kinds(static_cast<decltype(Hit::kind)*>(nullptr)), "each hit kind is a file or a folder");
static_assert(layer_kinds(static_cast<decltype(Layer::kind)*>(nullptr)), "each layer kind answers lookups");

const std::string& Query::key() const {
    // Computed on first use only. hits hands one Query to every layer, so the key is built once
    // per lookup.
    if (!key_) key_ = slash_lower(path_);
    return *key_;
}

bool Hit::is_dir() const {
    return std::visit([](const auto& k) { return DirHit<std::decay_t<decltype(k)>>; }, kind);
}

// Folders never get to the file questions: file() hands out file hits only.
Result<std::uint64_t> Hit::size() const {
    // Folder kinds answer 0 here; in the calls below they give empty bytes, 0 bytes read, a null
    // host path and no archive entry. list is the mirror case: file kinds list nothing and
    // succeed.
    return std::visit(
        [](const auto& k) -> Result<std::uint64_t> {
            if constexpr (FileHit<std::decay_t<decltype(k)>>) return k.size();
            else return 0;
        },
        kind);
}

Result<Bytes> Hit::read() const {
    return std::visit(
        [](const auto& k) -> Result<Bytes> {
            if constexpr (FileHit<std::decay_t<decltype(k)>>) return k.read();
            else return Bytes{};
        },
        kind);
}

Result<std::size_t> Hit::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    return std::visit(
        [&](const auto& k) -> Result<std::size_t> {
            if constexpr (FileHit<std::decay_t<decltype(k)>>) return k.read_at(offset, buffer);
            else return 0;
        },
        kind);
}

const Path* Hit::host_path() const {
    return std::visit(
        [](const auto& k) -> const Path* {
            if constexpr (FileHit<std::decay_t<decltype(k)>>) return k.host_path();
            else return nullptr;
        },
        kind);
}

std::optional<ArchiveEntry> Hit::archive_entry() const {
    return std::visit(
        [](const auto& k) -> std::optional<ArchiveEntry> {
            if constexpr (FileHit<std::decay_t<decltype(k)>>) return k.archive_entry();
            else return std::nullopt;
        },
        kind);
}

Result<void> Hit::list(const Offer& offer) const {
    return std::visit(
        [&](const auto& k) -> Result<void> {
            if constexpr (DirHit<std::decay_t<decltype(k)>>) return k.list(offer);
            else return {};
        },
        kind);
}

std::optional<Hit> Layer::lookup(const Query& query) const {
    return std::visit([&](const auto& k) { return k.lookup(query); }, kind);
}

std::string Layer::describe() const {
    return std::visit([](const auto& k) { return k.describe(); }, kind);
}

LayerFacts Layer::facts() const {
    return std::visit([](const auto& k) { return k.facts(); }, kind);
}

std::vector<Hit> DataSet::hits(const Path& path) const {
    std::vector<Hit> out;
    // A rejected path has no hits, so file and every read through it report the path as not in the
    // game data.
    if (!acceptable(path)) return out;
    const Query query(path);
    for (const Layer& layer : layers)
        if (auto hit = layer.lookup(query)) out.push_back(std::move(*hit));
    return out;
}

Result<Hit> DataSet::file(const Path& path) const {
    auto all = hits(path);
    // Hits keep layer order, and only the first decides. Where the first layer holding the name
    // has a folder, a file of that name in a later layer is never reached.
    if (all.empty() || all.front().is_dir()) return fail(not_in_data(root, path));
    return std::move(all.front());
}

Result<Bytes> DataSet::read(const Path& path) const {
    auto hit = file(path);
    if (!hit) return fail(hit.error());
    return hit->read();
}

Result<std::uint64_t> size(const Hit& hit) { return hit.size(); }

Result<std::size_t> read_at(const Hit& hit, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return hit.read_at(offset, buffer);
}

Result<std::uint64_t> DataSet::size(const Path& path) const {
    auto hit = file(path);
    if (!hit) return fail(hit.error());
    return hit->size();
}

Result<std::size_t> DataSet::read_at(const Path& path, std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    auto hit = file(path);
    if (!hit) return fail(hit.error());
    return hit->read_at(offset, buffer);
}

Result<std::vector<io::Entry>> DataSet::read_dir(const Path& path) const {
    const Path listed = joined(root, path);
    const bool top = is_top(path);
    std::unordered_set<std::string> seen;
    std::vector<io::Entry> out;
    // Names are deduplicated by their unicode_lower form, so the first layer to offer a name hides
    // that name, in any case, from later layers. At the top, folders named mininst or medinst in
    // any case are left out.
    const Offer offer = [&](std::string name, const Path& file_name, bool dir) {
        std::string low = unicode_lower(name);
        if (top && dir && (low == "mininst" || low == "medinst")) return;
        if (!seen.insert(std::move(low)).second) return;
        out.push_back(io::Entry{std::move(name), listed / file_name, dir});
    };
    bool any_dir = false;
    // File hits at the path are passed over. A listing error from any folder hit fails the whole
    // call and discards the names gathered so far.
    for (const Hit& h : hits(path)) {
        if (!h.is_dir()) continue;
        any_dir = true;
        if (auto listed_ok = h.list(offer); !listed_ok) return fail(listed_ok.error());
    }
    // The path is not found only when no layer has a folder there; folder hits that list nothing
    // give an empty listing.
    if (!any_dir)
        return fail(ErrorKind::not_found, fmt::format("{}: no such directory in the game data", display(listed)));
    return out;
}

int prio(std::string_view name) {
    auto slash = name.rfind('/');
    // Only the part after the last '/' counts: "CD1/MinInst" ranks 0, "MEDINST" 1, anything else
    // 2.
    std::string last = unicode_lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (last == "mininst") return 0;
    if (last == "medinst") return 1;
    return 2;
}

bool is_junk_dir(std::string_view name) {
    // ascii_lower is enough here, because all three names are ASCII; a name with other letters
    // cannot match.
    std::string low = ascii_lower(name);
    return low == "$recycle.bin" || low == "recycled" || low == "recycler";
}

}  // namespace zq::vfs
