#include "zq/front/settings/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fast_float/fast_float.h>
#include <fmt/format.h>

#include "zq/io/io.hpp"
#include "zq/text/text.hpp"

namespace zq::front::settings {
namespace {

constexpr std::string_view header = "# The Karnex port: player settings (the in-game settings screen writes this file)\n";

// The defaults, in the order of the table.
constexpr std::pair<std::string_view, std::string_view> default_values[] = {
    {"scale", "fsr"},        {"window", "2"},       {"fullscreen", "off"},     {"volume", "100"},
    {"av_delay", "auto"},    {"captions", "game"},  {"subs", "auto"},          {"game_lang", "ru"},
    {"long_timers", "wine"}, {"overlay", "off"},    {"pause_hidden", "on"},    {"pad", "free"},
    {"pad_speed", "100"},
};

// Value names of earlier versions, still read and stored under the new name.
struct Older {
    std::string_view key, before, now;
};
constexpr Older older_names[] = {
    {"scale", "smooth", "linear"},
    {"scale", "pixelated", "nearest"},
    {"long_timers", "bottle", "wine"},
    {"long_timers", "px", "wine"},
};

// The engine's host preference variables that a settings file may set.
bool is_host_pref(std::uint32_t v) {
    return v == 0x369 || (v >= 0x3d0 && v <= 0x3d7) || (v >= 0x3d9 && v <= 0x3e3) || v == 0xa0c || v == 0xa0d ||
           v == 0x1072 || v == 0x13b6;
}

// The settings screen writes a few hundred bytes. A larger file is not one
// it wrote, and reading it whole would only hold memory.
constexpr std::uint64_t max_file_size = 1 << 20;

constexpr char list_separator = ':';

// Length of the Unicode white-space character (the White_Space property)
// that starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    unsigned c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
    if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf) && b(2) >= 0x80)
        return 3;
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t space_before(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at(s, s.size() - n) == n) return n;
    return 0;
}

// A C0 or C1 control character or DEL anywhere in the (UTF-8) text.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) return true;
    }
    return false;
}

// A number as the volume row reads it: decimal or exponent notation, an
// optional sign; none for anything else.
std::optional<double> parse_number(std::string_view s) {
    bool plus = s.starts_with('+');
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    double v = 0;
    // fast_float reads the same numbers as from_chars, in every locale, and
    // exists where the C++ library's from_chars has no doubles.
    auto [end, ec] = fast_float::from_chars(s.data(), s.data() + s.size(), v);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too small reads as 0, too large as infinite.
        std::size_t e = s.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
        return tiny ? 0.0 : (s.starts_with('-') ? -HUGE_VAL : HUGE_VAL);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
}

// Each line of the file format, without its line feed and a carriage
// return before it; start is the byte offset of the line in the text.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line, start, next);
        start = next;
    }
}

// The key of a "key = value" line, or none for skipped and malformed lines.
std::optional<std::string_view> key_of(std::string_view line) {
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') return std::nullopt;
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return trim(t.substr(0, eq));
}

std::string shown(const Path& p) { return utf8_lossy(p.native()); }

// Where a write to path lands: the end of its chain of symbolic links.
Result<Path> link_target(Path path) {
    // As the kernel's own limit on links followed in one lookup.
    constexpr int max_links = 40;
    for (int hops = 0;; ++hops) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return fail(last_os_error());
        }
        if (!S_ISLNK(st.st_mode)) return path;
        if (hops == max_links) return fail(os_error(ELOOP));
        std::error_code ec;
        Path to = std::filesystem::read_symlink(path, ec);
        if (ec) return fail(os_error(ec.value()));
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at(s, 0)) s.remove_prefix(n);
    while (std::size_t n = space_before(s)) s.remove_suffix(n);
    return s;
}

