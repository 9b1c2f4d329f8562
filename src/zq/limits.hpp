#pragma once
// Sizes that several modules must agree on, each with its reason. A limit
// that only one module knows stays in that module, named beside its use.

#include <cstddef>

namespace zq::limits {

// The step in which the web server streams a file of the mounted game data
// through memory, and in which the installer reader publishes a decoded
// entry: the same size, so that a reader streaming an entry from its start
// gets each piece as soon as that piece is decoded, and a movie inside a disc
// image streams with bounded memory.
inline constexpr std::size_t stream_piece = 256 * 1024;

// Bytes handed to the kernel in one sendfile call: Linux moves at most about
// 2 GiB a call, and a smaller step keeps the count within every off_t.
inline constexpr std::size_t kernel_call = std::size_t{1} << 30;

}  // namespace zq::limits
