// The index texts the page reads to know which game files exist.

#include <gtest/gtest.h>

#include <algorithm>

#include "conf.hpp"
#include "indexes.hpp"
#include "support/tmpdir.hpp"

namespace {

using namespace zq::serve;
using zq::test::TempDir;
using zq::test::write_file;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

TEST(Indexes, DeepIndexSortsWholeLines) {
    TempDir t;
    write_file(t / "a.bin", std::string(10, 'a'));
    write_file(t / "sub/b.bin", std::string(9, 'b'));
    EXPECT_EQ(deep_index(t.path()), "10\ta.bin\n9\tsub/b.bin\n");
}

// The entries are the data the text is made of: the same files, sizes and
// order, formatted only when sent.
TEST(Indexes, EntriesAreWhatTheTextSays) {
    TempDir t;
    write_file(t / "a.bin", std::string(10, 'a'));
    write_file(t / "sub/b.bin", std::string(9, 'b'));
    write_file(t / "sub/deeper/c.bin", "c");
    auto deep = deep_entries(t.path());
    ASSERT_TRUE(deep);
    ASSERT_EQ(deep->size(), 3u);
    // Sorted by the whole line: "1\tsub/deeper/c.bin" comes before "10\ta.bin".
    EXPECT_EQ((*deep)[0].path, "sub/deeper/c.bin");
    EXPECT_EQ((*deep)[0].size, 1u);
    EXPECT_EQ((*deep)[1].path, "a.bin");
    EXPECT_EQ((*deep)[1].size, 10u);
    EXPECT_EQ((*deep)[2].path, "sub/b.bin");
    EXPECT_EQ((*deep)[2].size, 9u);
    EXPECT_EQ(format_index(*deep), deep_index(t.path()).value());

    auto data = data_entries(t.path());
    ASSERT_TRUE(data);
    // The root's files and those of its direct folders only.
    EXPECT_EQ(data->size(), 2u);
    EXPECT_EQ(format_index(*data), data_index(t.path()).value());
    EXPECT_FALSE(deep_entries(t / "missing"));
}

TEST(Indexes, DeepIndexStopsThreeFoldersDown) {
    TempDir t;
    write_file(t / "a/b/c/f", "1");
    write_file(t / "a/b/c/d/f", "1");
    write_file(t / "RECYCLED/f", "1");
    write_file(t / "a/recycler/f", "1");
    write_file(t / "tab\tname", "1");
    write_file(t / "line\nname", "1");
    EXPECT_EQ(deep_index(t.path()), "1\ta/b/c/f\n");
}

TEST(Indexes, DataIndexTakesOneFolderLevel) {
    TempDir t;
    write_file(t / "top.dat", "123");
    write_file(t / "d/x.dat", "12");
    write_file(t / "d/e/y.dat", "1");
    write_file(t / "Recycler/z.dat", "1");
    auto lines = lines_of(data_index(t.path()).value());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"2\td/x.dat", "3\ttop.dat"}));
}

TEST(Indexes, EmptyAndUnreadableFolders) {
    TempDir t;
    EXPECT_EQ(deep_index(t.path()), "");
    EXPECT_EQ(data_index(t.path()), "");
    // A folder that cannot be listed fails the index and is named, at the
    // root or further down: a part of the data left out silently would pass
    // for the whole. (A file where a folder should be stops even root,
    // which reads any folder whatever its permissions.)
    write_file(t / "file", "x");
    for (const auto& root : {t / "missing", t / "file"}) {
        auto deep = deep_index(root), data = data_index(root);
        ASSERT_FALSE(deep) << root;
        ASSERT_FALSE(data) << root;
        EXPECT_TRUE(deep.error().text().starts_with(root.string() + ": ")) << deep.error().text();
        EXPECT_TRUE(data.error().text().starts_with(root.string() + ": ")) << data.error().text();
    }
}

TEST(Indexes, LanguageList) {
    Conf conf;
    conf.source = "Karnex DVD";
    EXPECT_EQ(lang_list(conf), "data\tKarnex DVD\n");
    conf.langs = {{"/a", "English"}, {"/b", "Deutsch"}};
    EXPECT_EQ(lang_list(conf), "data\tKarnex DVD\n0\tEnglish\n1\tDeutsch\n");
}

}  // namespace
