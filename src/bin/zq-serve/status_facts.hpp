#pragma once
// How /status.json learns what it reports. The game data, the language data
// sets and the movies are costly to look at (data sets opened, every movie's
// header read), so they are gathered once at start-up and gathered again
// only when the sizes and modification times they were gathered from
// change. The cache and saves folders, one listing each, and the state of
// each converted sound track (see FreshCheck) are looked at for every
// request.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zq/error.hpp"
#include "zq/exetables/exetables.hpp"
#include "zq/iso/iso.hpp"
#include "zq/media/qt/qt.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {

struct Conf;
using Path = std::filesystem::path;

// One source the player gave: a disc image, an installed game folder, or
// another folder (a copied disc, a folder of images).
struct SourceFacts {
    enum class Kind { image, installed, folder, missing };
    Path path;
    Kind kind = Kind::missing;
    std::shared_ptr<const iso::Image> image;  // the image the data set opened for it, if any
};

// The game data: where it came from, how it is stacked and what the
// completeness check found.
struct DataFacts {
    // The data set mounted at the root; none for an installed game read
    // straight from the host.
    std::shared_ptr<const vfs::DataSet> set;
    std::vector<SourceFacts> sources;
    bool database = false;                             // the game database at the root
    std::optional<Result<exetables::Build>> build;     // none without an executable
    std::optional<std::vector<vfs::Finding>> findings; // none when the check could not run
};

struct LangFacts {
    std::string name;
    Path root;
    std::size_t files = 0;  // lines of its deep index
};

struct TrackFacts {
    media::qt::Kind kind = media::qt::Kind::Other;
    std::string format;
    std::uint64_t dur_ms = 0;
    std::optional<media::qt::SoundDesc> sound;
    std::uint16_t width = 0, height = 0;  // video tracks
};

// A file of the game data that opens as a QuickTime movie.
struct MovieFacts {
    std::string path;  // relative to the game data root
    std::string key;   // its PCM cache key
    std::uint64_t bytes = 0;
    std::uint64_t dur_ms = 0;
    bool qdmc = false;  // a sound track is QDMC
    std::vector<TrackFacts> tracks;
};

// A movie's converted sound track in the PCM cache.
struct SoundFacts {
    std::string url;
    std::optional<bool> fresh;  // none while it is being checked
};

struct PackFacts {
    std::string lang, url;
    std::uint64_t bytes = 0;
};

struct CacheFacts {
    bool ready = false;  // the PCM cache's entries folder exists
    std::vector<PackFacts> packs;  // by file name
};

struct SavesFacts {
    std::size_t files = 0, games = 0;
};

// The costly facts at one moment; never changed once made.
struct Gathered {
    std::shared_ptr<const DataFacts> data;
    std::shared_ptr<const std::vector<LangFacts>> langs;
    std::shared_ptr<const std::vector<MovieFacts>> movies;
};

// The facts of one server, safe to ask from every connection thread.
class StatusFacts {
public:
    // Gathers everything once.
    explicit StatusFacts(const Conf& conf);

    // The costly facts, gathered again where what they depend on changed.
    Gathered current();

    // What changes from request to request.
    std::optional<SoundFacts> sound(const MovieFacts& movie) const;
    CacheFacts cache() const;
    std::optional<SavesFacts> saves() const;

private:
    // What a movie's facts were gathered from: its size and, for a host
    // file, its modification time.
    struct MovieEntry {
        std::string stamp;
        std::optional<MovieFacts> facts;  // none: not a movie
    };

    void refresh();
    // Lists the game data again: opens the movies that are new or changed,
    // and gathers the data facts again when any file changed.
    void gather_data();

    const Conf& conf_;
    std::mutex mutex_;
    // The host files and folders the game data's facts were gathered from,
    // and their stamps (host_stamp) at the time, joined.
    std::vector<Path> watched_;
    std::string watched_stamp_;
    std::string data_stamp_;
    std::vector<std::string> lang_stamps_;
    std::map<std::string, MovieEntry> movie_entries_;  // by path relative to the root
    Gathered gathered_;
};

// The facts of the server's Conf, made at its first use.
StatusFacts& status_facts(const Conf& conf);

}  // namespace zq::serve
