#include "startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conf.hpp"
#include "entry_cache.hpp"
#include "exchange.hpp"
#include "guard.hpp"
#include "listen.hpp"
#include "opener.hpp"
#include "server.hpp"
#include "status.hpp"
#include "warm_start.hpp"
#include "zq/cli/cli.hpp"
#include "zq/io/io.hpp"
#include "zq/layout/layout.hpp"
#include "zq/locate/locate.hpp"
#include "indexes.hpp"
#include "zq/media/pcmcache/pcmcache.hpp"
#include "zq/notices/notices.hpp"
#include "zq/save/save.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"
#include "zq/vfs/lang.hpp"
#include "zq/vfs/vfs.hpp"

namespace zq::serve {
namespace {

constexpr std::string_view usage =
    "usage: zq-serve [--data DIR|IMAGE ...] [--cache DIR] [--saves DIR] [--saves-in server|browser] [--web DIR] "
    "[--listen ADDR:PORT] [--allow-host NAME ...] [--trace T.jsonl] [--fonts DIR] [--en-data DIR|IMAGE ...] [--open | --no-open] "
    "[--licenses] [PATH ...]\n"
    "       zq-serve --version";

// What the usage line alone does not tell.
constexpr std::string_view usage_notes =
    "  --allow-host NAME  also answer requests for the host name NAME (repeatable; ZQ_ALLOW_HOSTS=NAME,NAME).\n"
    "                     Requests for other names than IP addresses and localhost are refused, so that\n"
    "                     no web site can reach this server through a name of its own.\n";

constexpr const char* font_files[] = {"Courier New.ttf", "Courier New Bold.ttf", "Arial.ttf", "Arial Bold.ttf"};
constexpr const char* system_font_folders[] = {"/System/Library/Fonts/Supplemental", "/Library/Fonts",
                                               "/usr/share/fonts/truetype/msttcorefonts", "C:\\Windows\\Fonts"};

// The system font folders, or those of ZQ_SYSTEM_FONT_DIRS (separated by
// ":", empty for none) when it is set, so that a test sees only its own.
std::vector<Path> system_fonts() {
    std::vector<Path> out;
    if (const char* v = std::getenv("ZQ_SYSTEM_FONT_DIRS")) {
        for (auto& f : split_list(v, ':')) out.emplace_back(std::move(f));
        return out;
    }
    for (const char* f : system_font_folders) out.emplace_back(f);
    return out;
}


const Conf* frozen = nullptr;

[[noreturn]] void die(std::string_view message) { cli::die("zq-serve", message); }

template <class... Args>
void say(fmt::format_string<Args...> f, Args&&... args) {
    fmt::print(stderr, "zq-serve: {}\n", fmt::format(f, std::forward<Args>(args)...));
}

Path executable_dir(const char* argv0) {
    std::error_code ec;
    if (auto exe = sys::executable_path()) return exe->parent_path();
    return std::filesystem::absolute(argv0, ec).parent_path();
}

// The web folder unless --web names one: a "web" folder beside the program
// wins; then the front-end installed with the program; then, in a
// development build that was not installed, the source tree's web/www.
Path default_web(const Path& exe_dir) {
    Path beside = exe_dir / "web";
    if (io::host_is_file(beside / "index.html")) return beside;
    Path installed = layout::installed_web(exe_dir);
    auto root = layout::source_root();
    if (!root || io::host_is_file(installed / "index.html")) return installed;
    return *root / "web/www";
}

struct Options {
    cli::Early early = cli::Early::none;
    std::vector<Path> data_paths, bare_paths, en_paths;
    std::optional<Path> cache, trace;
    Path saves, web;
    std::optional<std::string> saves_in;
    std::vector<Path> fonts;
    std::vector<std::string> allow_hosts;
    Address listen;
    bool open = true;
};

void read_command_line(int argc, char** argv, Options& o) {
    // A bare "zq-serve" or "zq-serve PATH" is how a player starts it, and
    // opens the page; a command line with any option is a deliberate set-up
    // (a script, a test, a server on the network) and opens it only with
    // --open. The README says so beside --open.
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] == '-') o.open = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(fmt::format("{}: value missing", arg));
            return argv[++i];
        };
        if (arg == "--data") o.data_paths.emplace_back(value());
        else if (arg == "--cache") o.cache = value();
        else if (arg == "--saves") o.saves = value();
        else if (arg == "--saves-in") o.saves_in = value();
        else if (arg == "--web") o.web = value();
        else if (arg == "--listen") {
            auto a = parse_address(value());
            if (!a) die("--listen ADDR:PORT, e.g. 127.0.0.1:8640");
            o.listen = *a;
        } else if (arg == "--allow-host") o.allow_hosts.push_back(value());
        else if (arg == "--trace") {
            // An empty value names no file: no trace, whatever lies beside the source tree.
            std::string t = value();
            if (t.empty()) o.trace.reset();
            else o.trace = t;
        }
        else if (arg == "--fonts") o.fonts.emplace_back(value());
        else if (arg == "--en-data") o.en_paths.emplace_back(value());
        else if (arg == "--open") o.open = true;
        else if (arg == "--no-open") o.open = false;
        else if (const auto early = cli::early_request(arg); early != cli::Early::none) {
            o.early = early;
            return;
        } else if (arg.starts_with("-")) die(fmt::format("unknown argument {}", arg));
        else o.bare_paths.emplace_back(arg);
    }
}

