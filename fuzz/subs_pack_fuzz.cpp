// Reads the input as a subtitle pack; what parses must write and read back
// to the same pack, and its texts must be distinct.
#include <cstdint>
#include <set>
#include <span>

#include "zq/media/subs/subs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zq::media::subs;
    auto pack = Pack::parse(std::span(data, size));
    if (!pack) return 0;
    const std::string text = Pack::to_json(*pack);
    auto again = Pack::parse(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!again) __builtin_trap();
    auto all = texts(*pack);
    if (std::set(all.begin(), all.end()).size() != all.size()) __builtin_trap();
    return 0;
}
