// A folder listing that fails part-way. The kernel gives no way to make a
// later getdents of a listing fail on purpose without privileges (a damaged
// file system, a stale network mount), so this program puts its own readdir
// in front of the C library's: it passes every call through until told to
// fail, then answers null with errno set, as readdir does on a real fault.
// It lives in a program of its own so no other test sees it.

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>

#include "support/os_text.hpp"
#include "support/tmpdir.hpp"
#include "support/os_text.hpp"
#include "zq/io/io.hpp"

namespace {

// Calls of readdir still passed through before the next one fails; -1: none fails.
std::atomic<int> pass_before_failing{-1};
std::atomic<int> calls{0};

}  // namespace

// The C library's own name for the readdir the headers declare: on x86-64
// macOS they pick the variant with 64-bit inode numbers, readdir$INODE64,
// and the definition below takes that name from their declaration.
#if defined(__APPLE__) && defined(__x86_64__)
constexpr const char* readdir_symbol = "readdir$INODE64";
#else
constexpr const char* readdir_symbol = "readdir";
#endif

extern "C" dirent* readdir(DIR* d) {
    using Fn = dirent* (*)(DIR*);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, readdir_symbol));
    ++calls;
    int left = pass_before_failing.load();
    if (left == 0) {
        pass_before_failing = -1;
        errno = EIO;
        return nullptr;
    }
    if (left > 0) pass_before_failing = left - 1;
    return real(d);
}

TEST(ReadDir, ListingThatFailsPartWayIsAnError) {
    zq::test::TempDir tmp;
    for (int i = 0; i < 6; ++i) zq::test::write_file(tmp / ("f" + std::to_string(i)), "x");
    zq::io::StdFs fs;

    calls = 0;
    auto whole = fs.read_dir(tmp.path());
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->size(), 6u);
    const int listing_calls = calls;  // six items, "." and "..", and the end

    // A failure at every point of the listing, first call to last.
    for (int pass = 0; pass < listing_calls; ++pass) {
        pass_before_failing = pass;
        auto cut = fs.read_dir(tmp.path());
        pass_before_failing = -1;
        ASSERT_FALSE(cut) << "failure after " << pass << " items passed as a listing of " << cut->size();
        EXPECT_EQ(cut.error().text(), zq::test::os_text(EIO));
    }
}
