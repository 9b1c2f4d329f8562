/*
 * Builds the test copies of the game on disk: CD and DVD folders in which every file holds
 * "where:path\n", ISO images of such folders made by a shell command that is retried, and a setup
 * program of stored entries plus one PPMd fixture stream. cd_images builds the seven images once,
 * in a function-local static temporary folder, and gives the same list to every later call.
 * make_image throws on a failed tool run, and the tool's output goes into the exception message.
 */
#include "support/game_discs.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "support/gentee_archive.hpp"
#include "support/iso_image.hpp"
#include "support/ppmd_vectors.hpp"
#include "support/tmpdir.hpp"

namespace zq::test {
namespace fs = std::filesystem;

namespace {
// The five files a whole game needs: write_cd puts them under MININST on disc 1, write_dvd puts
// them under each language folder, and write_installed writes the same five names.
const char* required[] = {"Karnex.hdb", "Karnex.gam", "Karnex.exe", "KarnexT.dll", "Jrn.ttr"};

// Writes rel under folder with bytes naming both, e.g. put(f, "CD2", "COMMON.DAT") writes
// "CD2:COMMON.DAT\n" to f/COMMON.DAT.
void put(const fs::path& folder, std::string_view where, std::string_view rel) {
    write_file(folder / rel, disc_bytes(where, rel));
}

std::string fixture(const std::string& name) {
    auto b = ppmd_file(name);
    return {b.begin(), b.end()};
}
}  // namespace

// For example ("CD1", "KV/SCENE1.DAT") gives "CD1:KV/SCENE1.DAT\n", and the trailing newline is
// part of the bytes tests compare.
std::string disc_bytes(std::string_view where, std::string_view path) {
    return fmt::format("{}:{}\n", where, path);
}

std::string cd_label(int n) { return fmt::format("KARNEX_CD{}", n); }

void write_cd(const fs::path& folder, int n) {
    const std::string where = fmt::format("CD{}", n);
    for (std::string rel : {fmt::format("NAV{}.NMV", n), fmt::format("KV/SCENE{}.DAT", n), std::string("COMMON.DAT"),
                            std::string("SHARED.DAT")})
        put(folder, where, rel);
    // COMMON.DAT and SHARED.DAT exist on every disc, and disc 1 has SHARED.DAT in three places, so
    // these names can be found in more than one copy.
    if (n == 1) {
        for (const char* f : required) put(folder, where, fmt::format("MININST/{}", f));
        put(folder, where, "MININST/SHARED.DAT");
        put(folder, where, "MEDINST/SHARED.DAT");
        put(folder, where, "MEDINST/MED.DAT");
        put(folder, where, "MEDINST/KT/MED.DAT");
    }
    if (n == 3) put(folder, where, "MED.DAT");
}

void write_dvd(const fs::path& folder) {
    for (const char* lang : {"ENGLISH", "FRENCH"}) {
        const std::string where = fmt::format("DVD/{}", lang);
        for (const char* f : required) put(folder, where, fmt::format("{}/{}", lang, f));
        for (int n = 1; n <= 7; ++n) put(folder, where, fmt::format("{}/NAV{}.NMV", lang, n));
        put(folder, where, fmt::format("{}/KV/SCENE.DAT", lang));
    }
}

// Each try first removes the image and clears said, so no partial file from a failed run is left
// behind and said holds only the last try's output; the loop stops at the first exit status 0,
// else returns the last failing status.
int make_image_with(const std::string& command, const fs::path& image, std::string* said) {
    int status = 0;
    for (int i = 0; i < image_tries; ++i) {
        std::error_code ignored;
        fs::remove(image, ignored);
        if (said) said->clear();
        status = run(command, said);
        if (status == 0) break;
    }
    return status;
}

void make_image(const fs::path& folder, const fs::path& image, std::string_view label, IsoTool tool, bool joliet) {
    std::string cmd;
    // Every path and the label pass through sh_quote; "2>&1" sends the tool's standard error into
    // said as well. Without Joliet, genisoimage gets an empty string where "-J" would go.
    if (tool == IsoTool::xorriso)
        cmd = fmt::format("xorriso -outdev {} -joliet {} -volid {} -map {} / 2>&1", sh_quote(image.string()),
                          joliet ? "on" : "off", sh_quote(label), sh_quote(folder.string()));
    else
        cmd = fmt::format("{} -quiet {} -V {} -o {} {} 2>&1", genisoimage_program(), joliet ? "-J" : "",
                          sh_quote(label), sh_quote(image.string()), sh_quote(folder.string()));
    std::string said;
    int status = make_image_with(cmd, image, &said);
    if (status == 0) return;
    // The tool's own words go into the failure.
    throw std::runtime_error(fmt::format("could not make the image {} (status {}, {} tries): {}", image.string(), status,
                                         image_tries, said));
}

std::string setup_license_text() { return fixture("out_licenses.bin"); }

std::string game_setup_program() {
    std::vector<SetupItem> items = {
        stored_item("Karnex.hdb", disc_bytes("SETUP", "Karnex.hdb")),
        stored_item("Karnex.gam", disc_bytes("SETUP", "Karnex.gam")),
        packed_item("License.txt", fixture("s01_single.stream"), 237320),
        stored_item("Tools\\Other.dat", "not game data"),
    };
    // Every entry gets extra 7 and then the last one, Tools\Other.dat, gets 9, so exactly one
    // entry carries the other value.
    for (auto& item : items) item.extra = 7;
    items.back().extra = 9;
    SetupOptions options;
    options.rotation = 1234;
    // A real setup program's code lies before its archive.
    options.stub = "MZ" + std::string(70'000, '\x90');
    return setup_program(items, options);
}

void write_installed(const fs::path& dir, const std::string& exe) {
    // The .hdb holds "db " plus the folder's own name, which tells one installed folder from
    // another.
    write_file(dir / "Karnex.hdb", "db " + dir.filename().string());
    write_file(dir / "Karnex.gam", "gam");
    write_file(dir / "Karnex.exe", exe);
    write_file(dir / "KarnexT.dll", "dll");
    write_file(dir / "Jrn.ttr", "ttr");
}

const std::vector<fs::path>& cd_images() {
    // The static TempDir lives until the program ends. If make_image throws, the static
    // initialisation of images does not complete, and the next call runs the lambda again.
    static TempDir dir;
    static std::vector<fs::path> images = [] {
        std::vector<fs::path> out;
        for (int n = 1; n <= 7; ++n) {
            fs::path folder = dir / fmt::format("cd{}", n);
            write_cd(folder, n);
            // Karnex.exe is removed from disc 1's folder before the image is made, so disc 1's
            // image lacks it.
            if (n == 1) fs::remove(folder / "MININST/Karnex.exe");
            fs::path image = dir / fmt::format("CD{}.iso", n);
            make_image(folder, image, cd_label(n));
            out.push_back(image);
        }
        return out;
    }();
    return images;
}

}  // namespace zq::test
