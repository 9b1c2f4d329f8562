// Where zq-prep judges a folder to lie: paths that do not exist yet, links
// on the way, and ".." in the part that does not exist.
#include <gtest/gtest.h>

#include <unistd.h>

#include "paths.hpp"
#include "zq/io/io.hpp"
#include "support/tmpdir.hpp"

using namespace zq;
namespace fs = std::filesystem;

namespace {

TEST(PrepPaths, Resolved) {
    test::TempDir t;
    const fs::path root = fs::canonical(t.path());
    fs::create_directories(root / "data/sub");
    fs::create_directories(root / "other");
    fs::create_directory_symlink(root / "data", root / "link");
    fs::create_directory_symlink(root / "data/sub", root / "other/deep");
    struct Case {
        fs::path given;
        fs::path want;
    };
    const Case cases[] = {
        {root / "data", root / "data"},
        {root / "new/cache", root / "new/cache"},
        {root / "new/cache/", root / "new/cache"},
        // A folder that does not exist yet below a link into the data.
        {root / "link/new/cache", root / "data/new/cache"},
        {root / "other/deep/x", root / "data/sub/x"},
        // ".." in the part that does not exist is a plain step up, and what
        // it leads back into is resolved too.
        {root / "nx/../../" / root.filename() / "data/c", root / "data/c"},
        {root / "nx/../link/c", root / "data/c"},
        {root / "nx/./y/../c", root / "nx/c"},
        {root / "data/sub/../x", root / "data/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(prep::resolved(c.given), c.want) << c.given;

    // Relative paths are taken from the current folder.
    const fs::path before = fs::current_path();
    fs::current_path(root / "link");
    EXPECT_EQ(prep::resolved("new"), root / "data/new");
    EXPECT_EQ(prep::resolved(""), fs::path(""));
    fs::current_path(before);
}

TEST(PrepPaths, Inside) {
    struct Case {
        const char* inner;
        const char* outer;
        bool inside;
    };
    const Case cases[] = {
        {"/a/b", "/a/b", true},     {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},      {"/a/b/c", "/", true},    {"/a/b/c", "/a/b/", true},
        {"/x/a/b", "/a/b", false},
    };
    for (const auto& c : cases) EXPECT_EQ(io::inside(c.inner, c.outer), c.inside) << c.inner << " in " << c.outer;
}

}  // namespace
