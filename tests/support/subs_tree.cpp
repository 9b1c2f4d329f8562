/*
 * Builds the SubsTree folders in the constructor. It copies the shared test movies into an English
 * game folder and writes game data movies whose headers claim chosen durations.
 * write_with_duration reparses a movie's atoms, rewrites the movie header so its time scale is
 * 1000, and writes the serialized atoms out. The duration field then counts milliseconds directly.
 */
#include "support/subs_tree.hpp"

#include <stdexcept>

#include "support/movie_atoms.hpp"
#include "support/movie_set.hpp"
#include "zq/media/qt/qt.hpp"

namespace zq::test {

void write_with_duration(const std::filesystem::path& movie, const std::filesystem::path& out, std::uint64_t ms) {
    // Every top-level moov is rewritten; a moov without a version-0 mvhd of at least 20 bytes
    // throws.
    auto atoms = parse_atoms(read_bytes(movie));
    for (auto& a : atoms) {
        if (a.type != "moov") continue;
        AtomNode* mvhd = a.find("mvhd");
        if (!mvhd || mvhd->payload.size() < 20 || mvhd->payload[0] != 0) throw std::runtime_error("no mvhd");
        // Version 0: time scale at 12, duration at 16, both 32-bit.
        Bytes p(mvhd->payload.begin(), mvhd->payload.begin() + 12);
        put32(p, 1000);
        // With time scale 1000 the duration is in ms; values above 32 bits wrap in this cast.
        put32(p, static_cast<std::uint32_t>(ms));
        // Everything after the old duration field is kept as is.
        p.insert(p.end(), mvhd->payload.begin() + 20, mvhd->payload.end());
        mvhd->payload = p;
    }
    std::filesystem::create_directories(out.parent_path());
    write_bytes(out, serialize(atoms));
}

// en and data are built from dir, which is declared before them and so already exists.
SubsTree::SubsTree() : en(dir / "en"), data(dir / "data") {
    const auto& m = movies();
    auto header = media::qt::Movie::open_header(m.plain);
    if (!header) throw std::runtime_error(header.error().text());
    // Integer arithmetic truncates: a duration of 6000 at time scale 600 gives 10000 ms, and 6001
    // gives 10001.
    english_ms = header->duration * 1000 / header->timescale;
    const auto english = en / "English";
    for (const char* name : {"MOVIES/A.MOV", "MOVIES/B.MOV", "MOVIES/C.MOV", "MOVIES/D.MOV", "X2/MOVIES/A.MOV"}) {
        std::filesystem::create_directories((english / name).parent_path());
        // copy_file throws if the target already exists, so each name in the list must be unique.
        std::filesystem::copy_file(m.plain, english / name);
    }
    std::filesystem::create_directories(english / "X3/MOVIES");
    std::filesystem::copy_file(m.multi, english / "X3/MOVIES/B.MOV");
    std::filesystem::copy_file(std::filesystem::path(ZQ_FIXTURES) / "qdmc/tone-8k-mono.mov",
                               english / "MOVIES/TONE.MOV");
    write_file(english / "readme.txt", "not a movie");
    // Each is a game folder: the English one on its own (a DVD's language
    // folder), the game data an installed game.
    write_file(english / "Karnex.hdb", "database");
    write_file(data / "Karnex.hdb", "database");
    // The data folder uses "Movies", while the English folder uses "MOVIES". D.MOV has no
    // counterpart here.
    write_with_duration(m.plain, data / "Movies/A.MOV", english_ms);
    write_with_duration(m.plain, data / "Movies/B.MOV", english_ms + 40);
    write_with_duration(m.plain, data / "Movies/C.MOV", english_ms + 41);
}

}  // namespace zq::test
