// Game data inside a mounted disc image, served through the server's own
// request loop: the body comes through the installed file access in pieces,
// names match in any letter case, ranges work, recycle-bin folders stay hidden and
// the indexes describe the image.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "conf.hpp"
#include "exchange.hpp"
#include "guard.hpp"
#include "respond.hpp"
#include "indexes.hpp"
#include "server.hpp"
#include "support/game_discs.hpp"
#include "support/tmpdir.hpp"
#include "zq/iso/iso.hpp"
#include "zq/sys/sys.hpp"
#include "zq/vfs/vfs.hpp"

namespace {

using namespace zq;
using zq::test::TempDir;
using zq::test::write_file;

// Sends one request text on a fresh connection and returns everything the
// server wrote before it closed (every request asks it to close).
std::string talk(const serve::Conf& conf, const std::string& request) {
    // Each call starts its own serving instance from the configuration, so no state carries from
    // one request to the next. If starting fails, the expectation records the error text, and the
    // empty string returned makes the caller's status check fail.
    auto serving = serve::Serving::start(conf);
    EXPECT_TRUE(serving) << serving.error().text();
    if (!serving) return {};
    // A connected socket pair stands in for a network connection: sv[1] is handed to the server
    // and the test writes and reads on sv[0].
    int sv[2];
    EXPECT_EQ(sys::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The read loop below ends only when read returns zero or an error, so the test waits until
    // the server's end of the pair is closed.
    serving->serve(sv[1]);
    EXPECT_EQ(sys::send(sv[0], request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string out;
    // Each chunk is appended, so responses far larger than this 64 KiB buffer, such as the
    // 716923-byte file, arrive whole.
    char buf[65536];
    ssize_t n;
    while ((n = ::read(sv[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(sv[0]);
    return out;
}

// Returns everything after the first blank line that ends the head. It returns an empty string
// when no such line exists, as with the empty text talk returns after a failed start.
std::string body_of(const std::string& response) {
    auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// SetUpTestSuite builds one disc image and mounts it, together with a host folder holding the same
// files, as two data sets. The static members live across every test in the suite and are freed in
// TearDownTestSuite.
class GameData : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // 700 * 1024 + 123 = 716923 bytes, which is two full 262144-byte pieces and a 192635-byte
        // tail, so the size is not a multiple of the piece size.
        big_ = test::random_bytes(700 * 1024 + 123, 7);  // several 256 KiB pieces
        write_file(*dir_ / "src/MOVIES/Big.mov", big_);
        write_file(*dir_ / "src/Karnex.hdb", "database");
        // The file really exists in the image, so the later tests show that the recycle-bin folder
        // is refused and left out of the index by name, not because it is absent.
        write_file(*dir_ / "src/RECYCLED/gone.txt", "should stay hidden");
        auto image = *dir_ / "game.iso";
        std::string cmd = "xorriso -as mkisofs -quiet -J -r -o " + test::sh_quote(image.string()) + " " +
                          test::sh_quote((*dir_ / "src").string()) + " 2>&1";
        // -J and -r give the image Joliet and Rock Ridge names, so the mixed-case names written
        // above keep their spelling in the image.
        ASSERT_EQ(test::make_image_with(cmd, image), 0);
        auto opened = iso::Image::open(image);
        ASSERT_TRUE(opened) << opened.error().text();
        // The file access layer is installed before either data set is mounted.
        ASSERT_TRUE(vfs::install());
        vfs::DataSet set;
        set.root = image;  // the image's own path is the folder of the tree
        // The single layer reads from the opened image. The same image is also recorded in images,
        // and its path in sources.
        set.layers.push_back(vfs::Layer{vfs::Layer::Iso{0, *opened, ""}});
        set.images.push_back(*opened);
        set.sources.push_back(image);
        vfs::mount(std::move(set));
        // The same files as an installed game folder, mounted as a second data set.
        vfs::DataSet folder;
        // The root is only a name for this mount and is never written to disk. The files come from
        // the Dir layer over the canonical src folder, which must exist for canonical to succeed.
        folder.root = *dir_ / "installed";
        folder.layers.push_back(vfs::Layer{vfs::Layer::Dir{std::filesystem::canonical(*dir_ / "src")}});
        folder.sources.push_back(folder.root);
        vfs::mount(std::move(folder));
        conf_ = new serve::Conf;
        // data equals the first data set's root, so /data request paths resolve inside the image.
        conf_->data = image;
        conf_->web = dir_->path();
        conf_->source = "game.iso";
    }
    static void TearDownTestSuite() {
        delete conf_;
        delete dir_;
    }
    static inline TempDir* dir_ = nullptr;
    static inline serve::Conf* conf_ = nullptr;
    static inline std::string big_;
};

TEST_F(GameData, WholeFileInAnyLetterCase) {
    // The lookup is given an all-lowercase path, so it must match names regardless of case even
    // before any request is made.
    ASSERT_TRUE(serve::mounted(conf_->data / "movies/big.mov"));
    for (const char* path : {"/data/MOVIES/Big.mov", "/data/movies/BIG.MOV"}) {
        auto r = talk(*conf_, fmt::format("GET {} HTTP/1.0\r\n\r\n", path));
        ASSERT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << path;
        EXPECT_NE(r.find(fmt::format("Content-Length: {}\r\n", big_.size())), std::string::npos);
        EXPECT_NE(r.find("Cache-Control: private, max-age=3600\r\n"), std::string::npos);
        // Comparing with == inside EXPECT_TRUE keeps gtest from printing both 716923-byte strings
        // when they differ.
        EXPECT_TRUE(body_of(r) == big_) << path;
    }
}

TEST_F(GameData, FilesOfAHostFolderLayer) {
    // A copy of the shared configuration, pointed at the second data set, so the host-folder layer
    // is exercised without changing conf_.
    serve::Conf conf = *conf_;
    conf.data = dir_->path() / "installed";
    auto whole = talk(conf, "GET /data/movies/BIG.mov HTTP/1.0\r\n\r\n");
    ASSERT_EQ(whole.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_TRUE(body_of(whole) == big_);
    // The suffix range bytes=-100 asks for the last 100 bytes, offsets 716823 to 716922.
    auto part = talk(conf, "GET /data/Movies/big.MOV HTTP/1.0\r\nRange: bytes=-100\r\n\r\n");
    ASSERT_EQ(part.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u);
    EXPECT_TRUE(body_of(part) == big_.substr(big_.size() - 100));
    auto small = talk(conf, "GET /data/karnex.HDB HTTP/1.0\r\n\r\n");
    EXPECT_EQ(body_of(small), "database");
    // The file exists under src on disk, yet the folder layer still refuses it by its recycle-bin
    // folder name.
    auto junk = talk(conf, "GET /data/RECYCLED/gone.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(junk.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
}

TEST_F(GameData, RangesAndHead) {
    // first is 262134 and last is 524293. The range starts 10 bytes before the border at 262144,
    // covers the whole second piece, and ends 6 bytes past the border at 524288, for 262160 bytes
    // in all.
    const std::uint64_t first = 262144 - 10, last = 2 * 262144 + 5;  // crosses two piece borders
    auto r = talk(*conf_, fmt::format("GET /data/movies/big.mov HTTP/1.0\r\nRange: bytes={}-{}\r\n\r\n", first, last));
    ASSERT_EQ(r.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u);
    EXPECT_NE(r.find(fmt::format("Content-Range: bytes {}-{}/{}\r\n", first, last, big_.size())), std::string::npos);
    EXPECT_TRUE(body_of(r) == big_.substr(first, last - first + 1));

    // HEAD still reports the 8-byte length of "database" but sends no body.
    auto h = talk(*conf_, "HEAD /data/Karnex.hdb HTTP/1.0\r\n\r\n");
    EXPECT_NE(h.find("Content-Length: 8\r\n"), std::string::npos);
    EXPECT_EQ(body_of(h), "");
}

TEST_F(GameData, RefusedPaths) {
    // Refused for different reasons: the hidden bin in either letter case, a parent step written
    // plainly or percent-encoded, a folder, the data root itself, and a name that does not exist.
    // All must give the same 404.
    for (const char* path : {"/data/RECYCLED/gone.txt", "/data/recycled/GONE.TXT", "/data/../game.iso",
                             "/data/%2e%2e/game.iso", "/data/MOVIES", "/data/", "/data/nothere"}) {
        auto r = talk(*conf_, fmt::format("GET {} HTTP/1.0\r\n\r\n", path));
        EXPECT_EQ(r.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << path;
    }
}

TEST_F(GameData, IndexesListTheImage) {
    // value() throws if the index fails, which fails the test. Each line is size, tab, path
    // relative to the image.
    std::string index = serve::data_index(conf_->data).value();
    EXPECT_NE(index.find("8\tKarnex.hdb\n"), std::string::npos) << index;
    EXPECT_NE(index.find(fmt::format("{}\tMOVIES/Big.mov\n", big_.size())), std::string::npos) << index;
    EXPECT_EQ(index.find("gone.txt"), std::string::npos) << index;
}

}  // namespace
