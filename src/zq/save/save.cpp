/*
 * Turns free text into the game's save-name form and decides which file names a saves folder may
 * hold. default_dir takes the folder from ZQ_SAVES, then the user data folder, then a relative
 * "saves". A name is accepted only when sanitize hands its stem back unchanged.
 */
#include "zq/save/save.hpp"

#include <cstdlib>

#include "zq/layout/layout.hpp"

namespace zq::save {
namespace {

const char* env(const char* name) { return std::getenv(name); }

bool kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '(' || c == ')' || c == ',' || c == '-';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::filesystem::path default_dir() {
    if (const char* v = env("ZQ_SAVES")) return v;
    if (auto dir = layout::user_path(sys::UserDir::data, "saves")) return *dir;
    return "saves";
}

std::string sanitize(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Bytes of multi-byte UTF-8 sequences are never kept, so whole
        // non-ASCII characters drop out.
        if (!kept(c)) continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out += c;
        // The cap counts kept characters before trimming, so a name whose last kept characters are
        // spaces comes back shorter than max_name.
        if (out.size() == max_name) break;
    }
    std::size_t b = 0, e = out.size();
    while (b < e && is_space(out[b])) ++b;
    while (e > b && is_space(out[e - 1])) --e;
    return out.substr(b, e - b);
}

bool is_slot_file(std::string_view name) {
    if (name == "slots.txt") return true;
    if (name.size() < 3 || !name.ends_with(".x")) return false;
    std::string_view stem = name.substr(0, name.size() - 2);
    // A stem with lower case, outer spaces or any other byte comes back changed, so "SAVE1.x"
    // passes but "save1.x" does not.
    return sanitize(stem) == stem;
}

}  // namespace zq::save
