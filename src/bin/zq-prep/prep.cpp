#include "prep.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "paths.hpp"
#include "zq/cli/cli.hpp"
#include "zq/io/io.hpp"
#include "zq/layout/layout.hpp"
#include "zq/locate/locate.hpp"
#include "zq/media/audio/audio.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/media/subs/subs.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::prep {
namespace {

namespace subs = media::subs;
namespace pcmcache = media::pcmcache;

constexpr std::string_view usage_lines =
    "usage: zq-prep [--data DIR] [--cache DIR] [--ffmpeg PATH] [--force] [-j N] [PATH ...]\n"
    "       zq-prep --en-subs EN_DIR [--data DIR] [--cache DIR] [PATH ...]\n"
    "       zq-prep --ru-subs TABLE.json [--cache DIR]\n"
    "       zq-prep --subs-texts [--cache DIR]\n"
    "       zq-prep --licenses\n"
    "       zq-prep --version";

[[noreturn]] void die(std::string_view message) { cli::die("zq-prep", message); }

Path canonical_or_same(const Path& p) { return io::canonical(p).value_or(p); }

struct Options {
    cli::Early early = cli::Early::none;
    std::vector<Path> data;
    std::vector<std::string> other;
    std::optional<Path> cache;
    std::string ffmpeg;
    bool force = false;
    unsigned jobs = media::audio::default_jobs();
    std::optional<std::string> en_subs, ru_subs;
    bool texts = false;
};

// The value of -j: how many movies are converted at once, 1 to max_jobs.
unsigned job_count(std::string_view option, const std::string& value) {
    unsigned n = 0;
    bool ok = !value.empty() && value.size() <= 4;
    for (char c : value) {
        if (c < '0' || c > '9') ok = false;
        else n = n * 10 + unsigned(c - '0');
    }
    if (!ok || n < 1 || n > media::audio::max_jobs)
        die(fmt::format("{} {}: the number of movies converted at once, 1 to {}", option, utf8_lossy(value),
                        media::audio::max_jobs));
    return n;
}

Options read_command_line(int argc, char** argv) {
    Options o;
    o.cache = pcmcache::dir();
    const char* ff = std::getenv("ZQ_FFMPEG");
    o.ffmpeg = ff ? ff : "ffmpeg";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(fmt::format("{}: value missing", utf8_lossy(arg)));
            return argv[++i];
        };
        if (const auto early = cli::early_request(arg); early != cli::Early::none) {
            o.early = early;
            return o;
        } else if (arg == "--data") o.data.emplace_back(value());
        else if (arg == "--cache") o.cache = Path(value());
        else if (arg == "--ffmpeg") o.ffmpeg = value();
        else if (arg == "--force") o.force = true;
        else if (arg == "-j") o.jobs = job_count(arg, value());
        else if (arg == "--en-subs") o.en_subs = value();
        else if (arg == "--ru-subs") o.ru_subs = value();
        else if (arg == "--subs-texts") o.texts = true;
        else if (arg.starts_with('-')) die(fmt::format("unknown argument {}", utf8_lossy(arg)));
        else o.other.push_back(arg);
    }
    return o;
}

// Writes a pack so that readers see the old one or the new one, never a
// part: a unique temporary file beside it, synced, then renamed.
void write_pack(const Path& path, const subs::Pack& pack) {
    if (auto w = io::write_atomic(path, subs::Pack::to_json(pack)); !w)
        die(fmt::format("{}: {}", display(path), w.error().text()));
}

std::size_t cue_count(const subs::Pack& pack) {
    std::size_t n = 0;
    for (const auto& [key, m] : pack.movies) n += m.cues.size();
    return n;
}

