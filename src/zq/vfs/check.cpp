// The completeness check: the game files without which the game cannot run,
// and the movie archive of every disc, each gap worded as advice.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zq/vfs/vfs.hpp"

namespace zq::vfs {
namespace {

struct Required {
    const char* path;
    const char* what;
    bool fatal;
};
constexpr Required required[] = {
    {database_file, "the game database", true},
    {"Karnex.gam", "the initial game state (New Game)", true},
    {"Karnex.exe", "the exe's tables (computer searches, phone, cheats, e-mail replies) and cursors", false},
    {"KarnexT.dll", "the game's string table (interface texts)", false},
    {"Jrn.ttr", "the journal / document fonts (Jrn.ttr, Hcd.ttr)", false},
};

constexpr std::string_view cab_hint =
    " — it is not on the discs as a plain file (only inside the installer's .CAB archive): install the game once "
    "and pass the installed folder first, e.g. --data INSTALLED --data CD1.iso …";
constexpr std::string_view first_disc_hint =
    " — on a CD set it is on the first disc (in MININST): give the image of disc 1 too";

}  // namespace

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
    for (const Required& r : required)
        if (!file(r.path))
            out.push_back({r.fatal, fmt::format("{} ({}) not found in the game data{}", r.path, r.what, hint)});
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
