// The completeness check: the game files without which the game cannot run,
// and the movie archive of every disc, each gap worded as advice.

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zq/vfs/check.hpp"
#include "zq/vfs/model.hpp"
#include "zq/vfs/roots.hpp"
#include "zq/vfs/paths.hpp"
#include "zq/vfs/util.hpp"

namespace zq::vfs {
namespace {

struct Required {
    const char* path;
    const char* what;
    bool fatal;
};
constexpr Required required[] = {
    {database_file, "the game database", true},
    {state_file, "the initial game state (New Game)", true},
    {program_file, "the exe's tables (computer searches, phone, cheats, e-mail replies) and cursors", false},
    {"KarnexT.dll", "the game's string table (interface texts)", false},
    {"Jrn.ttr", "the journal / document fonts (Jrn.ttr, Hcd.ttr)", false},
};

constexpr std::string_view cab_hint =
    " — it is not on the discs as a plain file (only inside the installer's .CAB archive): install the game once "
    "and pass the installed folder first, e.g. --data INSTALLED --data CD1.iso …";
constexpr std::string_view first_disc_hint =
    " — on a CD set it is on the first disc (in MININST): give the image of disc 1 too";

// A FIFO, device or socket in a game file's place would stop every reader
// that opens it (until a writer comes); readers refuse it, and start-up says so.
std::string irregular(const Path& p) {
    return fmt::format("{}: not a regular file (a FIFO, device or socket); it is not read", display(p));
}

bool is_regular(const Path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The game files whose form start-up checks: the required ones and the
// movie archives.
std::vector<std::string> own_files() {
    std::vector<std::string> out;
    for (const Required& r : required) out.emplace_back(r.path);
    for (int n = 1; n <= 7; ++n) out.push_back(fmt::format("NAV{}.NMV", n));
    return out;
}

}  // namespace

std::vector<std::string> irregular_files(const DataSet& set) {
    std::vector<std::string> out;
    for (const std::string& name : own_files()) {
        auto hit = set.file(name);
        if (!hit) continue;
        if (const Path* host = hit->host_path(); host && !is_regular(*host)) out.push_back(irregular(*host));
    }
    return out;
}

std::vector<std::string> irregular_files(const Path& folder) {
    std::vector<std::string> out;
    for (const std::string& name : own_files())
        if (auto found = dir_lookup(folder, name); found && !is_regular(*found)) out.push_back(irregular(*found));
    return out;
}

std::vector<Finding> DataSet::check() const {
    std::string_view hint;
    if (!images.empty()) {
        hint = first_disc_hint;
        for (const auto& img : images)
            if (has_cab(*img)) {
                hint = cab_hint;
                break;
            }
    }
    std::vector<Finding> out;
    // The database is what an installer archive is searched for; when one
    // could not be read, that is the likelier cause than a missing disc.
    std::string damaged;
    for (const auto& d : damaged_setups) damaged += fmt::format("; an installer that may hold it is damaged: {}", d);
    for (const Required& r : required)
        if (!file(r.path))
            out.push_back({r.fatal, fmt::format("{} ({}) not found in the game data{}{}", r.path, r.what, hint,
                                                r.fatal && r.path == std::string_view(database_file) ? damaged : "")});
    if (!images.empty()) {
        std::vector<std::string> names, discs;
        for (int n = 1; n <= 7; ++n) {
            if (file(fmt::format("NAV{}.NMV", n))) continue;
            names.push_back(fmt::format("NAV{}.NMV", n));
            discs.push_back(std::to_string(n));
        }
        if (!names.empty())
            out.push_back({false, fmt::format("{} not found: the movies of disc(s) {} are missing (those scenes stay "
                                              "black) — give every disc's image, e.g. --data CD1.iso … --data CD7.iso",
                                              fmt::join(names, ", "), fmt::join(discs, ", "))});
    }
    return out;
}

}  // namespace zq::vfs
