#include "saves.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "conf.hpp"
#include "http.hpp"
#include "zq/io/io.hpp"
#include "zq/save/save.hpp"

namespace zq::serve {
namespace {

struct Slot {
    std::string name;
    std::uint64_t size;
};

std::vector<Slot> list_slots(const std::filesystem::path& folder) {
    std::vector<Slot> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!valid_utf8(name) || !save::is_slot_file(name)) continue;
        struct stat st{};
        // Links are not followed: a link with a save's name is not a save.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({std::string(name), static_cast<std::uint64_t>(st.st_size)});
    }
    ::closedir(d);
    std::sort(out.begin(), out.end(),
              [](const Slot& a, const Slot& b) { return a.name != b.name ? a.name < b.name : a.size < b.size; });
    return out;
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

// New save names are taken one at a time, so concurrent uploads cannot pass
// the limit together; replacing or deleting saves needs no turn.
std::mutex new_save_turn;

}  // namespace

std::string saves_index(const std::filesystem::path& folder) {
    std::string out;
    for (const auto& s : list_slots(folder)) out += fmt::format("{}\t{}\n", s.size, s.name);
    return out;
}

// Game database file header, as far as it is checked:
//   0  u32 BE  5      (record kind)
//  20  u32 BE  0x501  (format version)
bool is_save_file(std::span<const std::uint8_t> body) {
    return body.size() >= 24 && body.size() <= max_upload && be32(body, 0) == 5 && be32(body, 20) == 0x501;
}

bool is_slots_text(std::string_view text) {
    if (text.size() > max_slots_bytes) return false;
    std::size_t lines = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        if (line.ends_with('\r') && j != std::string_view::npos) line.remove_suffix(1);
        if (++lines > max_slots_lines) return false;
        if (!line.empty() && save::sanitize(line) != line) return false;
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return true;
}

std::pair<std::string_view, std::string> saves_write(const Conf& conf, std::string_view target,
                                                     std::string_view method,
                                                     std::span<const std::uint8_t> body) {
    if (!conf.saves) return {"404 Not Found", "no saves dir\n"};
    auto decoded = percent_decode(target.substr(0, target.find_first_of("?#")));
    if (!decoded) return {"404 Not Found", "not found\n"};
    std::string_view name;
    if (std::string_view(*decoded).starts_with("/saves/")) name = std::string_view(*decoded).substr(7);
    if (!save::is_slot_file(name)) return {"404 Not Found", "not a save slot file\n"};
    const std::filesystem::path path = *conf.saves / std::string(name);

    if (method == "DELETE") {
        if (::unlink(path.c_str()) != 0) return {"404 Not Found", "not found\n"};
        return {"204 No Content", ""};
    }

    std::unique_lock<std::mutex> turn;
    if (name == "slots.txt") {
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        if (!valid_utf8(text)) return {"422 Unprocessable Content", "slots.txt: not UTF-8\n"};
        if (!is_slots_text(text)) return {"422 Unprocessable Content", "slots.txt: at most 3 lines of save names\n"};
    } else {
        if (!is_save_file(body)) return {"422 Unprocessable Content", "not a save (HDB header 5 / 0x501)\n"};
        turn = std::unique_lock(new_save_turn);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            std::size_t saves = 0;
            for (const auto& s : list_slots(*conf.saves))
                if (s.name.ends_with(".x")) ++saves;
            if (saves >= max_saves) return {"507 Insufficient Storage", fmt::format("at most {} saves\n", max_saves)};
        } else {
            turn.unlock();  // replacing a save never changes the count
        }
    }
    if (auto w = io::write_atomic(path, body); !w) return {"500 Internal Server Error", w.error().text() + "\n"};
    return {"204 No Content", ""};
}

}  // namespace zq::serve
