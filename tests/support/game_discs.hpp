#pragma once
// The player's copy of the game for tests, in its real shapes: the seven
// CDs and the DVD as folders and as images made by xorriso or genisoimage,
// and the installer's setup program holding game files. Every file's bytes
// name the disc and path they come from, so a test can tell which copy a
// lookup served.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zq::test {

// The bytes of the file at path on the disc named where.
std::string disc_bytes(std::string_view where, std::string_view path);

// The files of CD n (1 to 7) under folder. Every disc: NAV{n}.NMV, KV/SCENE{n}.DAT,
// COMMON.DAT and SHARED.DAT at the top. Disc 1 also: MININST with the five
// required files and SHARED.DAT, MEDINST with SHARED.DAT, MED.DAT and KT/MED.DAT. Disc 3
// also holds MED.DAT at its top.
void write_cd(const std::filesystem::path& folder, int n);
// A DVD folder with ENGLISH and FRENCH, each a whole game (the five required
// files, NAV1..NAV7.NMV, KV/SCENE.DAT), bytes named "DVD/ENGLISH" and "DVD/FRENCH".
void write_dvd(const std::filesystem::path& folder);
// The volume label of CD n.
std::string cd_label(int n);

// An installed game folder with the five required files: Karnex.exe holds
// exe, and Karnex.hdb "db {folder name}", so a test can tell which of
// several installed games was served.
void write_installed(const std::filesystem::path& dir, const std::string& exe = "exe");
// The seven CD images, made by xorriso at the first call and removed when
// the test program ends; disc 1 lacks MININST/Karnex.exe.
const std::vector<std::filesystem::path>& cd_images();

// Runs command, a shell command that writes the file image, and answers
// its exit status; the command's output (what it sends to standard output)
// goes to *said when given. xorriso now and then dies of a SIGSEGV while it
// shuts down, after the image is written, and reports a failure: a failed
// command is run again from scratch, image_tries times in all, before its
// failure counts.
inline constexpr int image_tries = 3;
int make_image_with(const std::string& command, const std::filesystem::path& image, std::string* said = nullptr);

enum class IsoTool { xorriso, genisoimage };
// Makes an ISO 9660 image of folder (Joliet names by default).
void make_image(const std::filesystem::path& folder, const std::filesystem::path& image, std::string_view label,
                IsoTool tool = IsoTool::xorriso, bool joliet = true);

// A setup program of at least 65536 bytes whose archive holds, as game entries
// (one extra value): Karnex.hdb, Karnex.gam (stored, disc_bytes("SETUP", name))
// and License.txt (PPMd-compressed: the license prose of the PPMd fixtures);
// plus Tools/Other.dat with another extra value, which is not game data.
std::string game_setup_program();
// The license prose that License.txt decodes to.
std::string setup_license_text();

}  // namespace zq::test
