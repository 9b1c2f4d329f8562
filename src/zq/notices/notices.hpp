#pragma once
// The notices text both programs print for --licenses and zq-serve serves as
// /LICENSES.txt: what the tools are, and the licence notices of the code
// they are built from.

#include <string_view>

namespace zq::notices {

// The whole text, ending in a line feed. Its first line describes the tools
// with their disclaimer; the next two state the licence.
std::string_view text();

}  // namespace zq::notices