// The game data root: the search chooses, mounts, announces and remembers
// the game data (or ends the program); a root inside a mounted data set is
// kept as it is, any other is made canonical.
Path find_data(const Options& o) {
    auto found = locate::find_data("zq-serve", o.data_paths, o.bare_paths, layout::dev_game_data(), true);
    if (!found) die(found.error().text());
    const Path& root = *found;
    if (mounted(root)) return root;
    auto c = io::canonical(root);
    if (!c) die(fmt::format("--data {}: {}", display(root), c.error().text()));
    return *c;
}

// The root of a separately given English copy (--en-data, else ZQ_EN_DATA),
// mounted when it needs a data set of its own.
std::optional<Path> english_root(const Options& o, const Path& data) {
    std::vector<Path> paths = o.en_paths;
    if (paths.empty()) paths = vfs::env_sources("ZQ_EN_DATA");
    if (paths.empty()) return std::nullopt;
    if (!vfs::needs_vfs(paths)) {
        auto c = io::canonical(paths.front());
        if (!c) die(fmt::format("--en-data {}: {}", display(paths.front()), c.error().text()));
        return *c;
    }
    // A data set at the game data's own root is the game data: mounting
    // another one there would replace it in the mount table (or shadow the
    // host folder it is read from), so it is reused as it is.
    if (auto abs = vfs::absolute_path(paths.front())) {
        if (*abs == data) return data;
    }
    auto root = vfs::data_root(paths, [](std::string_view line) { say("--en-data: {}", line); });
    if (!root) die(fmt::format("--en-data: {}", root.error().text()));
    return *root;
}

// The canonical form of a saves folder that can hold saves, created on the
// way; the error says why it cannot.
Result<Path> probe_saves(const Path& folder, const Path& data) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The system's own text, as for the other steps.
    if (ec) return fail(os_error(ec.value()));
    auto canon = io::canonical(folder);
    if (!canon) return canon;
    if (io::inside(*canon, data)) return fail(ErrorKind::invalid_input, "inside the game data");
    Path probe = *canon / ".zq-serve-probe";
    if (auto w = io::write_atomic(probe, std::string_view()); !w) return fail(w.error());
    ::unlink(probe.c_str());
    return canon;
}

