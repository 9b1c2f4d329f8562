#pragma once
// Host paths as zq-prep judges them: where a folder really lands.

#include <filesystem>

namespace zq::prep {

using Path = std::filesystem::path;

// The absolute, link-free form of a path that need not exist yet: the
// longest existing ancestor canonicalised, the rest joined back on with
// "." dropped and ".." taking away the part before it.
Path resolved(const Path& path);

}  // namespace zq::prep
