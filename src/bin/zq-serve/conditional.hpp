#pragma once
// What a request asks of a file answer besides the file itself: the byte
// ranges of a Range value, and the conditions (If-None-Match,
// If-Modified-Since, If-Range) that compare the client's copy with the
// file's validators, its entity tag and its modification time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zq::serve {

// A satisfiable byte range of a file of the given size, inclusive ends.
struct ByteRange {
    std::uint64_t start = 0, end = 0;
};

// What a Range value asks of a file of a given size.
struct RangeAsk {
    enum class Kind {
        whole,          // the whole file, 200: another unit, or several ranges
        part,           // the one satisfiable range, 206
        unsatisfiable,  // 416: no range lies in the file, or the value is no byte-range set
    };
    Kind kind = Kind::whole;
    ByteRange range;
};
// The unit is matched without regard to case and any other unit is ignored.
// Of a list of ranges, those that lie in the file count: one gives that
// range, several give the whole file (cheaper for both sides than a
// multipart answer, and what a client that asks for several parts can
// always use).
RangeAsk parse_range(std::string_view value, std::uint64_t size);

// What identifies the bytes of one answer: a strong entity tag (quotes
// included) and the modification time in seconds since 1970 (UTC). An
// empty tag: nothing is known (no validator is sent, no condition matches).
struct Validators {
    std::string etag;
    std::int64_t modified = 0;
};

// The tag of a host file: from its device, inode, size and modification
// time, so that any change to the file (or another file in its place) gives
// another tag.
Validators host_validators(std::uint64_t dev, std::uint64_t ino, std::uint64_t size, std::int64_t mtime_ns);
// The same from an open host file's status; nothing known when that cannot
// be read.
Validators host_validators(int fd);
// The tag of a file inside the game data's disc images or installer
// archives: they are opened once when the server starts and never change
// while it runs, so the tag names the file, its size and this run of the
// server; the modification time is the server's start.
Validators data_validators(std::string_view path, std::uint64_t size);

// The request's conditions on a file answer.
struct Conditions {
    std::optional<std::string_view> if_none_match, if_modified_since, if_range;
};
// Whether the client's copy is current, so the answer is "304 Not Modified":
// If-None-Match when present (a tag that matches by the weak comparison, or
// "*"), else If-Modified-Since (a date no older than the file's).
bool not_modified(const Conditions& c, const Validators& v);
// Whether a Range value is to be honoured: without If-Range always; with it
// only when it names exactly this version of the file (the same strong tag,
// or the same modification time), else the whole file is sent.
bool range_applies(const Conditions& c, const Validators& v);

// An HTTP date (IMF-fixdate) of a time in seconds since 1970, UTC:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::int64_t seconds);
// The seconds of an HTTP date in the IMF-fixdate form; none for any other
// text (an unreadable date makes its condition void, as if it were absent).
std::optional<std::int64_t> parse_http_date(std::string_view text);
// The Date value of an answer sent now.
std::string date_now();

}  // namespace zq::serve
