/*
 * Parses the Range and conditional headers of a request, and makes the validators and HTTP dates
 * they are compared with. parse_range splits the byte-range set and hands each item to parse_spec.
 * not_modified and range_applies compare a Conditions with Validators, which come from a host
 * file's status (host_validators) or from this run of the server (data_validators). Dates go
 * through http_date and parse_http_date, which rest on the civil-date conversions. this_run is
 * computed once per process, and date_now caches its text once per thread.
 */
#include "conditional.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "request.hpp"
#include "zq/hash/fnv.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

// One range-spec of a byte-range set; none when it is no range-spec at all.
// satisfiable tells whether it lies in a file of the given size.
struct Spec {
    ByteRange range;
    bool satisfiable = false;
};
// Example for size 100: "-30" gives 70–99, "50-" gives 50–99, "50-200" gives 50–99, "150-" is
// unsatisfiable, and "9-3" or "x" give none. A suffix longer than the file starts at 0, while "-0"
// or an empty file is unsatisfiable.
std::optional<Spec> parse_spec(std::string_view spec, std::uint64_t size) {
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view first = trim_http_space(spec.substr(0, dash)), last = trim_http_space(spec.substr(dash + 1));
    Spec out;
    if (first.empty()) {
        // A suffix: the last n bytes.
        auto n = parse_decimal(last);
        if (!n) return std::nullopt;
        out.satisfiable = *n > 0 && size > 0;
        // With size 0 the range is {0,0}; it is never used, because satisfiable is false then.
        out.range = {*n >= size ? 0 : size - *n, size ? size - 1 : 0};
        return out;
    }
    auto start = parse_decimal(first);
    if (!start) return std::nullopt;
    // With no last position the range runs to the end; UINT64_MAX is cut to size - 1 below.
    std::uint64_t end = UINT64_MAX;
    if (!last.empty()) {
        auto e = parse_decimal(last);
        // A last position before the first makes the whole value invalid.
        if (!e || *e < *start) return std::nullopt;
        end = *e;
    }
    out.satisfiable = *start < size;
    // size - 1 cannot wrap here, because start < size means size is at least 1.
    if (out.satisfiable) out.range = {*start, std::min(end, size - 1)};
    return out;
}

// The tag is the 64-bit FNV hash as 16 hex digits in quotes. That gives the strong, quoted form
// that not_modified and range_applies compare byte for byte.
std::string tag_of(std::string_view text) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return fmt::format("\"{:016x}\"", hash::fnv64(bytes));
}

// The start of this run of the server, in nanoseconds since 1970, and a
// text that no other run shares (the process id besides the clock).
struct Run {
    std::int64_t start_ns;
    std::string name;
};
const Run& this_run() {
    // Made once, on the first call; every later tag and start time of this process shares it.
    static const Run run = [] {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        return Run{static_cast<std::int64_t>(ns), fmt::format("{}.{}", ns, ::getpid())};
    }();
    return run;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the year before, so a leap day falls at the
    // end of a year. Eras are 400-year cycles of 146097 days, and the last term moves the origin
    // to 1970-01-01. Example: 1970-01-01 gives era 4, yoe 369, doy 306, doe 135080, and 584388 +
    // 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};
// This is the inverse of days_from_civil: 0 gives 1970-01-01. The year is raised by one for
// January and February, because the count places them in the year before.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::array<std::string_view, 7> day_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<unsigned> digits(std::string_view s) {
    auto v = parse_decimal(s);
    // A value above 9999 is refused, which bounds the year to four digits and keeps the cast to
    // unsigned lossless.
    if (!v || *v > 9999) return std::nullopt;
    return static_cast<unsigned>(*v);
}

}  // namespace

// Example on a file of 100 bytes: "bytes=0-0,5-9" has two satisfiable specs and gives whole.
// "bytes=200-" gives unsatisfiable. "bytes=,0-9" gives part 0–9. One malformed item makes the
// whole value unsatisfiable, as does an empty set such as "bytes=".
RangeAsk parse_range(std::string_view value, std::uint64_t size) {
    value = trim_http_space(value);
    std::size_t eq = value.find('=');
    // Another unit than bytes, or no unit at all: the header is ignored.
    if (eq == std::string_view::npos || !iequals(trim_http_space(value.substr(0, eq)), "bytes")) return {};
    std::string_view set = value.substr(eq + 1);
    // The result starts as unsatisfiable and becomes part at the first satisfiable spec; later
    // satisfiable specs are only counted.
    RangeAsk out{RangeAsk::Kind::unsatisfiable, {}};
    std::size_t satisfiable = 0, specs = 0;
    // The bound is <= so that the item after the last comma is read, even when it is empty.
    for (std::size_t i = 0; i <= set.size();) {
        std::size_t comma = set.find(',', i);
        if (comma == std::string_view::npos) comma = set.size();
        std::string_view item = trim_http_space(set.substr(i, comma - i));
        i = comma + 1;
        // Empty list elements are allowed and count for nothing.
        if (item.empty()) continue;
        auto spec = parse_spec(item, size);
        if (!spec) return {RangeAsk::Kind::unsatisfiable, {}};
        ++specs;
        if (spec->satisfiable && ++satisfiable == 1) out = {RangeAsk::Kind::part, spec->range};
    }
    if (specs == 0) return {RangeAsk::Kind::unsatisfiable, {}};
    if (satisfiable > 1) return {};
    return out;
}