Result<HostPrefs> parse_host_prefs(std::string_view value) {
    HostPrefs out;
    std::size_t i = 0;
    while (i < value.size()) {
        if (std::size_t n = space_at(value, i)) {
            i += n;
            continue;
        }
        std::size_t end = i;
        while (end < value.size() && space_at(value, end) == 0) ++end;
        std::string_view word = value.substr(i, end - i);
        i = end;
        auto bad = [&] {
            return fail(ErrorKind::invalid_input, fmt::format("host_prefs: {}? (var:value, var in hex)", word));
        };
        std::size_t colon = word.find(':');
        if (colon == std::string_view::npos) return bad();
        std::string_view var = word.substr(0, colon), val = word.substr(colon + 1);
        while (var.starts_with("0x")) var.remove_prefix(2);
        std::uint32_t v = 0;
        std::int32_t n = 0;
        if (var.empty() || val.empty() || val.front() == '+') return bad();
        auto [ve, vec] = std::from_chars(var.data(), var.data() + var.size(), v, 16);
        if (vec != std::errc() || ve != var.data() + var.size()) return bad();
        auto [ne, nec] = std::from_chars(val.data(), val.data() + val.size(), n, 10);
        if (nec != std::errc() || ne != val.data() + val.size()) return bad();
        if (!is_host_pref(v)) return bad();
        out.emplace_back(v, n);
    }
    return out;
}

Settings Settings::defaults() {
    Settings s;
    for (auto [k, v] : default_values) s.entries.emplace_back(k, v);
    return s;
}

std::optional<std::string_view> Settings::get(std::string_view key) const {
    for (const auto& [k, v] : entries)
        if (k == key) return v;
    return std::nullopt;
}

Result<void> Settings::set(std::string_view key, std::string_view value) {
    auto replace_tail = [&](std::string_view v) {
        std::erase_if(entries, [&](const auto& e) { return e.first == key; });
        if (!v.empty()) entries.emplace_back(key, v);
    };
    if (key == "data") {
        replace_tail(trim(value));
        return {};
    }
    if (key == "host_prefs") {
        if (auto p = parse_host_prefs(value); !p) return fail(p.error());
        replace_tail(trim(value));
        return {};
    }
    const Opt* o = opt(key);
    if (!o) return fail(ErrorKind::invalid_input, fmt::format("unknown setting {}", key));

    std::string stored;
    if (!o->choices.empty()) {
        std::string_view v = value;
        for (const Older& n : older_names)
            if (n.key == key && n.before == v) v = n.now;
        auto hit = std::ranges::find(o->choices, v, &Choice::value);
        if (hit == o->choices.end()) {
            std::string list;
            for (const Choice& c : o->choices) list += (list.empty() ? "" : " | ") + std::string(c.value);
            return fail(ErrorKind::invalid_input, fmt::format("{}: {}? ({})", key, value, list));
        }
        stored = v;
    } else {
        std::string_view t = trim(value);
        while (t.ends_with('%')) t.remove_suffix(1);
        auto n = parse_number(trim(t));
        // Infinity and NaN are no volume; clamping them would invent one.
        if (!n || !std::isfinite(*n))
            return fail(ErrorKind::invalid_input, fmt::format("{}: {}? (0..100)", key, value));
        double r = std::clamp(std::round(*n), 0.0, 100.0);
        stored = std::to_string(static_cast<int>(r));
    }
    for (auto& [k, v] : entries)
        if (k == key) {
            v = std::move(stored);
            break;
        }
    return {};
}

Result<void> Settings::set_data_paths(std::span<const Path> paths) {
    std::string joined;
    bool first = true;
    for (const Path& p : paths) {
        const std::string& s = p.native();
        auto bad = [&](std::string_view why) {
            return fail(ErrorKind::invalid_input, fmt::format("data: {}: {}", shown(p), why));
        };
        if (s.find(list_separator) != std::string::npos) return bad("holds the path-list separator \":\"");
        // A line feed would start a settings line of its own, and white space
        // at either end would be trimmed away when the file is read back.
        if (has_control(s)) return bad("holds a control character");
        if (space_at(s, 0) || space_before(s)) return bad("begins or ends with white space");
        if (!first) joined += list_separator;
        first = false;
        joined += s;
    }
    if (!valid_utf8(joined)) return fail(ErrorKind::invalid_input, "data: not a UTF-8 path");
    return set("data", joined);
}

