// Reads the input as a cue sheet lying next to a small raw dump (Game.bin,
// raw Mode 1) and a plain image (game.iso), and opens it as the server and
// the preparation tool do: sniffed by content, its data track's file found
// (in any letter case), that file opened through the other containers. A
// sheet must never be followed to another sheet, and whatever it names, the
// result is a volume or an error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/tmpdir.hpp"
#include "zq/iso/iso.hpp"
#include "zq/iso/volume.hpp"

namespace {

// A dump of 18 sectors whose block 16 holds a volume descriptor's mark (the
// rest of the descriptor empty), in the given layout.
void write_dump(const std::string& path, std::size_t sector_size, std::size_t data_offset) {
    std::vector<std::uint8_t> out(18 * sector_size, 0);
    std::memcpy(out.data() + 16 * sector_size + data_offset, "\x01" "CD001", 6);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, out.data(), out.size());
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Removed when the process ends.
    static const zq::test::TempDir dir;
    static const std::string sheet = (dir / "disc.cue").string();
    static const bool made = [] {
        write_dump((dir / "Game.bin").string(), 2352, 16);
        write_dump((dir / "game.iso").string(), 2048, 0);
        // Another sheet: a sheet naming it must not be followed into it.
        const std::string other = "FILE \"Game.bin\" BINARY\n  TRACK 01 MODE1/2352\n";
        int fd = ::open((dir / "other.cue").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, other.data(), other.size());
            ::close(fd);
        }
        return true;
    }();
    (void)made;
    int fd = ::open(sheet.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    const bool written = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written) return 0;

    (void)zq::iso::is_cue(sheet);
    (void)zq::iso::cue_data_file(sheet);
    (void)zq::iso::sniff(sheet);
    // A sheet that names itself or the other sheet ends in an error, not in
    // a loop.
    (void)zq::iso::open_volume(sheet);
    return 0;
}
