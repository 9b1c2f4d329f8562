#include <sys/stat.h>

#include <unordered_set>

#include <fmt/format.h>

#include "zq/text/text.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/paths.hpp"
#include "zq/vfs/setup_layer.hpp"

namespace zq::vfs {
namespace {

template <class... F>
struct Visit : F... {
    using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

// Layers read host files straight from the host: going through the installed
// file access would lead back into VfsFs whenever a game folder lies under a
// mounted root (a folder data set's root is that very folder).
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
    for (const Path& part : path)
        if (!part.empty() && part.native() != ".") return false;
    return true;
}

// root joined with a game path, as messages and listings show it.
Path joined(const Path& root, const Path& path) { return path.empty() ? root : root / path; }

Error not_in_data(const Path& root, const Path& path) {
    return Error{ErrorKind::not_found, fmt::format("{}: not in the game data", display(joined(root, path)))};
}

// The parts of a path without empty and "." parts, for component-wise comparison.
std::vector<std::string> parts(const Path& p) {
    std::vector<std::string> out;
    for (const Path& part : p)
        if (!part.empty() && part.native() != ".") out.push_back(part.native());
    return out;
}

bool under(const Path& inner, const Path& outer) {
    auto in = parts(inner), out = parts(outer);
    return in.size() >= out.size() && std::equal(out.begin(), out.end(), in.begin());
}

}  // namespace

std::string slash_lower(const Path& path) {
    std::string key;
    for (const Path& part : path) {
        const std::string& c = part.native();
        if (c.empty() || c == "." || c == ".." || part.has_root_name() || part.has_root_directory()) continue;
        if (!key.empty()) key += '/';
        key += unicode_lower(c);
    }
    return key;
}

std::optional<Path> dir_lookup(const Path& folder, const Path& path) {
    Path at = folder / path;
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) {
        at = folder;
        for (const Path& part : path) {
            const std::string& c = part.native();
            if (c.empty() || c == "." || c == ".." || part.has_root_name() || part.has_root_directory()) continue;
            const std::string want = unicode_lower(c);
            auto items = host.read_dir(at);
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
    std::error_code ec;
    Path real = std::filesystem::canonical(at, ec);
    if (ec || !under(real, folder)) return std::nullopt;
    return real;
}

bool Hit::is_dir() const {
    return std::holds_alternative<HostDir>(kind) || std::holds_alternative<IsoDir>(kind) ||
           std::holds_alternative<SetupDir>(kind);
}

std::string Layer::describe() const {
    return std::visit(Visit{
                          [](const Dir& d) { return display(d.path); },
                          [](const Iso& i) {
                              return fmt::format("{} [{}]/{}", display(i.image->path), i.image->label, i.sub);
                          },
                          [](const Setup& s) { return fmt::format("{} (inside the installer)", s.desc); },
                      },
                      kind);
}

std::vector<Hit> DataSet::hits(const Path& path) const {
    std::vector<Hit> out;
    if (!acceptable(path)) return out;
    std::optional<std::string> key;  // made once, for installer layers
    for (const Layer& layer : layers) {
        std::visit(Visit{
                       [&](const Layer::Dir& d) {
                           auto found = dir_lookup(d.path, path);
                           if (!found) return;
                           struct stat st{};
                           if (::stat(found->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                               out.push_back({Hit::HostDir{std::move(*found)}});
                           else
                               out.push_back({Hit::HostFile{std::move(*found)}});
                       },
                       [&](const Layer::Iso& i) {
                           auto node = i.image->lookup(i.node, path);
                           if (!node) return;
                           if (i.image->nodes[*node].dir)
                               out.push_back({Hit::IsoDir{i.image, *node}});
                           else
                               out.push_back({Hit::IsoFile{i.image, *node}});
                       },
                       [&](const Layer::Setup& s) {
                           if (!key) key = slash_lower(path);
                           if (auto h = setup_layer::hit(s, *key)) out.push_back(std::move(*h));
                       },
                   },
                   layer.kind);
    }
    return out;
}

Result<Hit> DataSet::file(const Path& path) const {
    auto all = hits(path);
    if (all.empty() || all.front().is_dir()) return fail(not_in_data(root, path));
    return std::move(all.front());
}

Result<Bytes> DataSet::read(const Path& path) const {
    auto hit = file(path);
    if (!hit) return fail(hit.error());
    return std::visit(Visit{
                          [](const Hit::HostFile& f) { return host.read(f.path); },
                          [](const Hit::IsoFile& f) { return f.image->read(f.node); },
                          [](const Hit::SetupFile& f) { return setup_layer::read(f); },
                          [](const auto&) -> Result<Bytes> { return Bytes{}; },  // folders never get here
                      },
                      hit->kind);
}

Result<std::uint64_t> size(const Hit& hit) {
    return std::visit(Visit{
                          [](const Hit::HostFile& f) { return host.size(f.path); },
                          [](const Hit::IsoFile& f) -> Result<std::uint64_t> { return f.image->nodes[f.node].size; },
                          [](const Hit::SetupFile& f) { return setup_layer::size(f); },
                          [](const auto&) -> Result<std::uint64_t> { return 0; },
                      },
                      hit.kind);
}

Result<std::size_t> read_at(const Hit& hit, std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return std::visit(Visit{
                          [&](const Hit::HostFile& f) { return host.read_at(f.path, offset, buffer); },
                          [&](const Hit::IsoFile& f) { return f.image->read_at(f.node, offset, buffer); },
                          [&](const Hit::SetupFile& f) { return setup_layer::read_at(f, offset, buffer); },
                          [](const auto&) -> Result<std::size_t> { return 0; },
                      },
                      hit.kind);
}

Result<std::uint64_t> DataSet::size(const Path& path) const {
    auto hit = file(path);
    if (!hit) return fail(hit.error());
    return vfs::size(*hit);
}

Result<std::size_t> DataSet::read_at(const Path& path, std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    auto hit = file(path);
    if (!hit) return fail(hit.error());
    return vfs::read_at(*hit, offset, buffer);
}

Result<std::vector<io::Entry>> DataSet::read_dir(const Path& path) const {
    const Path listed = joined(root, path);
    const bool top = is_top(path);
    std::unordered_set<std::string> seen;
    std::vector<io::Entry> out;
    // file_name is the name to join onto the listing path: the exact host
    // bytes for host items, so that the path leads back to the same item.
    auto offer = [&](std::string name, const Path& file_name, bool dir) {
        std::string low = unicode_lower(name);
        if (top && dir && (low == "mininst" || low == "medinst")) return;
        if (!seen.insert(std::move(low)).second) return;
        out.push_back(io::Entry{std::move(name), listed / file_name, dir});
    };
    bool any_dir = false;
    for (const Hit& h : hits(path)) {
        if (!h.is_dir()) continue;
        any_dir = true;
        if (auto* d = std::get_if<Hit::HostDir>(&h.kind)) {
            auto items = host.read_dir(d->path);
            if (!items) return fail(items.error());
            for (io::Entry& e : *items) offer(std::move(e.name), e.path.filename(), e.dir);
        } else if (auto* i = std::get_if<Hit::IsoDir>(&h.kind)) {
            for (std::size_t c : i->image->nodes[i->node].children) {
                const iso::Node& n = i->image->nodes[c];
                offer(n.name, Path(n.name), n.dir);
            }
        } else if (auto* s = std::get_if<Hit::SetupDir>(&h.kind)) {
            setup_layer::list(*s, [&](std::string name, bool dir) {
                Path file_name(name);
                offer(std::move(name), file_name, dir);
            });
        }
    }
    if (!any_dir)
        return fail(ErrorKind::not_found, fmt::format("{}: no such directory in the game data", display(listed)));
    return out;
}

int prio(std::string_view name) {
    auto slash = name.rfind('/');
    std::string last = unicode_lower(slash == std::string_view::npos ? name : name.substr(slash + 1));
    if (last == "mininst") return 0;
    if (last == "medinst") return 1;
    return 2;
}

bool is_junk_dir(std::string_view name) {
    std::string low = ascii_lower(name);
    return low == "$recycle.bin" || low == "recycled" || low == "recycler";
}

}  // namespace zq::vfs