// The options before the command line: the built-in places and the
// environment's settings.
Options default_options(const char* argv0) {
    Options o;
    o.cache = media::pcmcache::dir();
    o.saves = save::default_dir();
    o.web = default_web(executable_dir(argv0));
    if (auto t = layout::dev_trace(); t && io::host_is_file(*t)) o.trace = *t;
    o.listen = *parse_address("127.0.0.1:8640");
    if (const char* v = std::getenv("ZQ_SAVES_IN"); v && valid_utf8(v)) o.saves_in = v;
    if (const char* v = std::getenv("ZQ_FONT_DIR")) o.fonts.emplace_back(v);
    if (const char* v = std::getenv("ZQ_ALLOW_HOSTS")) o.allow_hosts = split_list(v, ',');
    return o;
}

// The canonical web folder, warning when the page's program was not built.
Path web_folder(const Options& o) {
    auto web = io::canonical(o.web);
    if (!web) die(fmt::format("--web {}: {}", display(o.web), web.error().text()));
    if (Path wasm = *web / "pkg/zq_web.wasm"; !io::host_is_file(wasm))
        say("warning: {} missing — this web folder has no game page; name one that has it with --web DIR",
            display(wasm));
    return *web;
}

void warn_if_reachable(const Address& listen) {
    if (listen.loopback()) return;
    say("WARNING: listening on {} — reachable from other machines. The game files are your own", listen.text());
    fmt::print(stderr,
               "          licensed copy: use this on a trusted LAN only and NEVER expose this port to the "
               "internet.\n");
}

// The canonical PCM cache folder when it exists; says whether it holds music.
// A folder that is there but cannot be read is named with the reason, not
// taken for a missing cache.
std::optional<Path> pcm_cache(const Options& o) {
    constexpr std::string_view no_cache =
        "no PCM cache — QDMC music stays silent (make it with zq-prep, or name its folder with --cache DIR)";
    auto unreadable = [](const Path& p, const Error& e) {
        say("cannot read the PCM cache {}: {} — QDMC music stays silent", display(p), e.text());
    };
    if (!o.cache) {
        say("{}", no_cache);
        return std::nullopt;
    }
    auto c = io::canonical(*o.cache);
    if (!c) {
        if (c.error().kind == ErrorKind::not_found) say("{}", no_cache);
        else unreadable(*o.cache, c.error());
        return std::nullopt;
    }
    const Path entries = media::pcmcache::entries_dir(*c);
    if (auto e = io::canonical(entries); !e && e.error().kind != ErrorKind::not_found) unreadable(entries, e.error());
    else if (e && io::host_is_dir(*e)) say("PCM cache {}", display(*c));
    else say("{}", no_cache);
    return *c;
}

void report_fonts(const Options& o) {
    for (const char* name : font_files) {
        std::optional<Path> found;
        for (const auto& folder : o.fonts)
            if ((found = confined(folder, name))) break;
        if (found) say("font {}", display(*found));
        else say("warning: font {} not found (--fonts DIR) — those texts fall back or stay empty", name);
    }
}

// The canonical saves folder when saves are kept on the server, nothing
// when the browser keeps them.
std::optional<Path> saves_folder(const Options& o, const Path& data) {
    enum class Place { automatic, server, browser } place = Place::automatic;
    if (o.saves_in) {
        if (*o.saves_in == "server") place = Place::server;
        else if (*o.saves_in == "browser") place = Place::browser;
        else die(fmt::format("--saves-in {}: server or browser", *o.saves_in));
    }
    auto canon = probe_saves(o.saves, data);
    if (place == Place::browser) {
        say("saves in the browser (--saves-in browser): each browser keeps its own slots (IndexedDB)");
    } else if (canon) {
        say("saves on the server: {}", display(*canon));
        // Uploads of a server that was killed stay behind as temporary
        // files; nothing else would ever remove them.
        if (std::size_t n = io::sweep_temporaries(*canon))
            say("{}: removed {} temporary file(s) left by a run that did not finish", display(*canon), n);
        return *canon;
    } else if (place == Place::server) {
        die(fmt::format("--saves-in server: no writable saves dir ({}: {})", display(o.saves), canon.error().text()));
    } else {
        say("no writable saves dir ({}: {}) — the page keeps its saves in the browser", display(o.saves),
            canon.error().text());
    }
    return std::nullopt;
}

