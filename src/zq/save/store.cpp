#include "zq/save/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "zq/io/io.hpp"
#include "zq/bytes/be.hpp"
#include "zq/save/save.hpp"
#include "zq/sys/sys.hpp"
#include "zq/text/text.hpp"

namespace zq::save {
namespace {

// Every change to the set of saves (a new one, a replaced one, a deleted
// one) takes this turn, so the count a new save is checked against stays
// true until its rename: concurrent uploads cannot pass the limit together,
// and a replace racing a delete cannot bring a save back beyond it.
std::mutex saves_turn;

bool is_save_name(std::string_view name) { return name.ends_with(".x"); }

}  // namespace

Result<std::vector<Slot>> list(const std::filesystem::path& folder) {
    std::vector<Slot> out;
    auto listed = io::each_name(folder, [&](int folder_fd, std::string_view name) {
        if (!valid_utf8(name) || !is_slot_file(name)) return;
        const std::string name_z(name);
        struct stat st{};
        // Links are not followed: a link with a save's name is not a save.
        if (::fstatat(folder_fd, name_z.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        out.push_back({name_z, static_cast<std::uint64_t>(st.st_size)});
    });
    if (!listed) return fail(listed.error());
    std::sort(out.begin(), out.end(),
              [](const Slot& a, const Slot& b) { return a.name != b.name ? a.name < b.name : a.size < b.size; });
    return out;
}

// Game database file header, as far as it is checked:
//   0  u32 BE  5      (record kind)
//  20  u32 BE  0x501  (format version)
bool is_save_file(std::span<const std::uint8_t> body) {
    return body.size() >= 24 && body.size() <= max_save_size && be::u32(body.data()) == 5 && be::u32(body.data() + 20) == 0x501;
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
        if (!line.empty() && sanitize(line) != line) return false;
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return true;
}

Result<void> store(const std::filesystem::path& folder, std::string_view name, std::span<const std::uint8_t> body) {
    const std::filesystem::path path = folder / std::string(name);
    if (!is_save_name(name)) {
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        if (!valid_utf8(text)) return fail(ErrorKind::invalid_data, "slots.txt: not UTF-8");
        if (!is_slots_text(text)) return fail(ErrorKind::invalid_data,
                        fmt::format("slots.txt: at most {} lines of save names", max_slots_lines));
        return io::write_atomic(path, body);
    }
    if (!is_save_file(body)) return fail(ErrorKind::invalid_data, "not a save (HDB header 5 / 0x501)");
    // The write and its sync (the slow part) happen outside the turn, so
    // uploads are written side by side; only the count check and the rename
    // take it.
    auto staged = io::stage(path, body);
    if (!staged) return fail(staged.error());
    {
        std::lock_guard turn(saves_turn);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) {
            auto slots = list(folder);
            if (!slots) return fail(slots.error());
            auto saves = std::count_if(slots->begin(), slots->end(), [](const Slot& s) { return is_save_name(s.name); });
            if (static_cast<std::size_t>(saves) >= max_saves)
                return fail(ErrorKind::limit_reached, fmt::format("at most {} saves", max_saves));
        }
        if (auto placed = staged->place(); !placed) return placed;
    }
    return staged->settle();
}

Result<void> remove(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path path = folder / std::string(name);
    {
        std::unique_lock<std::mutex> turn;
        if (is_save_name(name)) turn = std::unique_lock(saves_turn);
        if (::unlink(path.c_str()) != 0) return fail(last_os_error());
    }
    // A deletion answered as done stays done after a power cut.
    if (sys::sync_folder(folder) != 0) return fail(last_os_error());
    return {};
}

}  // namespace zq::save
