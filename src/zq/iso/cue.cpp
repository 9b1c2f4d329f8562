// Cue sheets: the text file that raw disc dumps are most often kept with. It
// names the binary file that holds each track and the track's sector mode;
// the game's data is the first data track.
//
//   FILE "Game.bin" BINARY
//     TRACK 01 MODE1/2352
//       INDEX 01 00:00:00
//     TRACK 02 AUDIO
//       INDEX 01 12:34:56
//
// Keywords are matched without regard to case; a name may be quoted (when it
// holds spaces) or not. Everything else (indices, pregaps, titles) is not read.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zq/io/io.hpp"
#include "zq/iso/iso.hpp"
#include "zq/iso/volume.hpp"
#include "zq/text/text.hpp"

namespace zq::iso {
namespace {

// A cue sheet lists one line per track and index; a whole CD's is a few KiB.
// A larger file is not a cue sheet, and is not read into memory.
constexpr std::uint64_t max_cue_size = 256 * 1024;

// The track modes whose sectors hold an ISO 9660 file system; the sector
// layout itself is found by probing the binary file, as for any raw dump.
constexpr std::string_view data_modes[] = {"mode1/2352", "mode2/2352", "mode1/2048"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The next word of line from pos: a quoted text without its quotes, or a run
// of characters up to white space.
std::optional<std::string> word(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    if (pos >= line.size()) return std::nullopt;
    if (line[pos] == '"') {
        const std::size_t end = line.find('"', pos + 1);
        if (end == std::string_view::npos) return std::nullopt;
        std::string w(line.substr(pos + 1, end - pos - 1));
        pos = end + 1;
        return w;
    }
    std::size_t end = pos;
    while (end < line.size() && !is_space(line[end])) ++end;
    std::string w(line.substr(pos, end - pos));
    pos = end;
    return w;
}

Error bad(std::string message) { return Error{ErrorKind::invalid_data, std::move(message)}; }

// The file in path's folder whose name differs from path's only in letter
// case; the first one the folder lists.
std::optional<Path> any_case(const Path& path) {
    const Path folder = path.has_parent_path() ? path.parent_path() : Path(".");
    const std::string want = unicode_lower(utf8_lossy(path.filename().native()));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (unicode_lower(utf8_lossy(it->path().filename().native())) == want) return it->path();
    return std::nullopt;
}

// The lines of a sheet that begin with a word: that word, the line, and
// where the rest of the line starts. A UTF-8 byte order mark is passed over.
struct Line {
    std::string keyword;
    std::string_view text;
    std::size_t rest = 0;
};
std::vector<Line> keyword_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<Line> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::size_t pos = 0;
        if (auto keyword = word(line, pos)) out.push_back({std::move(*keyword), line, pos});
    }
    return out;
}

// Whether text reads as a cue sheet: no NUL bytes, and a FILE line before a
// TRACK line, each keyword first on its line.
bool looks_like_cue(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    bool file = false;
    for (const Line& l : keyword_lines(text)) {
        if (iequals(l.keyword, "FILE")) file = true;
        if (iequals(l.keyword, "TRACK")) return file;
    }
    return false;
}

}  // namespace

bool is_cue_name(const Path& path) {
    const std::string ext = path.extension().native();
    return ext.size() == 4 && iequals(ext, ".cue");
}

bool is_cue(const Path& path) {
    if (is_cue_name(path)) return true;
    auto file = io::FileSource::open(path);
    if (!file) return false;
    Probe probe(*file);
    return sniff_cue(probe);
}

// A cue sheet is a short text; the first 4 KiB hold its FILE and first TRACK
// lines unless a long comment comes first, which sheets do not have.
bool sniff_cue(Probe& probe) {
    if (probe.size() > max_cue_size || probe.size() < 8) return false;
    auto head = probe.head(0, static_cast<std::size_t>(std::min<std::uint64_t>(probe.size(), 4096)));
    return head && looks_like_cue(std::string_view(reinterpret_cast<const char*>(head->data()), head->size()));
}

Result<Volume> open_cue(std::shared_ptr<const io::FileSource> file, Probe&) {
    auto data = cue_data_file(file->path());
    if (!data) return fail(data.error());
    auto inner = io::FileSource::open(*data);
    if (!inner) return fail(inner.error());
    Probe probe(*inner);
    // The data track's file holds sectors; a sheet naming another sheet is
    // not followed.
    for (const Format& f : formats())
        if (f.sniff != sniff_cue && f.sniff(probe)) return f.open(*inner, probe);
    return fail(bad(fmt::format("{}: not an ISO 9660 image", display(*data))));
}

Result<Path> cue_data_file(const Path& cue) {
    const std::string shown = display(cue);
    auto opened = io::open_regular(cue);
    if (!opened) return fail(Error{opened.error().kind, fmt::format("{}: {}", shown, opened.error().text())});
    Bytes bytes(max_cue_size + 1);
    auto got = io::pread_full(opened->fd.get(), 0, bytes);
    opened->fd.reset();
    if (!got) return fail(Error{got.error().kind, fmt::format("{}: {}", shown, got.error().text())});
    if (*got > max_cue_size) return fail(bad(fmt::format("{}: larger than {} bytes, not a cue sheet", shown, max_cue_size)));
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), *got);

    std::optional<std::string> file;  // the binary file of the tracks that follow
    for (const Line& l : keyword_lines(text)) {
        std::size_t pos = l.rest;
        if (iequals(l.keyword, "FILE")) {
            file = word(l.text, pos);
        } else if (iequals(l.keyword, "TRACK")) {
            word(l.text, pos);  // the track number
            auto mode = word(l.text, pos);
            if (!mode || !file) continue;
            const std::string low = ascii_lower(*mode);
            if (std::find(std::begin(data_modes), std::end(data_modes), low) == std::end(data_modes)) continue;
            // Names written on Windows separate folders with backslashes.
            std::string name = *file;
            std::replace(name.begin(), name.end(), '\\', '/');
            Path data = Path(name).is_absolute() ? Path(name) : cue.parent_path() / Path(name);
            struct stat st{};
            if (::stat(data.c_str(), &st) != 0) {
                const Error e = last_os_error();
                // Sheets are often written on a disk that ignores letter
                // case ("GAME.BIN" for the file Game.bin).
                if (auto other = any_case(data)) return *other;
                return fail(Error{e.kind, fmt::format("{}: looked for {} (the file of its data track): {}", shown,
                                                      display(data), e.text())});
            }
            return data;
        }
    }
    return fail(bad(fmt::format("{}: no data track (MODE1/2352, MODE2/2352 or MODE1/2048) in this cue sheet", shown)));
}

}  // namespace zq::iso
