// Damaged and odd game data through the real programs: disc images cut short
// (a copy that did not finish) in the plain and the raw sector layout, an
// image whose directory records point past its end, installers cut short or
// broken inside an image, a FIFO where a game file belongs, and cue sheets.
// Every case: the exact start-up lines, the answers over HTTP, and a bounded
// run (the helpers give up on a program that does not end or answer).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/game_discs.hpp"
#include "support/http_client.hpp"
#include "support/http_server.hpp"
#include "support/http_tree.hpp"
#include "support/iso_image.hpp"
#include "support/os_text.hpp"
#include "support/prep_run.hpp"

using namespace zq;
using namespace zq::test;
namespace fs = std::filesystem;

namespace {

// Web, cache, saves and fonts folders of a ServeTree, with the given data paths.
std::vector<std::string> args_with(const ServeTree& tree, std::vector<std::string> data) {
    data.insert(data.end(), {"--web", tree.web.string(), "--cache", tree.cache.string(), "--saves",
                             tree.saves.string(), "--fonts", tree.fonts.string()});
    return data;
}

std::uint32_t le32_at(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// A disc of the game with its required files and a few movies, big enough
// that a cut leaves some files whole and others not.
void write_disc(const fs::path& folder) {
    for (const char* name : {"Karnex.hdb", "Karnex.gam", "Karnex.exe", "KarnexT.dll", "Jrn.ttr"})
        write_file(folder / name, disc_bytes("CUT", name));
    for (int n = 1; n <= 7; ++n) {
        std::string movie = disc_bytes("CUT", fmt::format("NAV{}.NMV", n));
        while (movie.size() < 90'000) movie += movie;
        write_file(folder / fmt::format("NAV{}.NMV", n), movie);
    }
    write_file(folder / "MOVIES/A.MOV", std::string(40'000, 'a'));
    write_file(folder / "MOVIES/B.MOV", std::string(40'000, 'b'));
}

const char* const game_files[] = {"Karnex.hdb", "Karnex.gam", "Karnex.exe", "KarnexT.dll", "Jrn.ttr",
                                  "NAV1.NMV",   "NAV2.NMV",   "NAV3.NMV",   "NAV4.NMV",    "NAV5.NMV",
                                  "NAV6.NMV",   "NAV7.NMV",   "MOVIES/A.MOV", "MOVIES/B.MOV"};

struct Layouts {
    const char* name;
    std::size_t sector;  // 2048: plain
    const RawLayout* raw;
};
const Layouts layouts[] = {{"plain", 2048, nullptr}, {"mode1_2352", 2352, &raw_layouts[0]}};

struct Shared {
    TempDir dir;
    fs::path plain;
    std::string plain_bytes;
    Shared() : plain(dir / "whole.iso") {
        write_disc(dir / "disc");
        make_image(dir / "disc", plain, "KARNEX_CUT", IsoTool::xorriso, false);
        plain_bytes = read_file(plain);
    }
};
// Built once per process and removed when the process ends.
Shared& shared() {
    static Shared s;
    return s;
}

// A directory record as isoinfo (genisoimage's or cdrtools' reader, not
// ours) lists it: its folder ("" for the top), its name without the
// version, its extent's first block and its length.
struct Listed {
    std::string folder, name;
    bool dir = false;
    std::uint64_t block = 0, length = 0;
};

// The records of a plain image without Joliet names, each folder's in disc
// order, folders in the order isoinfo lists them (the top one first).
std::vector<Listed> isoinfo_records(const fs::path& image) {
    std::string out;
    const int status = zq::test::run(fmt::format("isoinfo -l -i '{}'", image.string()), &out);
    EXPECT_EQ(status, 0) << out;
    std::vector<Listed> records;
    std::string folder;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const std::size_t nl = std::min(out.find('\n', pos), out.size());
        const std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        constexpr std::string_view heading = "Directory listing of /";
        if (line.starts_with(heading)) {
            folder = line.substr(heading.size());
            while (!folder.empty() && (folder.back() == '/' || folder.back() == ' ')) folder.pop_back();
            continue;
        }
        const std::size_t open = line.find('['), close = line.find(']');
        if (line.empty() || (line[0] != 'd' && line[0] != '-') || open == std::string::npos || close < open) continue;
        Listed r;
        r.folder = folder;
        r.dir = line[0] == 'd';
        r.block = std::stoull(line.substr(open + 1));
        // The length is the last number before the date, which takes three
        // words before the "[".
        std::vector<std::string> words;
        for (std::size_t i = 0; i < open;) {
            const std::size_t b = line.find_first_not_of(' ', i);
            if (b == std::string::npos || b >= open) break;
            const std::size_t e = std::min(line.find(' ', b), open);
            words.push_back(line.substr(b, e - b));
            i = e;
        }
        if (words.size() < 4) continue;
        r.length = std::stoull(words[words.size() - 4]);
        std::string name = line.substr(close + 1);
        name.erase(0, name.find_first_not_of(' '));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name == "." || name == "..") continue;
        if (auto semi = name.rfind(';'); semi != std::string::npos) name.resize(semi);
        if (!name.empty() && name.back() == '.') name.pop_back();
        r.name = std::move(name);
        records.push_back(std::move(r));
    }
    return records;
}

// The full path of a record as the disc spells it ("MOVIES/A.MOV").
std::string disc_path(const Listed& r) { return r.folder.empty() ? r.name : r.folder + "/" + r.name; }

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The byte of an image in layout l that holds byte n of the volume's data.
std::uint64_t image_offset(std::uint64_t n, const Layouts& l) {
    if (!l.raw) return n;
    return n / 2048 * l.sector + l.raw->data_offset + n % 2048;
}

// Where an image is cut, given by a file's extent as isoinfo lists it: the
// cut falls offset bytes after the extent's last byte (-1: that byte is
// lost; 0: the file just fits). No file: the image is whole.
struct Cut {
    const char* file;
    int offset;
    // Start-up says that the image is shorter than its volume (which ends
    // with the last file's data).
    bool short_of_volume;
    // The run ends for want of the game database. Otherwise the server
    // names these records at start-up, in this order, as left out, and
    // answers 404 for them; every other game file is served whole.
    bool ends;
    std::vector<std::string> left_out;
};

// Every file's data in the order xorriso writes it (by full path), which the
// table of cuts below is written for.
const char* const disc_order[] = {"JRN.TTR",  "KARNEX.EXE", "KARNEX.GAM", "KARNEX.HDB", "KARNEXT.DLL",
                                  "MOVIES/A.MOV", "MOVIES/B.MOV", "NAV1.NMV", "NAV2.NMV", "NAV3.NMV",
                                  "NAV4.NMV", "NAV5.NMV", "NAV6.NMV", "NAV7.NMV"};

// An image cut short (a copy that did not finish): the volume descriptor
// still states the whole volume, so start-up names both sizes; files whose
// data the cut reached are left out, each named once (the top folder's in
// disc order, then the folder below), and are never answered as if whole.
// The cuts are placed at file extents that isoinfo lists for the whole
// image, and each cut's outcome is written out in the table.
TEST(DamagedImages, CutShortInBothLayouts) {
    const std::vector<std::string> navs = {"NAV1.NMV", "NAV2.NMV", "NAV3.NMV", "NAV4.NMV",
                                           "NAV5.NMV", "NAV6.NMV", "NAV7.NMV"};
    auto with = [](std::vector<std::string> a, std::initializer_list<std::string> b) {
        a.insert(a.end(), b);
        return a;
    };
    const Cut cuts[] = {
        {"Karnex.hdb", -1, true, true, {}},
        {"KarnexT.dll", 0, true, false, with(navs, {"MOVIES/A.MOV", "MOVIES/B.MOV"})},
        {"MOVIES/A.MOV", 0, true, false, with(navs, {"MOVIES/B.MOV"})},
        {"MOVIES/B.MOV", -1, true, false, with(navs, {"MOVIES/B.MOV"})},
        {"NAV3.NMV", -1, true, false, {"NAV3.NMV", "NAV4.NMV", "NAV5.NMV", "NAV6.NMV", "NAV7.NMV"}},
        {"NAV3.NMV", 0, true, false, {"NAV4.NMV", "NAV5.NMV", "NAV6.NMV", "NAV7.NMV"}},
        {"NAV7.NMV", -1, true, false, {"NAV7.NMV"}},
        {"NAV7.NMV", 0, false, false, {}},
        {nullptr, 0, false, false, {}},
    };

    Shared& s = shared();
    const std::vector<Listed> records = isoinfo_records(s.plain);
    std::vector<const Listed*> files;
    std::uint64_t folders_end = 0;
    for (const Listed& r : records) {
        if (r.dir)
            folders_end = std::max(folders_end, r.block * 2048 + r.length);
        else
            files.push_back(&r);
    }
    std::sort(files.begin(), files.end(), [](const Listed* a, const Listed* b) { return a->block < b->block; });
    std::vector<std::string> order;
    for (const Listed* r : files) order.push_back(disc_path(*r));
    // The table holds for this placement only: the folders first, then each
    // file's data in the order of its path.
    ASSERT_EQ(order, std::vector<std::string>(std::begin(disc_order), std::end(disc_order)));
    ASSERT_LE(folders_end, files.front()->block * 2048);
    auto extent_end = [&](std::string_view path) -> std::uint64_t {
        for (const Listed* r : files)
            if (disc_path(*r) == upper(path)) return r->block * 2048 + r->length;
        ADD_FAILURE() << path << " is not on the disc";
        return 0;
    };
    const std::uint32_t volume_blocks = le32_at(s.plain_bytes, 16 * 2048 + 80);

    for (const Layouts& l : layouts) {
        const std::string full = l.raw ? to_raw(s.plain_bytes, *l.raw) : s.plain_bytes;
        for (const Cut& c : cuts) {
            SCOPED_TRACE(fmt::format("{} cut {} bytes after the end of {}", l.name, c.offset, c.file ? c.file : "-"));
            TempDir t;
            const fs::path image = t / (l.raw ? "cut.bin" : "cut.iso");
            const std::string cut =
                c.file ? full.substr(0, image_offset(extent_end(c.file) + c.offset, l)) : full;
            write_file(image, cut);
            const std::string shown = fs::canonical(image).string();
            const std::uint64_t volume = std::uint64_t{volume_blocks} * l.sector;
            const std::string cut_text =
                fmt::format("{}: the image is shorter than its volume ({} of {} bytes): a copy that did not finish?",
                            shown, cut.size(), volume);
            ASSERT_EQ(cut.size() < volume, c.short_of_volume) << cut.size() << " of " << volume;

            ServeTree tree;
            const auto args = args_with(tree, {"--data", image.string()});
            if (c.ends) {
                // Without the game database the run ends; the cut is said
                // either as a warning or, when nothing of the game is left on
                // the disc, in the message that ends the run.
                auto run = run_serve(args, tree.home);
                EXPECT_EQ(run.status, 2) << run.err;
                EXPECT_NE(run.err.find(cut_text), std::string::npos) << run.err;
                continue;
            }
            std::string expected = c.short_of_volume ? "zq-serve: warning: " + cut_text + "\n" : "";
            for (const std::string& name : c.left_out)
                expected += fmt::format("zq-serve: warning: {}: {}: recorded past the end of the image; left out\n",
                                        shown, name);
            Server server(args, tree.home);
            ASSERT_TRUE(server.ok()) << server.log();
            EXPECT_EQ(lines_starting(server.log(), {"zq-serve: warning: /"}), expected) << server.log();
            HttpConn conn(server.port());
            for (const std::string name : game_files) {
                const bool served = std::find(c.left_out.begin(), c.left_out.end(), upper(name)) == c.left_out.end();
                ASSERT_TRUE(conn.send(request_text("GET", "/data/" + name))) << name;
                auto r = conn.read();
                ASSERT_TRUE(r) << name;
                if (served) {
                    EXPECT_EQ(r->status, 200) << name;
                    EXPECT_EQ(r->body, read_file(s.dir / "disc" / name)) << name;
                } else {
                    EXPECT_EQ(r->status, 404) << name;
                }
            }
            EXPECT_FALSE(conn.closed(100));
        }
    }
}

// Finds the ISO 9660 directory record of name (the file or folder flag as
// given) in a plain image without Joliet names.
std::size_t record_of(const std::string& image, std::string_view name, bool dir) {
    for (std::size_t pos = image.find(name, 16 * 2048); pos != std::string::npos; pos = image.find(name, pos + 1)) {
        if (pos < 33) continue;
        const std::size_t start = pos - 33;
        if (static_cast<unsigned char>(image[start + 32]) < name.size() ||
            static_cast<unsigned char>(image[start]) < 33 + name.size())
            continue;
        if (((image[start + 25] & 0x02) != 0) != dir) continue;
        return start;
    }
    return std::string::npos;
}

void point_past_the_end(std::string& image, std::size_t record) {
    const std::uint32_t lba = 0x00100000;
    for (int i = 0; i < 4; ++i) {
        image[record + 2 + i] = static_cast<char>(lba >> (8 * i));
        image[record + 9 - i] = static_cast<char>(lba >> (8 * i));
    }
}

// A file record and a folder record whose extents lie far past the end of an
// otherwise whole image: each is left out and named once at start-up, in
// both programs; the rest of the disc is served as before.
TEST(DamagedImages, RecordsPastTheEnd) {
    Shared& s = shared();
    std::string patched = s.plain_bytes;
    const std::size_t nav2 = record_of(patched, "NAV2.NMV;1", false);
    const std::size_t movies = record_of(patched, "MOVIES", true);
    ASSERT_NE(nav2, std::string::npos);
    ASSERT_NE(movies, std::string::npos);
    point_past_the_end(patched, nav2);
    point_past_the_end(patched, movies);
    for (const Layouts& l : layouts) {
        SCOPED_TRACE(l.name);
        TempDir t;
        const fs::path image = t / (l.raw ? "disc.img" : "disc.iso");
        write_file(image, l.raw ? to_raw(patched, *l.raw) : patched);
        const std::string shown = fs::canonical(image).string();
        // In the order of the records on the disc.
        const std::string expected = fmt::format(
            "zq-serve: warning: {0}: MOVIES/: recorded past the end of the image; left out\n"
            "zq-serve: warning: {0}: NAV2.NMV: recorded past the end of the image; left out\n"
            "zq-serve: warning: NAV2.NMV not found: the movies of disc(s) 2 are missing (those scenes stay black) — "
            "give every disc's image, e.g. --data CD1.iso … --data CD7.iso\n",
            shown);
        ServeTree tree;
        Server server(args_with(tree, {"--data", image.string()}), tree.home);
        ASSERT_TRUE(server.ok()) << server.log();
        EXPECT_EQ(lines_starting(server.log(), {"zq-serve: warning: /", "zq-serve: warning: NAV"}), expected)
            << server.log();
        HttpConn c(server.port());
        struct Case {
            const char* path;
            int status;
        };
        for (const Case& k : {Case{"/data/NAV2.NMV", 404}, Case{"/data/MOVIES/A.MOV", 404}, Case{"/data/NAV1.NMV", 200},
                              Case{"/data/Karnex.hdb", 200}}) {
            ASSERT_TRUE(c.send(request_text("GET", k.path))) << k.path;
            auto r = c.read();
            ASSERT_TRUE(r) << k.path;
            EXPECT_EQ(r->status, k.status) << k.path;
            if (k.status == 200) {
                EXPECT_EQ(r->body, read_file(s.dir / "disc" / (k.path + 6))) << k.path;
            }
        }
        EXPECT_FALSE(c.closed(100));

        // zq-prep opens the same data and says the same, with its own name.
        fs::path ffmpeg = t / "ffmpeg";
        write_fake_ffmpeg(ffmpeg, "echo 'ffmpeg version test'", "exit 1");
        auto prep = run_prep({"--data", image.string(), "--cache", (t / "cache").string(), "--ffmpeg", ffmpeg.string()});
        EXPECT_EQ(prep.status, 0) << prep.err;
        std::string prep_expected = expected;
        for (std::size_t at; (at = prep_expected.find("zq-serve:")) != std::string::npos;)
            prep_expected.replace(at, 9, "zq-prep:");
        EXPECT_EQ(lines_starting(prep.err, {"zq-prep: warning: /", "zq-prep: warning: NAV"}), prep_expected)
            << prep.err;
    }
}

// The game's setup program, cut short (a copy that stopped early) or with a
// broken file list, on a disc that holds no plain game database: start-up
// names the installer and why it cannot be read, and the missing-database
// message points at it.
TEST(DamagedInstallers, CutAndBrokenAreNamed) {
    const std::string program = game_setup_program();
    const std::size_t header = program.find(std::string("GEA\0", 4));
    ASSERT_NE(header, std::string::npos);
    std::string broken = program;
    broken[header + 31] = 0;  // the file list stream's model memory
    struct Case {
        const char* what;
        std::string program;
        std::string why;
    };
    const Case cases[] = {
        {"cut", program.substr(0, program.size() - 5000),
         fmt::format("installer archive cut short ({} of {} bytes): a copy that did not finish?",
                     program.size() - 5000, program.size())},
        {"broken list", broken,
         fmt::format("installer stream: unknown parameters [00, {:02x}, {:02x}, {:02x}]",
                     static_cast<unsigned char>(program[header + 32]), static_cast<unsigned char>(program[header + 33]),
                     static_cast<unsigned char>(program[header + 34]))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        TempDir t;
        write_file(t / "disc/SETUP.EXE", k.program);
        write_file(t / "disc/NAV1.NMV", disc_bytes("CD1", "NAV1.NMV"));
        make_image(t / "disc", t / "CD1.iso", "KARNEX_1");
        const std::string shown = fs::canonical(t / "CD1.iso").string();
        const std::string where = fmt::format("{} [KARNEX_1]/SETUP.EXE: {}", shown, k.why);
        ServeTree tree;
        auto run = run_serve(args_with(tree, {"--data", (t / "CD1.iso").string()}), tree.home);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_NE(run.err.find(fmt::format("zq-serve: warning: {} (its game files are left out)\n", where)),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(fmt::format("Karnex.hdb (the game database) not found in the game data — on a CD set "
                                           "it is on the first disc (in MININST): give the image of disc 1 too; an "
                                           "installer that may hold it is damaged: {}",
                                           where)),
                  std::string::npos)
            << run.err;

        // Without any game root the disc itself is refused, naming the installer.
        fs::remove(t / "disc/NAV1.NMV");
        make_image(t / "disc", t / "CD1b.iso", "KARNEX_1");
        const std::string shown_b = fs::canonical(t / "CD1b.iso").string();
        auto alone = run_serve(args_with(tree, {"--data", (t / "CD1b.iso").string()}), tree.home);
        EXPECT_EQ(alone.status, 2) << alone.err;
        EXPECT_NE(alone.err.find(fmt::format("{} (volume KARNEX_1): no game files on this disc image; an installer on "
                                             "it is damaged: {} [KARNEX_1]/SETUP.EXE: {}",
                                             shown_b, shown_b, k.why)),
                  std::string::npos)
            << alone.err;
    }
}

// A FIFO named like a game file: start-up says so, and no request ever waits
// on it (the status page reads the game's executable; many ask at once).
TEST(OddFiles, FifoNamedLikeAGameFile) {
    TempDir t;
    const fs::path game = t / "game";
    for (const char* name : {"Karnex.hdb", "Karnex.gam", "KarnexT.dll", "Jrn.ttr"})
        write_file(game / name, disc_bytes("INSTALLED", name));
    ASSERT_EQ(::mkfifo((game / "Karnex.exe").c_str(), 0600), 0);
    ServeTree tree;
    Server server(args_with(tree, {"--data", game.string()}), tree.home);
    ASSERT_TRUE(server.ok()) << server.log();
    EXPECT_NE(server.log().find(fmt::format("zq-serve: warning: {}: not a regular file (a FIFO, device or socket); "
                                            "it is not read\n",
                                            (fs::canonical(game) / "Karnex.exe").string())),
              std::string::npos)
        << server.log();

    auto exe = get(server.port(), "/data/Karnex.exe");
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->status, 404);
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 16; ++i)
        clients.emplace_back([&] {
            auto r = get(server.port(), "/status.json");
            if (r && r->status == 200) ++answered;
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(answered.load(), 16);
    auto hdb = get(server.port(), "/data/Karnex.hdb");
    ASSERT_TRUE(hdb);
    EXPECT_EQ(hdb->body, disc_bytes("INSTALLED", "Karnex.hdb"));
}

// A cue sheet with one data track and two audio tracks in one binary file:
// given as --data, or found in a folder beside its binary file (which then
// counts as one disc). A cue sheet whose file is missing names that file.
TEST(CueSheets, DataTrackOfTheBinaryFile) {
    Shared& s = shared();
    const std::string audio(2352 * 75, '\x11');  // one second of sound per track
    struct Mode {
        const char* mode;
        const RawLayout* raw;
    };
    for (const Mode& m : {Mode{"MODE1/2352", &raw_layouts[0]}, Mode{"MODE2/2352", &raw_layouts[1]},
                          Mode{"MODE1/2048", nullptr}}) {
        SCOPED_TRACE(m.mode);
        TempDir t;
        const std::string data = m.raw ? to_raw(s.plain_bytes, *m.raw) : s.plain_bytes;
        write_file(t / "disc/Game Disc.bin", data + audio + audio);
        const std::string sectors = std::to_string(data.size() / (m.raw ? 2352 : 2048));
        write_file(t / "disc/Game Disc.cue",
                   fmt::format("FILE \"Game Disc.bin\" BINARY\r\n  TRACK 01 {}\r\n    INDEX 01 00:00:00\r\n"
                               "  TRACK 02 AUDIO\r\n    PREGAP 00:02:00\r\n    INDEX 01 {}\r\n"
                               "  track 03 audio\r\n    INDEX 01 {}\r\n",
                               m.mode, sectors, sectors));
        for (const fs::path& given : {t / "disc/Game Disc.cue", t / "disc"}) {
            SCOPED_TRACE(given.string());
            ServeTree tree;
            Server server(args_with(tree, {"--data", given.string()}), tree.home);
            ASSERT_TRUE(server.ok()) << server.log();
            const std::string log = server.log();
            const std::string line = fmt::format("zq-serve: disc image {} — volume KARNEX_CUT\n",
                                                 fs::canonical(t / "disc/Game Disc.bin").string());
            const std::size_t first = log.find(line);
            EXPECT_NE(first, std::string::npos) << log;
            EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
            EXPECT_EQ(lines_starting(log, {"zq-serve: warning: /"}), "") << log;
            auto r = get(server.port(), "/data/NAV3.NMV");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, read_file(s.dir / "disc/NAV3.NMV"));
        }
    }

    TempDir t;
    write_file(t / "Lost.cue", "FILE \"Lost.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    ServeTree tree;
    auto run = run_serve(args_with(tree, {"--data", (t / "Lost.cue").string()}), tree.home);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(fmt::format("{}: looked for {} (the file of its data track): {}", (t / "Lost.cue").string(),
                                       (t / "Lost.bin").string(), os_text(ENOENT))),
              std::string::npos)
        << run.err;
    write_file(t / "Sound.cue", "FILE \"Sound.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    auto audio_only = run_serve(args_with(tree, {"--data", (t / "Sound.cue").string()}), tree.home);
    EXPECT_EQ(audio_only.status, 2);
    EXPECT_NE(audio_only.err.find(fmt::format("{}: no data track (MODE1/2352, MODE2/2352 or MODE1/2048) in this cue "
                                              "sheet",
                                              (t / "Sound.cue").string())),
              std::string::npos)
        << audio_only.err;
}

}  // namespace