Parsed Settings::parse_over(const Settings& base, std::string_view text) {
    Parsed out{base, {}};
    for_each_line(text, [&](std::string_view line, std::size_t, std::size_t) {
        std::string_view t = trim(line);
        if (t.empty() || t.front() == '#') return;
        std::size_t eq = t.find('=');
        if (eq == std::string_view::npos) {
            out.warnings.push_back(fmt::format("not key = value: {}", t));
            return;
        }
        if (auto r = out.settings.set(trim(t.substr(0, eq)), trim(t.substr(eq + 1))); !r)
            out.warnings.push_back(r.error().text());
    });
    return out;
}

std::string Settings::to_text() const {
    std::string out(header);
    for (const auto& [k, v] : entries) out += fmt::format("{} = {}\n", k, v);
    return out;
}

std::vector<std::string> line_keys(std::string_view text) {
    std::vector<std::string> keys;
    for_each_line(text, [&](std::string_view line, std::size_t, std::size_t) {
        if (auto k = key_of(line)) keys.emplace_back(*k);
    });
    return keys;
}

std::string Settings::rewrite(std::string_view text, std::span<const std::string_view> keys) const {
    auto wanted = [&](std::string_view k) { return std::ranges::find(keys, k) != keys.end(); };
    // New lines end the way the file's lines end.
    std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::vector<std::string_view> written;
    std::string out;
    for_each_line(text, [&](std::string_view line, std::size_t start, std::size_t next) {
        auto k = key_of(line);
        if (!k || !wanted(*k)) {
            out.append(text.substr(start, next - start));
            return;
        }
        if (std::ranges::find(written, *k) != written.end()) return;
        written.push_back(*k);
        auto v = get(*k);
        if (!v) return;
        // The line keeps its own ending.
        std::size_t end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
        out += fmt::format("{} = {}", *k, *v);
        out.append(text.substr(end, next - end));
    });
    for (const auto& [k, v] : entries) {
        if (!wanted(k) || std::ranges::find(written, k) != written.end()) continue;
        written.push_back(k);
        if (!out.empty() && out.back() != '\n') out += eol;
        out += fmt::format("{} = {}", k, v);
        out += eol;
    }
    return out;
}

Result<std::string> read_text(const Path& path) {
    // Not blocking on open keeps a FIFO in the settings file's place from
    // stopping the program; it is refused below as not a regular file.
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(last_os_error());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(last_os_error());
    if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(ErrorKind::invalid_data, "not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > max_file_size)
        return fail(ErrorKind::invalid_data, fmt::format("larger than {} bytes, not a settings file", max_file_size));
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    auto n = io::pread_full(fd, 0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!n) return fail(n.error());
    text.resize(*n);
    if (!valid_utf8(text)) return fail(ErrorKind::invalid_data, "not UTF-8 text");
    return text;
}

Parsed Settings::load(const Path& path, const Settings& base) {
    auto text = read_text(path);
    if (!text) return {base, {}};
    return parse_over(base, *text);
}

Result<void> write_file(const Path& path, std::string_view text) {
    auto target = link_target(path);
    if (!target) return fail(target.error());
    std::optional<unsigned> mode;
    if (struct stat st{}; ::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (Path dir = target->parent_path(); !dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(os_error(ec.value()));
    }
    return io::write_atomic(*target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            mode);
}

Result<void> Settings::save(const Path& path) const { return write_file(path, to_text()); }

std::optional<Path> config_path() {
    if (const char* c = std::getenv("ZQ_CONFIG"); c && *c) return Path(c);
    if (const char* h = std::getenv("HOME"); h && *h)
        return Path(h) / "Library/Application Support" / "zq-port" / "settings.txt";
    return std::nullopt;
}

}  // namespace zq::front::settings