Validators host_validators(std::uint64_t dev, std::uint64_t ino, std::uint64_t size, std::int64_t mtime_ns) {
    // This is floor division: -1 ns gives -1 s, not 0, so times before 1970 round down like later
    // ones.
    const std::int64_t secs = mtime_ns >= 0 ? mtime_ns / 1'000'000'000 : -((-mtime_ns + 999'999'999) / 1'000'000'000);
    // The tag takes the full nanosecond time, so a change within the same second still gives
    // another tag; modified keeps whole seconds only, as HTTP dates do.
    return {tag_of(fmt::format("host {} {} {} {}", dev, ino, size, mtime_ns)), secs};
}

Validators host_validators(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return {};
    const timespec m = sys::modified(st);
    return host_validators(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(m.tv_sec) * 1'000'000'000 + m.tv_nsec);
}

Validators data_validators(std::string_view path, std::uint64_t size) {
    const Run& run = this_run();
    // The run's name holds the clock and the process id, so a restart gives new tags even for the
    // same path and size.
    return {tag_of(fmt::format("data {} {} {}", run.name, size, path)), run.start_ns / 1'000'000'000};
}

bool not_modified(const Conditions& c, const Validators& v) {
    if (v.etag.empty()) return false;
    if (c.if_none_match) {
        std::string_view list = *c.if_none_match;
        // "*" matches any file that has a tag, and If-Modified-Since is never looked at once
        // If-None-Match is present.
        if (trim_http_space(list) == "*") return true;
        // Entity tags may hold commas, so the list is read tag by tag.
        std::size_t i = 0;
        while (i < list.size()) {
            while (i < list.size() && (is_http_space(list[i]) || list[i] == ',')) ++i;
            // W/ is skipped, so a weak tag whose quoted part equals the file's strong tag matches;
            // that is the weak comparison.
            if (list.substr(i, 2) == "W/") i += 2;
            // A malformed list matches nothing, so the full answer is sent.
            if (i >= list.size() || list[i] != '"') return false;
            std::size_t close = list.find('"', i + 1);
            if (close == std::string_view::npos) return false;
            if (list.substr(i, close - i + 1) == v.etag) return true;
            i = close + 1;
        }
        return false;
    }
    if (c.if_modified_since) {
        // Example: a file modified at second 1000 is not modified for a header date of 1000 or
        // later, and is modified for 999.
        auto since = parse_http_date(trim_http_space(*c.if_modified_since));
        return since && v.modified <= *since;
    }
    return false;
}

bool range_applies(const Conditions& c, const Validators& v) {
    if (!c.if_range) return true;
    if (v.etag.empty()) return false;
    std::string_view want = trim_http_space(*c.if_range);
    // A weak tag never matches here: a resumed download must not splice two
    // versions of a file.
    if (want.starts_with('"')) return want == v.etag;
    // A date must equal the modification second exactly; an unreadable date makes the range not
    // apply.
    auto at = parse_http_date(want);
    return at && *at == v.modified;
}

std::string http_date(std::int64_t seconds) {
    // This is floor division again, so a negative time falls in the day before 1970 and in_day
    // stays within 0–86399.
    const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    const std::int64_t in_day = seconds - days * 86400;
    const Civil c = civil_from_days(days);
    // days % 7 is negative before 1970, and adding 11 keeps the sum positive. Example: day 0 gives
    // 4, Thu; day -1 gives (-1 + 11) % 7 = 3, Wed.
    const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", day_names[weekday], c.d, month_names[c.m - 1], c.y,
                       in_day / 3600, in_day / 60 % 60, in_day % 60);
}

std::optional<std::int64_t> parse_http_date(std::string_view t) {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
        t[22] != ':' || t.substr(25) != " GMT")
        return std::nullopt;
    bool day_known = false;
    for (auto d : day_names) day_known = day_known || t.substr(0, 3) == d;
    std::optional<unsigned> month;
    for (unsigned i = 0; i < month_names.size(); ++i)
        if (t.substr(8, 3) == month_names[i]) month = i + 1;
    auto day = digits(t.substr(5, 2)), year = digits(t.substr(12, 4));
    auto h = digits(t.substr(17, 2)), mi = digits(t.substr(20, 2)), s = digits(t.substr(23, 2));
    if (!day_known || !month || !day || !year || !h || !mi || !s) return std::nullopt;
    // Only the ranges of fields are checked: a day past the end of its month is carried by
    // days_from_civil into the next month, and second 60 is let through.
    if (*day < 1 || *day > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::string date_now() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Formatted once a second per thread: every answer carries it.
    thread_local std::int64_t last = -1;
    thread_local std::string text;
    if (now != last) {
        text = http_date(now);
        last = now;
    }
    return text;
}

}  // namespace zq::serve
