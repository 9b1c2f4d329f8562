// Writes the data set of bench/prep_first_run.sh: the QDMC test movie, each
// copy followed by a large "free" atom of its own bytes (so ffmpeg decodes
// the same sound and every file is distinct), spread over an installed game
// folder, a folder to be made into a disc image, and the game folder's
// setup program:
//   prep_data_tool MOVIE FOLDER COUNT PAD
// writes FOLDER/game (four of the five required files, MOVIESA/*.MOV on the
// host and SETUP.EXE holding Karnex.hdb and MOVIESI\*.MOV as game entries)
// and FOLDER/cd (the first disc's NAV1.NMV and KV/SCENE.DAT, and
// MOVIESB/*.MOV, half of the movies). Prints the movies' total size.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/gentee_archive.hpp"

namespace {

// The game data search tries only programs of at least 64 KiB as installers.
constexpr std::size_t min_setup = 64 * 1024;

bool write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The movie followed by a "free" atom of pad bytes (its header included).
std::string padded(const std::string& movie, std::size_t pad, unsigned seed) {
    std::string out = movie;
    out.reserve(movie.size() + pad);
    const std::uint32_t size = static_cast<std::uint32_t>(pad);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift & 0xFF));
    out += "free";
    std::mt19937_64 rng(seed);
    while (out.size() < movie.size() + pad) {
        const std::uint64_t v = rng();
        out.append(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, movie.size() + pad - out.size()));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: prep_data_tool MOVIE FOLDER COUNT PAD\n", stderr);
        return 2;
    }
    const std::string movie = read(argv[1]);
    const std::filesystem::path folder = argv[2];
    const int count = std::atoi(argv[3]);
    const std::size_t pad = std::strtoull(argv[4], nullptr, 10);
    if (movie.empty() || count < 1 || pad < 8 || pad > 0xFFFFFFFFu) {
        std::fputs("prep_data_tool: a movie, a count of 1 or more and a padding of 8 bytes to 4 GiB\n", stderr);
        return 2;
    }
    const std::filesystem::path game = folder / "game", cd = folder / "cd";
    bool ok = true;
    // The game database comes from the installer, so its game entries are
    // part of the data set.
    for (const char* f : {"Karnex.gam", "Karnex.exe", "KarnexT.dll", "Jrn.ttr"})
        ok = ok && write(game / f, std::string("bench ") + f);
    // What makes the image a game disc.
    ok = ok && write(cd / "NAV1.NMV", "bench CD1") && write(cd / "KV/SCENE.DAT", "bench CD1");
    // Half on the disc image, an eighth in the installer, the rest on the host.
    const int on_cd = count / 2, in_setup = count / 8;
    std::vector<zq::test::SetupItem> items{zq::test::stored_item("Karnex.hdb", "bench Karnex.hdb")};
    std::uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const std::string bytes = padded(movie, pad, static_cast<unsigned>(i));
        total += bytes.size();
        char name[32];
        std::snprintf(name, sizeof name, "M%03d.MOV", i);
        if (i < on_cd) ok = ok && write(cd / "MOVIESB" / name, bytes);
        else if (i < on_cd + in_setup) items.push_back(zq::test::stored_item(std::string("MOVIESI\\") + name, bytes));
        else ok = ok && write(game / "MOVIESA" / name, bytes);
    }
    for (auto& item : items) item.extra = 7;
    zq::test::SetupOptions options;
    options.stub = "MZ" + std::string(min_setup, '\x90');
    ok = ok && write(game / "SETUP.EXE", zq::test::setup_program(items, options));
    if (!ok) {
        std::fprintf(stderr, "prep_data_tool: cannot write under %s\n", folder.c_str());
        return 2;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(total));
    return 0;
}
