#pragma once
// FNV-1a 64: the hash that names the game's executables and ties a PCM cache
// entry to the movie it was made from.

#include <cstdint>
#include <span>

namespace zq::hash {

// Fed in pieces, so a large file can be hashed through one small buffer.
class Fnv64 {
public:
    void update(std::span<const std::uint8_t> bytes) {
        std::uint64_t h = h_;
        for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
        h_ = h;
    }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

inline std::uint64_t fnv64(std::span<const std::uint8_t> bytes) {
    Fnv64 h;
    h.update(bytes);
    return h.value();
}

}  // namespace zq::hash
