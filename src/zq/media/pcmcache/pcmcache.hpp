#pragma once
// The PCM cache: decoded movie sound tracks that zq-prep writes and zq-serve
// serves as they are.

#include <filesystem>
#include <optional>

namespace zq::media::pcmcache {

// The cache folder: ZQ_CACHE when set and not empty, else default_dir().
std::optional<std::filesystem::path> dir();
// HOME/Library/Caches/zq when HOME is set and not empty.
std::optional<std::filesystem::path> default_dir();

}  // namespace zq::media::pcmcache
