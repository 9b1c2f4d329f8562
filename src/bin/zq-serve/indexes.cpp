#include "indexes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "conf.hpp"
#include "zq/io/io.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

// One index line for a file, unless its size cannot be read or its path
// would break the line format.
void add_file(const std::string& rel, const io::Path& path, std::vector<std::string>& lines) {
    if (rel.find_first_of("\t\n") != std::string::npos) return;
    auto size = io::fs().size(path);
    if (!size) return;
    lines.push_back(fmt::format("{}\t{}\n", *size, rel));
}

std::string join(const std::vector<std::string>& lines) {
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size();
    std::string out;
    out.reserve(total);
    for (const auto& l : lines) out += l;
    return out;
}

Result<std::vector<io::Entry>> listing(const std::filesystem::path& folder) {
    auto entries = io::read_dir(folder);
    if (!entries) return fail(entries.error().kind, fmt::format("{}: {}", display(folder), entries.error().text()));
    return entries;
}

}  // namespace

Result<void> walk(const std::string& prefix, const std::filesystem::path& folder, int depth,
                  std::vector<std::string>& lines) {
    auto entries = listing(folder);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
        std::string rel = prefix.empty() ? e.name : fmt::format("{}/{}", prefix, e.name);
        if (e.dir) {
            if (!vfs::is_junk_dir(e.name) && depth > 0)
                if (auto w = walk(rel, e.path, depth - 1, lines); !w) return w;
        } else {
            add_file(rel, e.path, lines);
        }
    }
    return {};
}

Result<std::string> deep_index(const std::filesystem::path& root) {
    std::vector<std::string> lines;
    if (auto w = walk("", root, deep_index_depth, lines); !w) return fail(w.error());
    std::sort(lines.begin(), lines.end());
    return join(lines);
}

Result<std::string> data_index(const std::filesystem::path& data) {
    std::vector<std::string> lines;
    auto entries = listing(data);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
        if (!e.dir) {
            add_file(e.name, e.path, lines);
            continue;
        }
        if (vfs::is_junk_dir(e.name)) continue;
        auto inner = listing(e.path);
        if (!inner) return fail(inner.error());
        for (const auto& f : *inner)
            if (!f.dir) add_file(fmt::format("{}/{}", e.name, f.name), f.path, lines);
    }
    return join(lines);
}

std::string lang_list(const Conf& conf) {
    std::string out = fmt::format("data\t{}\n", conf.source);
    for (std::size_t i = 0; i < conf.langs.size(); ++i) out += fmt::format("{}\t{}\n", i, conf.langs[i].name);
    return out;
}

}  // namespace zq::serve
