/*
 * Mounts each language found on the player's discs as a data set of its own, and names it for
 * people. family_lang maps the last part of a path to one of the codes through family_names.
 * mount_lang reopens the sources in a language and refuses the result unless it really holds that
 * language; it then mounts the set under "<lang>.lang" below the first source's absolute path.
 * mount_skipped_all does this for every left-out language of a set mounted exactly at a root.
 * lang_sets lists the English and main sets with their languages, each root once. All of them
 * share the process-wide mount table through find, mount and install.
 */
#include "zq/vfs/lang.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "zq/text/text.hpp"
#include "zq/vfs/family.hpp"
#include "zq/vfs/mount.hpp"

namespace zq::vfs {
namespace {

// These codes are tried in this order, and the first whose family_names lists the folder name
// wins.
constexpr const char* codes[] = {"en", "fr", "de"};

// Both slash kinds cut, so "disc.iso [LABEL]/French" gives "French". Text without a slash is kept
// whole.
std::string after_last_separator(std::string_view text) {
    auto cut = text.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

// Component-wise equality, as the mount table compares roots.
bool same_root(const Path& a, const Path& b) {
    // Dropping empty and "." parts makes "/g/./x" and "/g/x/" equal, while ".." parts are kept as
    // they are.
    auto clean = [](const Path& p) {
        Path out;
        for (const Path& part : p)
            if (!part.empty() && part.native() != ".") out /= part;
        return out;
    };
    return clean(a) == clean(b);
}

// The name of a source: its last component, else that of its absolute form.
std::string name_of(const Path& p) {
    // A path that cannot be made absolute gives an empty name. A root path has no last part, so it
    // gives one too.
    auto abs = absolute_path(p);
    if (!abs) return {};
    return display(abs->filename());
}

}  // namespace

// Only the last part is lower-cased and compared, so "DVD.iso [X]/FRENCH" yields "fr" exactly when
// family_names("fr") lists "french". A part that no family lists yields none.
std::optional<std::string> family_lang(std::string_view text) {
    const std::string last = unicode_lower(after_last_separator(text));
    for (const char* code : codes) {
        const auto names = family_names(code);
        if (std::find(names.begin(), names.end(), last) != names.end()) return std::string(code);
    }
    return std::nullopt;
}

Result<Path> mount_lang(const std::vector<Path>& paths, std::string_view lang) {
    auto set = DataSet::open_lang(paths, lang);
    if (!set) return fail(set.error());
    // Only a data set whose kept language folders are of this language is
    // that language's data set: discs without a folder of it fall back to
    // English, which must not be mounted under another language's name.
    const bool got = std::any_of(set->chosen.begin(), set->chosen.end(),
                                 [&](const std::string& c) { return family_lang(c) == lang; });
    // An empty skipped list means these sources offered no language choice at all. If nothing
    // chosen is of lang, the discs fell back to another language. Either way, mounting would put
    // the wrong data under this language's name.
    if (set->skipped.empty() || !got)
        return fail(ErrorKind::not_found, fmt::format("{}: not a language folder of these discs", lang));
    // If a folder of lang is still among the left-out ones, another language was kept somewhere,
    // so the set is refused as well.
    const auto skipped = set->skipped_langs();
    if (std::find(skipped.begin(), skipped.end(), lang) != skipped.end())
        return fail(ErrorKind::not_found, fmt::format("{}: not a language folder of these discs", lang));
    // The root is the first source made absolute: sources "/d/CD1.iso" with "fr" give
    // "/d/CD1.iso/fr.lang". That root lies inside the main set's root, and the table's
    // longest-first order finds it before the main set.
    set->root /= fmt::format("{}.lang", lang);
    // VfsFs is installed before mounting; if the install fails, nothing is mounted.
    if (auto installed = install(); !installed) return fail(installed.error());
    return mount(std::move(*set))->root;
}

std::vector<MountedLang> mount_skipped_all(const Path& root, const Log& log) {
    std::vector<MountedLang> out;
    auto found = find(root);
    // Only a set mounted exactly at root counts, which is when the rest of the path is empty. A
    // path inside a set, or under no set, gives nothing.
    if (!found || !found->second.empty()) return out;
    const auto set = found->first;
    for (const std::string& code : set->skipped_langs()) {
        std::string folder;
        for (const auto& s : set->skipped)
            if (family_lang(s) == code) {
                folder = after_last_separator(s);
                break;
            }
        auto mounted = mount_lang(set->sources, code);
        // A language that fails to mount is logged and left out; the other languages are still
        // tried.
        if (!mounted) {
            log(fmt::format("the disc's {} folder: {}", folder, mounted.error().text()));
            continue;
        }
        out.push_back({std::move(folder), code, std::move(*mounted)});
    }
    return out;
}

std::vector<LangSet> lang_sets(const Path& main_root, const std::optional<Path>& en_root, const Log& log) {
    std::vector<LangSet> out;
    if (en_root) {
        const auto sources = sources_of(*en_root);
        out.push_back({*en_root, source_name(sources, std::nullopt)});
        for (auto& m : mount_skipped_all(*en_root, log)) out.push_back({std::move(m.root), source_name(sources, m.folder)});
    }
    const auto sources = sources_of(main_root);
    for (auto& m : mount_skipped_all(main_root, log)) {
        // When en_root and main_root are the same mount, the second pass finds the same language
        // roots, and each is listed only once.
        if (std::any_of(out.begin(), out.end(), [&](const LangSet& l) { return same_root(l.root, m.root); })) continue;
        out.push_back({std::move(m.root), source_name(sources, m.folder)});
    }
    return out;
}

std::vector<Path> sources_of(const Path& root) {
    // These are the sources as given, not made absolute, so names show them as the player typed
    // them.
    if (auto found = find(root); found && found->second.empty()) return found->first->sources;
    return {root};
}

std::vector<Path> env_sources(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return {};
    auto pieces = split_list(value, ':');
    return {pieces.begin(), pieces.end()};
}

// Seven sources whose first is "/d/CD1.iso", with folder "FRENCH", give "CD1.iso +6, FRENCH". With
// no sources and a folder, the name is just the folder.
std::string source_name(const std::vector<Path>& sources, std::optional<std::string_view> folder) {
    std::string base;
    if (sources.size() == 1) base = name_of(sources.front());
    else if (sources.size() > 1) base = fmt::format("{} +{}", name_of(sources.front()), sources.size() - 1);
    if (folder && !folder->empty()) {
        if (!base.empty()) base += ", ";
        base += *folder;
    }
    return base;
}

// Texts that name no known language are dropped, and each code keeps the place where it first
// appears.
std::vector<std::string> DataSet::skipped_langs() const {
    std::vector<std::string> out;
    for (const auto& s : skipped) {
        auto code = family_lang(s);
        if (code && std::find(out.begin(), out.end(), *code) == out.end()) out.push_back(*code);
    }
    return out;
}

}  // namespace zq::vfs
