#pragma once
// Captions of QuickTime text tracks: decoding text samples and finding what
// the text tracks of a movie show at a given moment.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zq/media/qt/qt.hpp"

namespace zq::media::captions {

using Box = std::array<std::int32_t, 4>;  // top, left, bottom, right

struct Style {
    std::uint16_t font_size = 0;
    std::array<std::uint8_t, 3> color{};
    bool operator==(const Style&) const = default;
};

// One text sample: a 16-bit text length, the text (Mac OS Roman), then
// optional modifier atoms, of which "styl" and "tbox" are read.
struct TextSample {
    std::string text;  // UTF-8
    std::optional<Box> box;
    std::optional<Style> style;
};

// A sample shorter than its length field gives empty text and no modifiers.
TextSample decode_sample(std::span<const std::uint8_t> bytes);

// What one text track shows at one moment.
struct Caption {
    std::string text;
    std::int16_t layer = 0;
    std::size_t track = 0;  // index in the movie's track list
    Box box{};
    Style style;
};

// The captions of the movie's displayed text tracks at ms milliseconds, in
// display order: highest layer first, then by track index. movie_bytes is
// the whole movie file (sample offsets are file offsets).
std::vector<Caption> text_captions(const qt::Movie& movie, std::span<const std::uint8_t> movie_bytes,
                                   std::uint64_t ms);

}  // namespace zq::media::captions
