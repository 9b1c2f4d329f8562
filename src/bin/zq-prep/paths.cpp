#include "paths.hpp"

#include <vector>

#include "zq/io/io.hpp"

namespace zq::prep {
namespace {

Path resolve_once(const Path& path, bool& stepped_up) {
    std::error_code ec;
    Path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    // "dir/" names dir.
    while (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    std::vector<Path> removed;
    Path cur = abs;
    for (;;) {
        if (auto canon = io::canonical(cur)) {
            Path c = std::move(*canon);
            // What does not exist cannot be a link, so ".." there is a plain
            // step up.
            for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
                if (*it == ".") continue;
                if (*it == "..") {
                    if (c.has_relative_path()) c = c.parent_path();
                    stepped_up = true;
                    continue;
                }
                c /= *it;
            }
            return c;
        }
        if (!cur.has_parent_path() || !cur.has_filename() || cur.parent_path() == cur) return abs;
        removed.push_back(cur.filename());
        cur = cur.parent_path();
    }
}

}  // namespace

Path resolved(const Path& path) {
    // No path names no folder. The C++ libraries disagree on what
    // canonical("") is (an error in libstdc++, the current folder in
    // libc++), so the answer is given here.
    if (path.empty()) return path;
    bool stepped_up = false;
    Path r = resolve_once(path, stepped_up);
    // After a step up the remaining tail may lead back into folders that
    // exist; one more pass resolves their links.
    if (stepped_up) {
        bool again = false;
        r = resolve_once(r, again);
    }
    return r;
}

}  // namespace zq::prep
