// Percent decoding and the path guards on any URL path: whatever the input,
// a path the guards let through is a regular file inside the folder they
// guard, and the game data guard never shows a recycle-bin folder. The
// folder holds links that stay inside it and links that lead out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "guard.hpp"
#include "support/tmpdir.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
    fs::path root, canon, outside;
};

const Tree& tree() {
    // Removed when the process ends.
    static const zq::test::TempDir dir;
    static const Tree t = [] {
        fs::path base = dir.path();
        fs::path root = base / "root", outside = base / "outside";
        fs::create_directories(root / "sub/deeper");
        fs::create_directories(root / "RECYCLER");
        fs::create_directories(outside);
        std::ofstream(root / "a.txt") << "a";
        std::ofstream(root / "sub/b.txt") << "b";
        std::ofstream(root / "sub/deeper/c.txt") << "c";
        std::ofstream(root / "RECYCLER/junk.txt") << "junk";
        std::ofstream(root / "\xc3\xa9t\xc3\xa9.txt") << "accent";
        std::ofstream(outside / "secret.txt") << "secret";
        fs::create_symlink("a.txt", root / "in-link");
        fs::create_symlink("../a.txt", root / "sub/up-link");
        fs::create_symlink(outside / "secret.txt", root / "out-link");
        fs::create_symlink("../../outside/secret.txt", root / "sub/out-rel");
        fs::create_symlink(outside, root / "out-dir");
        fs::create_symlink("sub", root / "sub-alias");
        ::mkfifo((root / "fifo").c_str(), 0600);
        return Tree{root, fs::canonical(root), outside};
    }();
    return t;
}

bool inside(const fs::path& p, const fs::path& root) {
    const std::string &s = p.native(), &r = root.native();
    return s.size() > r.size() && s.compare(0, r.size(), r) == 0 && s[r.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Tree& t = tree();
    std::string_view target(reinterpret_cast<const char*>(data), size);
    auto decoded = zq::serve::percent_decode(target);
    if (!decoded) return 0;
    if (!zq::valid_utf8(*decoded)) std::abort();
    // Every "%" the input keeps came from an escape.
    std::string_view rel = *decoded;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    if (auto found = zq::serve::confined(t.root, rel)) {
        struct stat st{};
        if (!inside(*found, t.canon) || ::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
        if (fs::canonical(*found) != *found) std::abort();
    }
    auto game = zq::serve::confined_game(t.root, rel);
    if (game && *game) {
        if (!inside((*game)->path, t.canon)) std::abort();
        if ((*game)->path.native().find("RECYCLER") != std::string::npos) std::abort();
    }
    return 0;
}
