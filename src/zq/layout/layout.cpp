#include "zq/layout/layout.hpp"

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

}  // namespace zq::layout
