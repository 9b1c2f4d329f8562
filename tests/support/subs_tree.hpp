#pragma once
// An English copy of the game with captioned movies made by ffmpeg, and a
// game data folder whose movies of the same names last as long, 40 ms
// longer, or 41 ms longer.
//
//   en/English/MOVIES/A.MOV, B.MOV, C.MOV, D.MOV   captions of first.srt
//   en/English/X2/MOVIES/A.MOV                     the same captions again
//   en/English/X3/MOVIES/B.MOV                     other captions
//   en/English/MOVIES/TONE.MOV                      sound only
//   en/English/readme.txt                           not a movie
//   en/English/Karnex.hdb, data/Karnex.hdb          game roots
//   data/Movies/A.MOV  the English duration
//   data/Movies/B.MOV  40 ms longer (used)
//   data/Movies/C.MOV  41 ms longer (left out)
//   (no D.MOV in data)

#include <cstdint>
#include <filesystem>

#include "support/tmpdir.hpp"

namespace zq::test {

struct SubsTree {
    TempDir dir;
    std::filesystem::path en, data;
    std::uint64_t english_ms = 0;  // duration of the captioned English movies
    SubsTree();
};

// A copy of movie whose header says it lasts ms milliseconds.
void write_with_duration(const std::filesystem::path& movie, const std::filesystem::path& out, std::uint64_t ms);

}  // namespace zq::test
