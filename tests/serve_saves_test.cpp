// The saves store's rules, called directly on a real folder.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "conf.hpp"
#include "saves.hpp"
#include "zq/save/store.hpp"
#include "support/tmpdir.hpp"
#include "support/names.hpp"

namespace {

using namespace zq::serve;
using zq::save::is_save_file;
using zq::save::is_slots_text;
using zq::test::TempDir;
using zq::test::write_file;
namespace fs = std::filesystem;

// Fills the buffer with 0x41 and sets fixed header bytes at offsets 0-3 and 20-23. For sizes under
// 24 the header is built in 24 bytes and then cut, so save_bytes(23) lacks byte 23.
std::vector<std::uint8_t> save_bytes(std::size_t size) {
    std::vector<std::uint8_t> b(std::max<std::size_t>(size, 24), 0x41);
    b[0] = b[1] = b[2] = 0;
    b[3] = 5;
    b[20] = b[21] = 0;
    b[22] = 5;
    b[23] = 1;
    b.resize(size);
    return b;
}

TEST(Saves, SaveFileHeader) {
    // The accepted sizes run from 24 bytes up to 8388608 inclusive. One byte more, or a changed
    // byte 23, is rejected.
    EXPECT_FALSE(is_save_file(save_bytes(23)));
    EXPECT_TRUE(is_save_file(save_bytes(24)));
    EXPECT_TRUE(is_save_file(save_bytes(8 * 1024 * 1024)));
    EXPECT_FALSE(is_save_file(save_bytes(8 * 1024 * 1024 + 1)));
    auto wrong = save_bytes(24);
    wrong[23] = 2;
    EXPECT_FALSE(is_save_file(wrong));
}

TEST(Saves, SlotsText) {
    struct Case {
        std::string text;
        bool ok;
    };
    // At most three lines are allowed, and a final newline ends a line rather than starting a
    // fourth, as the "A\nB\nC\n\n" and "A\r\nB\r\nC\r\n" cases show. Lowercase, a trailing space
    // and a bare CR are refused. Three 21-character lines pass, but a 234-character second line
    // fails, and so do 257 newlines.
    const Case cases[] = {
        {"", true},
        {"SAVE ONE\n\nSAVE TWO", true},
        {"A\r\nB\r\nC\r\n", true},
        {"A\nB\nC\nD", false},
        {"A\nB\nC\n\n", false},
        {"A\nsave two\n", false},
        {"A \n", false},
        {"A\rB\n", false},
        {std::string(256, 'A').replace(21, 1, "\n"), false},
        {std::string(21, 'A') + "\n" + std::string(21, 'B') + "\n" + std::string(21, 'C'), true},
        {std::string(257, '\n'), false},
    };
    for (const auto& k : cases) EXPECT_EQ(is_slots_text(k.text), k.ok) << k.text;
}

TEST(Saves, IndexListsSlotFilesOnly) {
    TempDir t;
    write_file(t / "A.x", std::string(100, 'a'));
    write_file(t / "slots.txt", "123456789");
    write_file(t / "notes.txt", "n");
    write_file(t / ".A.x.12-0.tmp", "partial");
    fs::create_directories(t / "DIR.x");
    fs::create_symlink(t / "A.x", t / "LINK.x");
    // A name that is not UTF-8 is left out too, where the file system takes
    // one at all (APFS does not).
    if (zq::test::takes_non_utf8_names(t.path())) write_file(t / "\xff.x", "bad name");
    // Only A.x (100 bytes) and slots.txt (9 bytes) are listed. The lowercase name, the dotted temp
    // file, the folder, the link and the non-UTF-8 name are skipped.
    EXPECT_EQ(saves_index(t.path()), "100\tA.x\n9\tslots.txt\n");
    auto missing = saves_index(t / "missing");
    ASSERT_FALSE(missing);
    // The folder is named, then why it could not be listed.
    EXPECT_TRUE(missing.error().text().starts_with((t / "missing").string() + ": ")) << missing.error().text();
    // The text is longer than the folder name plus ": ", so a reason follows.
    EXPECT_GT(missing.error().text().size(), (t / "missing").string().size() + 2);
}

TEST(Saves, WriteRules) {
    TempDir t;
    Conf conf;
    conf.saves = t.path();
    struct Case {
        const char* target;
        const char* method;
        std::vector<std::uint8_t> body;
        const char* status;
        const char* text;
    };
    auto s = [](std::string_view v) { return std::vector<std::uint8_t>(v.begin(), v.end()); };
    // The rows run in order on one folder, so the DELETE rows depend on the earlier PUTs. The
    // query and fragment are dropped from the target. A lowercase name or another prefix is "not a
    // save slot file", while a bad escape is "not found". The second delete of A.x finds nothing.
    const Case cases[] = {
        {"/saves/A.x", "PUT", save_bytes(24), "204 No Content", ""},
        {"/saves/A.x?v=2#x", "PUT", save_bytes(30), "204 No Content", ""},
        {"/saves/A.x", "PUT", save_bytes(23), "422 Unprocessable Content", "not a save (HDB header 5 / 0x501)\n"},
        {"/saves/a.x", "PUT", save_bytes(24), "404 Not Found", "not a save slot file\n"},
        {"/saves/%G0.x", "PUT", save_bytes(24), "404 Not Found", "not found\n"},
        {"/other/A.x", "PUT", save_bytes(24), "404 Not Found", "not a save slot file\n"},
        {"/saves/slots.txt", "PUT", s("A\n\xc3"), "422 Unprocessable Content", "slots.txt: not UTF-8\n"},
        {"/saves/slots.txt", "PUT", s("A\nB\nC\nD"), "422 Unprocessable Content",
         "slots.txt: at most 3 lines of save names\n"},
        {"/saves/slots.txt", "PUT", s("A\n\nB"), "204 No Content", ""},
        {"/saves/B.x", "DELETE", {}, "404 Not Found", "not found\n"},
        {"/saves/A.x", "DELETE", {}, "204 No Content", ""},
        {"/saves/A.x", "DELETE", {}, "404 Not Found", "not found\n"},
    };
    for (const auto& k : cases) {
        auto outcome = saves_write(conf, k.target, k.method, k.body);
        EXPECT_EQ(saves_status(outcome), k.status) << k.method << " " << k.target;
        EXPECT_EQ(outcome ? "" : outcome.error().text() + "\n", k.text) << k.method << " " << k.target;
    }
    // Only the accepted PUT's bytes end up in slots.txt; the two refused bodies left nothing
    // behind.
    EXPECT_EQ(zq::test::read_file(t / "slots.txt"), "A\n\nB");

    // Without a saves folder, writes are refused as not found.
    Conf none;
    auto outcome = saves_write(none, "/saves/A.x", "PUT", save_bytes(24));
    EXPECT_EQ(saves_status(outcome), "404 Not Found");
    EXPECT_EQ(outcome.error().text(), "no saves dir");
}

TEST(Saves, WriteFailureIsAServerError) {
    TempDir t;
    Conf conf;
    conf.saves = t.path();
    // A folder in the way: the final rename cannot replace it.
    fs::create_directories(t / "A.x/inner");
    auto outcome = saves_write(conf, "/saves/A.x", "PUT", save_bytes(24));
    EXPECT_EQ(saves_status(outcome), "500 Internal Server Error");
    ASSERT_FALSE(outcome);
    // The text ends with a closing parenthesis, and the folder in the way is left intact.
    EXPECT_TRUE(outcome.error().text().ends_with(")")) << outcome.error().text();
    EXPECT_TRUE(fs::is_directory(t / "A.x"));
}

TEST(Saves, DeleteFailureOtherThanMissingIsAServerError) {
    TempDir t;
    Conf conf;
    conf.saves = t.path();
    // A folder under a slot file's name cannot be removed as a file.
    fs::create_directories(t / "D.x/inner");
    auto outcome = saves_write(conf, "/saves/D.x", "DELETE", {});
    EXPECT_EQ(saves_status(outcome), "500 Internal Server Error");
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text().ends_with(")")) << outcome.error().text();
    EXPECT_TRUE(fs::is_directory(t / "D.x/inner"));
}

