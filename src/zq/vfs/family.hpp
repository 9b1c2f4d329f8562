#pragma once
// The language choice among the game roots found: language folders
// grouped into families, one family kept.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zq/vfs/model.hpp"

namespace zq::vfs {

// The language family of a root path: installer folders belong to their parent.
std::string family(std::string_view path);
// The folder names (lower case) that denote a language.
std::vector<std::string> family_names(std::string_view lang);
struct FamilyChoice {
    std::vector<std::size_t> kept;      // indices into the given paths, in order
    std::vector<std::string> left_out;  // families of other languages, sorted
    std::optional<std::string> chosen;  // the family kept when there was a choice
};
// The language choice among root paths.
FamilyChoice one_family(const std::vector<std::string>& paths, Lang lang);

}  // namespace zq::vfs
