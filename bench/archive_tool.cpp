// Writes the game folder of bench/installer_first_byte.sh: a disc folder
// whose setup program carries the largest PPMd reference block (4 MB of
// mixed data) three times, twice compressed (as the game database, which
// the server decodes as soon as it starts, and as another entry, which it
// decodes only when asked) and once stored, plus the decoded bytes for
// checking what the server sends.
//   archive_tool FOLDER    writes FOLDER/SETUP.EXE, FOLDER/NAV1..7.NMV and
//                          FOLDER/../reference.bin

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/gentee_archive.hpp"
#include "support/ppmd_vectors.hpp"
#include "zq/gentee/gentee.hpp"

namespace {

constexpr const char* block_file = "b16_perm5_o3_m8.ppmd";
constexpr std::size_t decoded_len = 4133882;
// The game data search tries only programs of at least 64 KiB as installers.
constexpr std::size_t min_setup = 64 * 1024;

bool write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: archive_tool FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const auto block = zq::test::ppmd_file(block_file);
    const std::string stream =
        zq::test::ppmd_block_stream(std::string(block.begin(), block.end()), 8, 3, decoded_len);
    auto decoded = zq::gentee::decode_stream(
        std::span(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()), decoded_len);
    if (!decoded || decoded->bytes.size() != decoded_len) {
        std::fprintf(stderr, "archive_tool: %s does not decode\n", block_file);
        return 2;
    }
    const std::string plain(decoded->bytes.begin(), decoded->bytes.end());

    std::vector<zq::test::SetupItem> items = {
        zq::test::packed_item("Karnex.hdb", stream, decoded_len),
        zq::test::stored_item("Karnex.gam", "bench game state"),
        zq::test::packed_item("Big.bin", stream, decoded_len),
        zq::test::stored_item("Big.raw", plain),
    };
    for (auto& item : items) item.extra = 7;
    zq::test::SetupOptions options;
    options.rotation = 4321;
    options.stub = "MZ" + std::string(min_setup, '\x90');
    bool ok = write(folder / "SETUP.EXE", zq::test::setup_program(items, options));
    for (int n = 1; n <= 7; ++n) ok = ok && write(folder / ("NAV" + std::to_string(n) + ".NMV"), "movie archive");
    ok = ok && write(folder.parent_path() / "reference.bin", plain);
    if (!ok) {
        std::fprintf(stderr, "archive_tool: cannot write under %s\n", folder.c_str());
        return 2;
    }
    return 0;
}
