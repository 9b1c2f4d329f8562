/*
 * Tests the io layer against real files made in a temporary folder. The areas covered are the
 * process-wide Fs slot, StdFs reads and listings, the path helpers, Fd ownership, atomic writes
 * through their stage, place and settle steps, and the naming and sweeping of temporary files.
 * Results are checked through Result values: success, error kind, and error text compared with the
 * system's own message for an errno. Tests that touch the slot run in child processes, because the
 * first use fixes the slot for the whole process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "support/os_text.hpp"
#include "support/tmpdir.hpp"
#include "support/names.hpp"
#include "zq/io/io.hpp"

using namespace zq;
using zq::test::TempDir;
using zq::test::write_file;
using zq::test::read_file;

namespace {

// An Fs whose every call succeeds with a fixed answer. read gives the single byte 'n', so a test
// can tell from io::read's result that this Fs is the one in force.
class NullFs final : public io::Fs {
public:
    Result<io::Bytes> read(const io::Path&) const override { return io::Bytes{'n'}; }
    Result<std::vector<io::Entry>> read_dir(const io::Path&) const override { return {}; }
    Result<std::uint64_t> size(const io::Path&) const override { return 0; }
    Result<std::size_t> read_at(const io::Path&, std::uint64_t, std::span<std::uint8_t>) const override { return 0; }
    bool is_file(const io::Path&) const override { return false; }
    Result<void> write(const io::Path&, std::span<const std::uint8_t>) const override { return {}; }
};

// Gathers names ending in ".tmp" directly inside dir, without going into subfolders. Tests use it
// to show that atomic writes leave no temporary file behind.
std::vector<std::string> temp_leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".tmp") out.push_back(e.path().filename());
    return out;
}

}  // namespace

// The slot is process-wide and fixed once, so each case runs in a child process.
TEST(SlotDeathTest, DefaultFixesStdFs) {
    // The block runs in a child whose exit code is 0 only if all three checks hold. The first call
    // of fs() fixes StdFs, a later install returns false, and StdFs stays in force.
    EXPECT_EXIT(
        {
            bool is_std = dynamic_cast<const io::StdFs*>(&io::fs()) != nullptr;
            bool late = io::install(std::make_unique<NullFs>());
            bool still_std = dynamic_cast<const io::StdFs*>(&io::fs()) != nullptr;
            std::exit(is_std && !late && still_std ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SlotDeathTest, FirstInstallWins) {
    // The first install returns true and the second is refused. Reading a missing path then gives
    // the byte 'n', which only NullFs answers; StdFs would fail.
    EXPECT_EXIT(
        {
            bool first = io::install(std::make_unique<NullFs>());
            bool second = io::install(std::make_unique<io::StdFs>());
            auto r = io::read("/nonexistent");
            bool null_in_force = r && r->size() == 1 && (*r)[0] == 'n';
            std::exit(first && !second && null_in_force ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Io, ReadRangeClipsAtEnd) {
    TempDir t;
    write_file(t / "f", "0123456789");
    struct Case { std::uint64_t offset; std::size_t len; std::string want; };
    // Offset 8 with length 10 on a ten-byte file gives just "89". An offset at or past the end, or
    // a length of 0, gives empty output rather than an error.
    const Case cases[] = {
        {0, 4, "0123"}, {8, 10, "89"}, {10, 5, ""}, {1000, 5, ""}, {3, 0, ""},
    };
    for (const auto& c : cases) {
        auto r = io::read_range(io::fs(), t / "f", c.offset, c.len);
        ASSERT_TRUE(r) << c.offset;
        EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << c.offset << "+" << c.len;
    }
}

TEST(Io, MissingFileIsNotFound) {
    TempDir t;
    std::uint8_t buf[4];
    auto r = io::StdFs{}.read_at(t / "missing", 0, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::not_found);
    EXPECT_EQ(r.error().text(), test::os_text(ENOENT));
    EXPECT_EQ(io::StdFs{}.size(t / "missing").error().kind, ErrorKind::not_found);
    EXPECT_FALSE(io::StdFs{}.is_file(t / "missing"));
    // is_file is false for a folder as well as for a missing name.
    EXPECT_FALSE(io::StdFs{}.is_file(t.path()));
}

TEST(Io, ReadDirListsInvalidNamesLossily) {
    TempDir t;
    if (!zq::test::takes_non_utf8_names(t.path()))
        GTEST_SKIP() << "the temporary folder's file system refuses names that are not UTF-8";
    write_file(t / "plain.txt", "x");
    std::filesystem::create_directory(t / "sub");
    // The bytes 0xFF and 0xFE cannot appear in UTF-8, so this name has no valid text form.
    std::string bad = "bad\xff\xfename";
    write_file(t.path() / bad, "y");
    std::filesystem::create_symlink(t / "sub", t / "link");
    auto r = io::StdFs{}.read_dir(t.path());
    ASSERT_TRUE(r);
    std::map<std::string, io::Entry> by_name;
    for (auto& e : *r) by_name[e.name] = e;
    // Four entries means "." and ".." are not listed.
    ASSERT_EQ(by_name.size(), 4u);
    EXPECT_FALSE(by_name["plain.txt"].dir);
    EXPECT_TRUE(by_name["sub"].dir);
    EXPECT_TRUE(by_name["link"].dir);  // links are followed
    // Each invalid byte becomes U+FFFD in the entry's name, while its path keeps the original
    // bytes, so the file can still be read.
    auto& e = by_name["bad\xEF\xBF\xBD\xEF\xBF\xBDname"];
    EXPECT_EQ(e.path, t.path() / bad);
    EXPECT_EQ(read_file(e.path), "y");
}

// The path helpers the guards, the data sets and both programs share.
TEST(Io, PathParts) {
    struct Case {
        const char* path;
        std::vector<std::string_view> parts;
    };
    // Splitting happens at every '/', keeping empty parts for leading, doubled and trailing
    // slashes. "." and ".." stay as they are, so "a//b/" gives four parts.
    const Case cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a/b", {"a", "b"}},
        {"a//b/", {"a", "", "b", ""}},
        {"/a/./..", {"", "a", ".", ".."}},
    };
    for (const auto& c : cases) EXPECT_EQ(io::path_parts(c.path), c.parts) << c.path;
}

TEST(Io, CanonicalResolvesLinksAndSaysWhy) {
    TempDir t;
    write_file(t / "real/f", "x");
    std::filesystem::create_symlink(t / "real", t / "link");
    // The expected value is resolved by the standard library, so links in the temporary folder's
    // own path do not affect the comparison.
    const auto real = std::filesystem::canonical(t / "real");
    EXPECT_EQ(io::canonical(t / "link/./f"), real / "f");
    EXPECT_EQ(io::canonical(t / "real/../real"), real);
    // A missing name, a name below a regular file, and the empty path all fail as not_found.
    for (const io::Path& missing : {t / "missing", t / "real/f/below", io::Path()}) {
        auto r = io::canonical(missing);
        ASSERT_FALSE(r) << missing;
        EXPECT_EQ(r.error().kind, ErrorKind::not_found) << missing;
    }
}

TEST(Io, EachNameListsEveryNameOnceOrFails) {
    TempDir t;
    write_file(t / "a", "1");
    write_file(t / "b/c", "2");
    std::vector<std::string> names;
    // The callback runs once per name in the listed folder, with a descriptor of that folder. Only
    // direct names come back, so "b" appears but "c" does not. The sort is needed because no order
    // is given.
    ASSERT_TRUE(io::each_name(t.path(), [&](int folder_fd, std::string_view name) {
        struct stat st{};
        // The descriptor reaches the listed folder's names.
        EXPECT_EQ(::fstatat(folder_fd, std::string(name).c_str(), &st, 0), 0) << name;
        names.emplace_back(name);
    }));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // For a missing folder the callback must never run.
    auto missing = io::each_name(t / "missing", [](int, std::string_view) { ADD_FAILURE(); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(Io, FdClosesWhatItHoldsUnlessReleased) {
    TempDir t;
    write_file(t / "f", "x");
    auto open_one = [&] { return ::open((t / "f").c_str(), O_RDONLY | O_CLOEXEC); };
    auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    int held = open_one();
    ASSERT_GE(held, 0);
    { io::Fd fd(held); }
    EXPECT_FALSE(is_open(held));

    int kept = open_one();
    {
        io::Fd fd(kept);
        // Moving empties the source to -1, so only one object would close the descriptor. release
        // then hands it back and gives up ownership, which keeps it open after the scope.
        io::Fd moved(std::move(fd));
        EXPECT_EQ(fd.get(), -1);
        EXPECT_EQ(moved.release(), kept);
    }
    EXPECT_TRUE(is_open(kept));
    {
        io::Fd fd(kept);
        int other = open_one();
        fd.reset(other);  // closes kept, holds other
        EXPECT_FALSE(is_open(kept));
        // other is closed later by fd's destructor at the end of this scope.
        EXPECT_TRUE(is_open(other));
    }
}

TEST(WriteAtomic, CreatesFoldersAndReplaces) {
    TempDir t;
    auto target = t / "a/b/c.txt";
    // The folders a and b do not exist yet and are created. The second write replaces the first.
    ASSERT_TRUE(io::write_atomic(target, std::string_view("first")));
    ASSERT_TRUE(io::write_atomic(target, std::string_view("second")));
    EXPECT_EQ(read_file(target), "second");
    EXPECT_TRUE(temp_leftovers(t / "a/b").empty());
}

TEST(WriteAtomic, RelativeNameUsesCurrentFolder) {
    TempDir t;
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(t.path());
    auto r = io::write_atomic("x.txt", std::string_view("hi"));
    // The old folder is restored before the assertion, so a failing ASSERT cannot leave the
    // process in the temporary folder.
    std::filesystem::current_path(old);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(t / "x.txt"), "hi");
}

TEST(WriteAtomic, AFailedTemporaryFileLeavesNothing) {
    // A target that is a folder makes the rename fail after the temporary
    // file was written: it is removed again.
    TempDir t;
    std::filesystem::create_directory(t / "target");
    auto r = io::write_atomic(t / "target", std::string_view("data"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), test::os_text(EISDIR));
    EXPECT_TRUE(temp_leftovers(t.path()).empty());
    EXPECT_TRUE(std::filesystem::is_directory(t / "target"));

    // A name of 250 bytes is a valid file name, but the temporary name made
    // from it is longer than a name may be: the temporary file cannot be
    // created, the failure says why, and nothing appears in the folder.
    const std::string name(250, 'n');
    auto r2 = io::write_atomic(t / name, std::string_view("data"));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), zq::test::os_text(ENAMETOOLONG));
    EXPECT_FALSE(std::filesystem::exists(t / name));
    // Counting the folder's entries proves that no temporary file was left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);  // only "target"
}

TEST(WriteAtomic, RootHasNoFileName) {
    auto r = io::write_atomic("/", std::string_view("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(r.error().text(), "no file name");
}

TEST(WriteAtomic, ConcurrentWritersLeaveOneWholeFile) {
    TempDir t;
    auto target = t / "save.bin";
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            std::string body(100000 + i, static_cast<char>('a' + i));
            for (int k = 0; k < 10; ++k) ASSERT_TRUE(io::write_atomic(target, std::string_view(body)));
        });
    for (auto& th : threads) th.join();
    std::string got = read_file(target);
    ASSERT_GE(got.size(), 100000u);
    // The length tells which thread's body won. For example, 100003 bytes gives i = 3, so every
    // byte must be 'd'.
    int i = static_cast<int>(got.size() - 100000);
    EXPECT_EQ(got, std::string(100000 + i, static_cast<char>('a' + i)));
    EXPECT_TRUE(temp_leftovers(t.path()).empty());
}

// The steps of an atomic write: the staged file is whole and synced before
// anything is in place; dropped unplaced it leaves nothing; placed and
// settled it replaces the target.
TEST(WriteAtomic, StagedStepsPlaceOrLeaveNothing) {
    TempDir t;
    auto target = t / "s.x";
    write_file(target, "old");
    {
        // While the staged object lives, exactly one temporary file exists and the target is
        // untouched. Dropping it at the end of the scope removes that file.
        auto staged = io::stage(target, std::span(reinterpret_cast<const std::uint8_t*>("new"), 3));
        ASSERT_TRUE(staged);
        ASSERT_EQ(temp_leftovers(t.path()).size(), 1u);
        EXPECT_EQ(read_file(target), "old");
    }
    EXPECT_TRUE(temp_leftovers(t.path()).empty());
    EXPECT_EQ(read_file(target), "old");

    // The third argument sets the mode of the file that is placed.
    auto staged = io::stage(target, std::span(reinterpret_cast<const std::uint8_t*>("new"), 3), 0600u);
    ASSERT_TRUE(staged);
    // place and settle work on the moved-to object, so the staged state travels with a move.
    auto moved = std::move(*staged);
    ASSERT_TRUE(moved.place());
    ASSERT_TRUE(moved.settle());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(temp_leftovers(t.path()).empty());
}

// Host files are opened without waiting and only when they are regular
// files: a FIFO (which would hold the reader until a writer comes), a
// folder and a socket are refused at once by every reader.
TEST(Io, OnlyRegularFilesAreRead) {
    TempDir t;
    write_file(t / "plain.txt", "plain");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directories(t / "folder");
    io::StdFs fs;
    for (const char* name : {"fifo", "folder"}) {
        SCOPED_TRACE(name);
        auto opened = io::open_regular(t / name);
        ASSERT_FALSE(opened);
        auto whole = fs.read(t / name);
        ASSERT_FALSE(whole);
        std::uint8_t buf[4];
        auto part = fs.read_at(t / name, 0, buf);
        ASSERT_FALSE(part);
        EXPECT_FALSE(fs.is_file(t / name));
        // A FIFO is refused with a text of the io layer's own. A folder is refused with the
        // system's EISDIR text.
        const std::string expected =
            std::string(name) == "fifo" ? "not a regular file" : test::os_text(EISDIR);
        EXPECT_EQ(opened.error().text(), expected);
        EXPECT_EQ(whole.error().text(), expected);
        EXPECT_EQ(part.error().text(), expected);
    }
    auto plain = io::open_regular(t / "plain.txt");
    ASSERT_TRUE(plain);
    // open_regular gives the file's size along with an open descriptor.
    EXPECT_EQ(plain->size, 5u);
    EXPECT_GE(plain->fd.get(), 0);
    auto text = fs.read(t / "plain.txt");
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text->begin(), text->end()), "plain");
}

TEST(Io, TemporaryNamesAndTheirWriters) {
    struct Case {
        const char* name;
        std::optional<long> pid;
    };
    // A temporary name is a leading dot, a name, a dot, the writer's process id, '-', a sequence
    // number and ".tmp". temporary_writer gives that id, or nothing if any part is missing, is not
    // a number, or the id is 0.
    const Case cases[] = {
        {".a.txt.4242-7.tmp", 4242},
        {".ffmpeg-input.17-0.tmp", 17},
        {".SAVE 1.x.99-12.tmp", 99},
        {".x.1-2.tmp", 1},
        {"a.txt.4242-7.tmp", std::nullopt},   // not hidden
        {"..4242-7.tmp", std::nullopt},       // no name
        {".a.txt.4242-7", std::nullopt},      // not ".tmp"
        {".a.txt.4242.tmp", std::nullopt},    // no sequence number
        {".a.txt.42x2-7.tmp", std::nullopt},  // not a number
        {".a.txt.0-7.tmp", std::nullopt},     // no process has id 0
        {".a.txt.-7.tmp", std::nullopt},
        {".notes.tmp", std::nullopt},
    };
    for (const Case& k : cases) EXPECT_EQ(io::temporary_writer(k.name), k.pid) << k.name;
}

// Temporary files whose writer has ended are removed, also one folder down
// when asked; a living writer's, other names and deeper folders are kept.
TEST(Io, SweepRemovesOnlyWhatEndedWritersLeft) {
    TempDir t;
    // The child exits at once and is reaped, so its id names a process that has ended.
    pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    int status = 0;
    ::waitpid(gone, &status, 0);
    const std::string dead = std::to_string(gone), live = std::to_string(::getpid());
    const std::vector<std::string> removed = {".a.wav." + dead + "-0.tmp", "sub/.b.json." + dead + "-3.tmp"};
    const std::vector<std::string> kept = {".a.wav." + live + "-1.tmp", "a.wav", ".hidden.tmp",
                                           "sub/deeper/.c.wav." + dead + "-0.tmp"};
    for (const auto& n : removed) write_file(t / n, "x");
    for (const auto& n : kept) write_file(t / n, "x");
    // Swept with the default depth, only the subfolder's own dead temporary file goes.
    EXPECT_EQ(io::sweep_temporaries(t / "sub"), 1u);
    // The file is written again, so the sweep from the top with depth 1 finds it there besides the
    // top-level one. deeper sits two levels down and is kept.
    write_file(t / removed[1], "x");
    EXPECT_EQ(io::sweep_temporaries(t.path(), 1), 2u);
    for (const auto& n : removed) EXPECT_FALSE(std::filesystem::exists(t / n)) << n;
    for (const auto& n : kept) EXPECT_TRUE(std::filesystem::exists(t / n)) << n;
    // A missing folder sweeps nothing and is not an error.
    EXPECT_EQ(io::sweep_temporaries(t / "missing", 1), 0u);
}