TEST(Saves, LimitHoldsAgainstAnyMixOfWritesAndDeletes) {
    // Each round starts with 64 saves, R.x among them, and races three
    // requests: a replace of R.x, a delete of R.x and a new save N.x. The
    // new save may take the place the delete frees, but then the replace
    // must not bring R.x back beside it.
    TempDir t;
    // 63 files here plus R.x, written at the top of each round, give the 64 saves the round starts
    // with.
    for (int i = 0; i < 63; ++i) write_file(t / ("S" + std::to_string(i) + ".x"), std::string(24, 'a'));
    const auto big = save_bytes(256 * 1024);  // a slower write widens the race
    const auto small = save_bytes(24);
    // Only ".x" names are counted, so a temporary file with another extension, such as ".tmp" seen
    // above, does not count.
    auto count = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(t.path()))
            if (e.path().extension() == ".x") ++n;
        return n;
    };
    for (int round = 0; round < 150; ++round) {
        write_file(t / "R.x", std::string(24, 'r'));
        fs::remove(t / "N.x");
        ASSERT_EQ(count(), 64u);
        std::atomic<int> ready{0};
        // Each thread counts itself in and spins until all three have arrived, so the requests
        // start together.
        auto go = [&] {
            ++ready;
            while (ready < 3) std::this_thread::yield();
        };
        std::thread replace([&] { go(); (void)zq::save::store(t.path(), "R.x", big); });
        std::thread remove([&] { go(); (void)zq::save::remove(t.path(), "R.x"); });
        std::thread add([&] {
            go();
            // store may refuse while the folder is full. The new save is retried up to 50 times,
            // and the loop stops at the first success.
            for (int i = 0; i < 50; ++i)
                if (zq::save::store(t.path(), "N.x", small)) break;
        });
        replace.join();
        remove.join();
        add.join();
        // The limit is checked only after all three threads have joined, whatever order their
        // steps took.
        ASSERT_LE(count(), zq::save::max_saves) << "round " << round;
    }
}

}  // namespace