// The texts mode and the translation mode; the exit status.
int translate_subs(const Options& o) {
    const Path en_path = subs::pack_path(*o.cache, "en");
    auto en = subs::Pack::load(en_path);
    if (!en)
        die(fmt::format("{} (make en.json first: zq-prep --en-subs <English game dir>, or copy it)",
                        en.error().text()));
    if (!o.ru_subs) {
        nlohmann::json j = nlohmann::json::object();
        for (const auto& t : subs::texts(*en)) j[t] = "";
        fmt::print("{}\n", j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
        std::fflush(stdout);
        return 0;
    }
    const io::StdFs host;
    auto table_bytes = host.read(*o.ru_subs);
    if (!table_bytes) die(fmt::format("{}: {}", utf8_lossy(*o.ru_subs), table_bytes.error().text()));
    auto table = subs::parse_table(*table_bytes);
    if (!table) die(table.error().text());
    auto ru = subs::translate(*en, *table, "ru");
    for (const auto& t : ru.untranslated) fmt::print("not translated: {}\n", t);
    const Path ru_path = subs::pack_path(*o.cache, "ru");
    write_pack(ru_path, ru.pack);
    fmt::print("zq-prep: Russian subtitles for {} movies ({} cues, {} distinct texts not translated in the table, left "
               "English) -> {}\n",
               ru.pack.movies.size(), cue_count(ru.pack), ru.untranslated.size(), display(ru_path));
    std::fflush(stdout);
    return 0;
}

// The English subtitle pack from an English copy's captions; the exit status.
int english_subs(const Options& o, const Path& data) {
    // An English copy is read for its captions only: what it lacks for
    // playing is worth a warning, not the end of the run.
    auto opened = vfs::data_root_logged("zq-prep: --en-subs", {Path(*o.en_subs)}, vfs::Findings::warn);
    if (!opened) die(fmt::format("--en-subs: {}", opened.error().text()));
    const Path root = *opened;
    if (!vfs::find(root) && !io::host_is_dir(root)) die(fmt::format("--en-subs {}: not a directory", display(root)));
    const Path canon = canonical_or_same(root);
    if (io::inside(resolved(*o.cache), canon))
        die(fmt::format("--cache {} is inside the English dir {}: choose a directory outside it", display(*o.cache),
                        display(canon)));
    const Path movie_root = subs::english_root(root);
    fmt::print(stderr, "zq-prep: English subtitles from {} for {}\n", display(movie_root), display(data));
    std::fflush(stderr);
    auto s = subs::scan(movie_root);
    std::size_t cues = 0;
    for (const auto& [key, m] : s.movies) cues += m.cues.size();
    fmt::print("English: {} QuickTime files, {} with text tracks, {} with visible captions ({} cues); {} repeated "
               "files ({} with other captions, first kept)\n",
               s.quicktime, s.with_text, s.movies.size(), cues, s.repeated, s.repeated_other);
    std::fflush(stdout);
    if (s.movies.empty())
        die("no movie with captions found: pass the English game's folder (the DVD's disc root or English/, or an "
            "English CD)");
    auto built = subs::build(data, s.movies, "en");
    std::size_t left_out = 0;
    for (const auto& [key, m] : built.report) {
        if (m.used) continue;
        ++left_out;
        fmt::print("{:<16} left out: duration {} ms here, {} ms in the English movie\n", key, m.here_ms,
                   m.english_ms);
    }
    const Path pack_path = subs::pack_path(*o.cache, "en");
    std::error_code ec;
    std::filesystem::create_directories(pack_path.parent_path(), ec);
    if (ec) die(fmt::format("{}: {}", display(pack_path.parent_path()), os_error(ec.value()).text()));
    write_pack(pack_path, built.pack);
    fmt::print("zq-prep: {} movies of the data dir get English subtitles ({} cues); {} left out (duration differs), "
               "{} English movies have no file of that name here → {}\n",
               built.pack.movies.size(), cue_count(built.pack), left_out, s.movies.size() - built.report.size(),
               display(pack_path));
    std::fflush(stdout);
    return 0;
}

// A run that was killed leaves its temporary files (a WAVE file or a pack
// not yet renamed, a movie's copy for ffmpeg) in the cache; they are removed
// before anything else is written there. The sound entries lie one folder
// down (the movie's folder name is part of their key).
void sweep_cache(const Path& cache) {
    struct Place {
        Path folder;
        int depth;
    };
    for (const Place& p : {Place{pcmcache::entries_dir(cache), 1}, Place{subs::packs_dir(cache), 0}}) {
        const Path& folder = p.folder;
        if (std::size_t n = io::sweep_temporaries(folder, p.depth))
            fmt::print(stderr, "zq-prep: {}: removed {} temporary file(s) left by a run that did not finish\n",
                       display(folder), n);
    }
    std::fflush(stderr);
}

}  // namespace

int run(int argc, char** argv) {
    const Path dev_folder = layout::dev_game_data();
    if (auto installed = vfs::install(); !installed) die(installed.error().text());
    const Options o = read_command_line(argc, argv);
    // Asked for, the usage is the program's output. The licences are
    // --licenses's.
    if (o.early != cli::Early::none) return cli::answer(o.early, "zq-prep", fmt::format("{}\n", usage_lines));
    if (!o.cache) die("no cache dir: pass --cache DIR or set ZQ_CACHE");
    // A cache found where earlier versions kept it.
    for (const auto& p : layout::former_places()) fmt::print(stderr, "zq-prep: {}\n", layout::former_place_note(p));
    sweep_cache(*o.cache);
    if (o.ru_subs || o.texts) return translate_subs(o);

    std::vector<Path> given(o.other.begin(), o.other.end());
    // zq-prep never records the chosen folder.
    auto found = locate::find_data("zq-prep", o.data, given, dev_folder, false);
    if (!found) die(found.error().text());
    const Path data = *found;
    if (!vfs::find(data) && !io::host_is_dir(data)) die(fmt::format("--data {}: not a directory", display(data)));
    const Path canon = canonical_or_same(data);
    const Path cache = resolved(*o.cache);
    if (io::inside(cache, canon))
        die(fmt::format("--cache {} is inside the data dir {}: choose a directory outside it", display(cache),
                        display(canon)));
    if (o.en_subs) return english_subs(o, data);

    auto run = media::audio::convert({data, *o.cache, o.ffmpeg, o.force, stdout, stderr, o.jobs});
    if (!run) die(run.error().text());
    // A movie that failed does not stop the run, but the run did not do
    // all it should.
    return run->failed > 0 ? 1 : 0;
}

}  // namespace zq::prep