void add_languages(const Options& o, Conf& conf) {
    auto en_root = english_root(o, conf.data);
    for (auto& set : vfs::lang_sets(conf.data, en_root, [](std::string_view line) { say("{}", line); })) {
        auto index = deep_entries(set.root);
        if (!index) say("warning: language data set {}: {}", conf.langs.size(), index.error().text());
        const std::size_t files = index ? index->size() : 0;
        say("language data set {}: {} — {} ({} files)", conf.langs.size(), set.name, display(set.root), files);
        conf.langs.push_back(Lang{std::move(set.root), std::move(set.name)});
    }
    conf.source = vfs::source_name(vfs::sources_of(conf.data), std::nullopt);
}

void open_browser(const Address& bound) {
    std::string host = bound.unspecified() ? "localhost" : bound.host_text();
    std::string page = fmt::format("http://{}:{}/", host, bound.port());
    if (auto r = open_url(page); !r) say("could not open a browser ({}): open {} yourself", r.error().text(), page);
}

}  // namespace

int run(int argc, char** argv) {
    // A browser that goes away mid-response must only end its connection.
    std::signal(SIGPIPE, SIG_IGN);
    // Thousands of idle browser connections each hold a descriptor: take
    // every one the system allows this process.
    sys::raise_descriptor_limit();
    // Uploads come and go by the hundred: their memory goes back to the
    // system as each one ends.
    sys::map_large_allocations();

    // Every later read must see the mounted game data, so the game data
    // file access goes in before anything reads through io::fs().
    if (auto installed = vfs::install(); !installed) die(installed.error().text());
    // Installer entries are read through the server's cache of decoded
    // entries, which browsers reading them in pieces need.
    vfs::install_entry_reader(entry_cache());

    Options o = default_options(argv[0]);
    read_command_line(argc, argv, o);
    if (o.early != cli::Early::none) return cli::answer(o.early, "zq-serve", fmt::format("{}\n{}", usage, usage_notes));
    for (auto& f : system_fonts()) o.fonts.push_back(std::move(f));

    Conf conf;
    conf.data = find_data(o);
    if (!io::is_file(conf.data / vfs::database_file))
        say("warning: no {} in {}", vfs::database_file, display(conf.data));
    conf.web = web_folder(o);
    warn_if_reachable(o.listen);
    conf.cache = pcm_cache(o);
    report_fonts(o);
    conf.saves = saves_folder(o, conf.data);
    // Settings, cache and saves found where earlier versions kept them.
    for (const auto& p : layout::former_places()) say("{}", layout::former_place_note(p));
    add_languages(o, conf);
    conf.fonts = o.fonts;
    conf.trace = o.trace;
    conf.allow_hosts = o.allow_hosts;

    // Connection threads are never joined, so Conf is never destroyed: it
    // lives as long as the process.
    frozen = new Conf(std::move(conf));

    auto listener = bind_listener(o.listen);
    if (!listener) die(fmt::format("{}: {}", o.listen.text(), listener.error().text()));
    // Ready to serve before the page's address is given out.
    auto serving = Serving::start(*frozen);
    if (!serving) die(fmt::format("cannot serve {}: {}", o.listen.text(), serving.error().text()));
    Address bound = local_address(*listener).value_or(o.listen);
    say("data {}  web {}", display(frozen->data), display(frozen->web));
    say("open http://{}/", bound.text());
    start_warm_start(*frozen);
    if (o.open) open_browser(bound);

    // Ready before the first request for it, without holding up the others.
    std::thread([] { gather_status(*frozen); }).detach();
    serving->accept_forever(*listener);
}

}  // namespace zq::serve
