#pragma once
// Subtitle packs: the timed cues of every captioned movie of the game for one
// language, as one JSON file per language in the cache folder
// ("subs-v1/{lang}.json"). The English pack comes from the caption text
// tracks of an English copy, matched by name and duration to the movies of
// the game data in use; other languages translate it through a table.
//
// Pack file: compact UTF-8 JSON, members in byte order of their names:
//   {"format":"zq-subs","lang":"en","movies":{KEY:{"cues":[[start,end,text],…],
//    "dur_ms":N,"src":"…"},…},"version":1}
// KEY is the movie key of pcmcache::key; times are milliseconds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zq/error.hpp"
#include "zq/media/subs/cues.hpp"

namespace zq::media::subs {

using Path = std::filesystem::path;

struct PackMovie {
    std::string src;           // the English movie, relative to the English copy's root
    std::uint64_t dur_ms = 0;  // the English movie's duration
    std::vector<Cue> cues;     // in time order
    bool operator==(const PackMovie&) const = default;
};

struct Pack {
    std::string lang;
    std::map<std::string, PackMovie> movies;  // by movie key, byte order
    bool operator==(const Pack&) const = default;

    // Through the installed file access. Errors: "{path}: {reason}", of the
    // read's or the parse's kind.
    static Result<Pack> load(const Path& path);
    // Errors (invalid_data): the JSON reader's message, "not a zq-subs v1
    // pack", "no movies", "cues". Malformed cues are dropped silently.
    static Result<Pack> parse(std::span<const std::uint8_t> bytes);
    static std::string to_json(const Pack& pack);
};

// cache/subs-v1/{lang}.json
Path pack_path(const Path& cache, std::string_view lang);
// The folder of the packs below the cache folder (cache/subs-v1).
Path packs_dir(const Path& cache);
// The language of a pack's file name in that folder ("{lang}.json"), or none
// for a name no pack has.
std::optional<std::string> pack_lang(std::string_view file_name);

// The folder's sub-folder named "english" in any letter case, else the folder.
Path english_root(const Path& folder);
// Appends every file below folder, depth first, entries sorted by path
// component by component. Folders already visited (by canonical path) and
// names "", "." and ".." are passed over, so neither a link loop nor a
// strange archive name can make it recurse for ever.
void walk(const Path& folder, std::vector<Path>& list);

// One captioned English movie.
struct Source {
    std::string src;
    std::vector<Cue> cues;  // never empty
    std::uint64_t dur_ms = 0;
};

struct Scan {
    std::map<std::string, Source> movies;  // by movie key
    std::uint32_t quicktime = 0;       // files that open as movies
    std::uint32_t with_text = 0;       // of those, with a text track
    std::uint32_t repeated = 0;        // captioned, but the key was taken
    std::uint32_t repeated_other = 0;  // of those, with other cues
};
Scan scan(const Path& root);

// Lower-cased name → host path over one game data folder: its files, and the
// entries of its sub-folders (recycle bins passed over) as "{folder}/{name}".
class MediaLib {
public:
    explicit MediaLib(const Path& folder);
    std::optional<Path> find(std::string_view key) const;

private:
    std::unordered_map<std::string, Path> names_;
};

// What became of a scanned movie: used, or left out with the durations (ms)
// of the game data's movie and the English one.
struct Match {
    bool used = false;
    std::uint64_t here_ms = 0, english_ms = 0;
    bool operator==(const Match&) const = default;
};
// Durations further apart than this mean another cut of the film.
inline constexpr std::uint64_t max_duration_gap_ms = 40;

struct Built {
    Pack pack;
    std::map<std::string, Match> report;
};
Built build(const Path& data_folder, const std::map<std::string, Source>& scanned, std::string_view lang);

// The distinct cue texts, in movie key order, each at its first occurrence.
std::vector<std::string> texts(const Pack& pack);

using Table = std::map<std::string, std::string>;
// Errors (invalid_data): the JSON reader's message, "a translation table is
// a JSON object …", "{name}: translation is not a string".
Result<Table> parse_table(std::span<const std::uint8_t> bytes);

struct Translated {
    Pack pack;
    std::vector<std::string> untranslated;  // distinct, byte order
};
// Each cue gets the table's value for its text; a text the table lacks, or
// whose value is empty, stays English and is listed as untranslated.
Translated translate(const Pack& pack, const Table& table, std::string_view lang);

// A movie's duration in milliseconds (duration × 1000 ÷ timescale), worked
// out without overflow and capped at the 64-bit maximum.
std::uint64_t duration_ms(const qt::Movie& movie);

}  // namespace zq::media::subs
