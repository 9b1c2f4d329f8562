/*
 * Builds the plain-text indexes the server sends, as lines of "size<TAB>path", plus a language
 * list from the configuration. walk recurses through a folder tree up to deep_index_depth levels,
 * skipping folders vfs::is_junk_dir names, and deep_entries then sorts the result by its formatted
 * lines. data_entries looks only one level into each subfolder. Any folder that cannot be listed
 * fails the whole index, while a file whose size cannot be read is just left out.
 */
#include "indexes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "conf.hpp"
#include "zq/io/io.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

// An index entry for a file, unless its size cannot be read or its path
// would break the line format.
void add_file(std::string rel, const io::Path& path, Index& index) {
    // A tab or newline in the path would break the line's fields, so such files are dropped
    // silently.
    if (rel.find_first_of("\t\n") != std::string::npos) return;
    auto size = io::fs().size(path);
    if (!size) return;
    index.push_back({std::move(rel), *size});
}

std::string line_of(const IndexEntry& e) { return fmt::format("{}\t{}\n", e.size, e.path); }

Result<std::vector<io::Entry>> listing(const std::filesystem::path& folder) {
    auto entries = io::read_dir(folder);
    // Keeps the error kind but puts the folder's display form in front of the text.
    if (!entries) return fail(entries.error().kind, fmt::format("{}: {}", display(folder), entries.error().text()));
    return entries;
}

}  // namespace

std::string format_index(const Index& index) {
    std::string out;
    for (const auto& e : index) out += line_of(e);
    return out;
}

Result<void> walk(const std::string& prefix, const std::filesystem::path& folder, int depth, Index& index) {
    auto entries = listing(folder);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
        std::string rel = prefix.empty() ? e.name : fmt::format("{}/{}", prefix, e.name);
        if (e.dir) {
            // depth counts the levels still allowed, so at 0 this folder's files are listed but
            // its subfolders are not.
            if (!vfs::is_junk_dir(e.name) && depth > 0)
                if (auto w = walk(rel, e.path, depth - 1, index); !w) return w;
        } else {
            add_file(std::move(rel), e.path, index);
        }
    }
    return {};
}

Result<Index> deep_entries(const std::filesystem::path& root) {
    Index index;
    if (auto w = walk("", root, deep_index_depth, index); !w) return fail(w.error());
    // In the order of the lines the index is sent as, each formatted once.
    std::vector<std::pair<std::string, IndexEntry>> keyed;
    keyed.reserve(index.size());
    // The key is the whole line, so order goes by the size's decimal text first: "10\ta" comes
    // before "9\tb".
    for (auto& e : index) keyed.emplace_back(line_of(e), std::move(e));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) index[i] = std::move(keyed[i].second);
    return index;
}

Result<Index> data_entries(const std::filesystem::path& data) {
    Index index;
    auto entries = listing(data);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
        if (!e.dir) {
            add_file(e.name, e.path, index);
            continue;
        }
        if (vfs::is_junk_dir(e.name)) continue;
        // Folders inside a data subfolder are never entered, since only their non-folder entries
        // are kept.
        auto inner = listing(e.path);
        if (!inner) return fail(inner.error());
        for (const auto& f : *inner)
            if (!f.dir) add_file(fmt::format("{}/{}", e.name, f.name), f.path, index);
    }
    return index;
}

Result<std::string> deep_index(const std::filesystem::path& root) {
    auto index = deep_entries(root);
    if (!index) return fail(index.error());
    return format_index(*index);
}

Result<std::string> data_index(const std::filesystem::path& data) {
    auto index = data_entries(data);
    if (!index) return fail(index.error());
    return format_index(*index);
}

std::string lang_list(const Conf& conf) {
    // The first line names the data source, and each language follows under its position in
    // conf.langs.
    std::string out = fmt::format("data\t{}\n", conf.source);
    for (std::size_t i = 0; i < conf.langs.size(); ++i) out += fmt::format("{}\t{}\n", i, conf.langs[i].name);
    return out;
}

}  // namespace zq::serve
