#pragma once
// A movie's subtitle timeline, from the captions of its text tracks.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zq/media/qt/qt.hpp"

namespace zq::media::subs {

// One subtitle line: text never empty, end after start, in milliseconds
// from the start of the movie.
struct Cue {
    std::string text;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const Cue&) const = default;
};

// The cues of the movie in time order. The timeline is cut at every moment
// a text track may change what it shows (its edits and its sample times);
// each piece shows the caption of the lowest-layered text track, with line
// breaks unified, lines trimmed and blank lines dropped. Neighbouring pieces
// with the same text make one cue.
std::vector<Cue> visible_cues(const qt::Movie& movie, std::span<const std::uint8_t> movie_bytes);

// Caption text as a cue shows it: "\r\n" and "\r" become "\n", every line
// is trimmed of white space at both ends, empty lines are dropped.
std::string normalise(std::string_view text);

}  // namespace zq::media::subs
