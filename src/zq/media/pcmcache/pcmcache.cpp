#include "zq/media/pcmcache/pcmcache.hpp"

#include <cstdlib>

namespace zq::media::pcmcache {

std::optional<std::filesystem::path> dir() {
    const char* v = std::getenv("ZQ_CACHE");
    if (v && *v) return std::filesystem::path(v);
    return default_dir();
}

std::optional<std::filesystem::path> default_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::filesystem::path(home) / "Library/Caches/zq";
    return std::nullopt;
}

}  // namespace zq::media::pcmcache
