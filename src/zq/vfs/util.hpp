#pragma once
// Small path helpers shared by the data set's own sources.

#include <cstddef>
#include <functional>
#include <string>

#include "zq/text/text.hpp"
#include "zq/vfs/paths.hpp"

namespace zq::vfs {

// path below base as "/"-separated text ("" for base itself); the whole path
// when it does not lie under base. Invalid sequences are replaced and "\"
// becomes "/".
std::string relative_text(const Path& path, const Path& base);

// Calls work(i) for every i below n, on up to one thread per core with at
// least per_thread calls each (on this thread alone for fewer), and returns
// once every call has. work must be safe to call from several threads.
void side_by_side(std::size_t n, std::size_t per_thread, const std::function<void(std::size_t)>& work);

}  // namespace zq::vfs
