#include "zq/layout/layout.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "zq/text/text.hpp"

namespace zq::layout {

// ZQ_SOURCE_ROOT is defined only in development builds, and only for this
// file, so that nothing else can come to depend on the source tree.
std::optional<Path> source_root() {
#ifdef ZQ_SOURCE_ROOT
    return Path(ZQ_SOURCE_ROOT);
#else
    return std::nullopt;
#endif
}

Path dev_game_data() {
    auto root = source_root();
    return root ? *root / "../data/InstalledGame" : Path();
}

std::optional<Path> dev_trace() {
    auto root = source_root();
    if (!root) return std::nullopt;
    return *root / "../traces/fo-009.jsonl";
}

// ZQ_WEB_FROM_BIN is the install rules' web folder relative to their
// program folder ("../share/zq/www" with the usual layout).
Path installed_web(const Path& exe_dir) { return (exe_dir / ZQ_WEB_FROM_BIN).lexically_normal(); }

namespace {

std::mutex former_mu;
std::vector<FormerPlace> former_used;

Path below(const Path& dir, const Path& rel) { return rel.empty() ? dir : dir / rel; }

bool present(const Path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::optional<Path> user_path(sys::UserDir kind, const Path& rel) {
    auto dir = sys::user_dir(kind);
    if (!dir) return std::nullopt;
    Path current = below(*dir, rel);
    if (present(current)) return current;
    auto former_dir = sys::former_user_dir(kind);
    if (!former_dir) return current;
    Path former = below(*former_dir, rel);
    if (!present(former)) return current;
    std::lock_guard lock(former_mu);
    bool known = false;
    for (const auto& f : former_used) known = known || f.former == former;
    if (!known) former_used.push_back({former, current});
    return former;
}

std::vector<FormerPlace> former_places() {
    std::lock_guard lock(former_mu);
    return former_used;
}

std::string former_place_note(const FormerPlace& p) {
    return fmt::format("{} is where earlier versions kept this; it is still read, but its place is now {} (move it "
                       "there)",
                       display(p.former), display(p.current));
}

}  // namespace zq::layout
