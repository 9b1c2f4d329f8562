#pragma once
// Small path helpers shared by the data set's own sources.

#include <string>

#include "zq/text/text.hpp"
#include "zq/vfs/paths.hpp"

namespace zq::vfs {

// path below base as "/"-separated text ("" for base itself); the whole path
// when it does not lie under base. Invalid sequences are replaced and "\"
// becomes "/".
std::string relative_text(const Path& path, const Path& base);

}  // namespace zq::vfs
