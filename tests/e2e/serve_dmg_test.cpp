// Disc images as a Mac player makes them, served by the real zq-serve: a
// folder holding a compressed .dmg and a .cdr, every file byte for byte,
// ranges that cross chunk boundaries; a damaged .dmg warns at start-up and
// answers 500 naming the image for the file it cannot read, never a body
// with wrong bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/tmpdir.hpp"
#include "support/udif_image.hpp"
#include "zq/iso/iso.hpp"

using namespace zq;
using namespace zq::test;
namespace fs = std::filesystem;

namespace {

const char* const required[] = {"Karnex.hdb", "Karnex.gam", "Karnex.exe", "KarnexT.dll", "Jrn.ttr"};

std::vector<std::string> args_with(const ServeTree& tree, const fs::path& data) {
    return {"--data",  data.string(),        "--web",   tree.web.string(),   "--cache", tree.cache.string(),
            "--saves", tree.saves.string(), "--fonts", tree.fonts.string()};
}

// The game on two discs: the required files and a movie of several chunks
// on the first, a second movie on the other.
struct Discs {
    TempDir dir;
    std::string movie = random_bytes(600 * 1024 + 5, 9), other = random_bytes(90'000, 10);
    std::string cd1, cd2;  // plain images
    Discs() {
        for (const char* name : required) write_file(dir / "src1" / name, disc_bytes("DMG", name));
        write_file(dir / "src1/MOVIES/BIG.MOV", movie);
        write_file(dir / "src2/NAV2.NMV", other);
        make_image(dir / "src1", dir / "cd1.iso", "KARNEX_1");
        make_image(dir / "src2", dir / "cd2.iso", "KARNEX_2");
        cd1 = read_file(dir / "cd1.iso");
        cd2 = read_file(dir / "cd2.iso");
    }
};

std::string get_body(HttpConn& c, const std::string& path, int want, const std::vector<std::string>& headers = {}) {
    EXPECT_TRUE(c.send(request_text("GET", path, headers)));
    auto r = c.read();
    EXPECT_TRUE(r) << path;
    if (!r) return {};
    EXPECT_EQ(r->status, want) << path << "\n" << r->body.substr(0, 300);
    return r->body;
}

TEST(ServeDmg, AFolderOfMacDiscsServesEveryByte) {
    Discs d;
    // Chunks of 16 KiB, each kind the Mac's tools write in turn.
    write_file(d.dir / "discs/Karnex 1.dmg",
               make_udif(d.cd1, {{Chunk::zlib, Chunk::bzip2, Chunk::adc, Chunk::raw}, 32, 2}).bytes);
    write_file(d.dir / "discs/Karnex 2.cdr", d.cd2);
    ServeTree tree;
    Server server(args_with(tree, d.dir / "discs"), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_EQ(lines_starting(server.log(), {"zq-serve: warning: /"}), "") << server.log();
    HttpConn c(server.port());
    for (const char* name : required) EXPECT_EQ(get_body(c, fmt::format("/data/{}", name), 200), disc_bytes("DMG", name));
    EXPECT_TRUE(get_body(c, "/data/MOVIES/BIG.MOV", 200) == d.movie);
    EXPECT_TRUE(get_body(c, "/data/NAV2.NMV", 200) == d.other);
    // Ranges that start and end inside chunks, across one boundary and many.
    for (auto [from, len] : {std::pair<std::size_t, std::size_t>{16 * 1024 - 100, 200}, {12345, 100'000}, {500'000, 114'405}}) {
        const std::string range = fmt::format("Range: bytes={}-{}", from, from + len - 1);
        EXPECT_TRUE(get_body(c, "/data/movies/big.mov", 206, {range}) == d.movie.substr(from, len)) << range;
    }
}

TEST(ServeDmg, DamagedChunksAnswer500NamingTheImage) {
    Discs d;
    Udif u = make_udif(d.cd1, {{Chunk::zlib}, 32, 1});
    // Spoil the chunks of the movie's data: the game's other files still read.
    auto plain = iso::Image::open(d.dir / "cd1.iso");
    ASSERT_TRUE(plain);
    auto movie = (*plain)->lookup(0, "MOVIES/BIG.MOV");
    ASSERT_TRUE(movie);
    const std::uint64_t first = std::uint64_t{(*plain)->nodes[*movie].extents[0].block} * 4;
    std::string spoiled = u.bytes;
    for (const WrittenChunk& c : u.chunks)
        if (c.sector >= first && c.kind == Chunk::zlib)
            for (std::uint64_t i = c.offset + 2; i + 4 < c.offset + c.length; i += 5) spoiled[i] = static_cast<char>(~spoiled[i]);
    const fs::path image = d.dir / "spoiled.dmg";
    write_file(image, spoiled);
    ServeTree tree;
    Server server(args_with(tree, image), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    HttpConn c(server.port());
    EXPECT_EQ(get_body(c, "/data/Karnex.gam", 200), disc_bytes("DMG", "Karnex.gam"));
    const std::string body = get_body(c, "/data/MOVIES/BIG.MOV", 500);
    EXPECT_NE(body.find(fs::canonical(image).string()), std::string::npos) << body;
    EXPECT_NE(body.find("does not decode"), std::string::npos) << body;
}

}  // namespace
