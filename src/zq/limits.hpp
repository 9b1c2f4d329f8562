#pragma once
// Sizes and times that bound the system's work, each with its reason, in
// one place so that no module writes the same number again with a reason of
// its own. A limit that is a module's own policy (a parser's largest record,
// a request's longest header) stays in that module, named beside its use.

#include <chrono>
#include <cstddef>

namespace zq::limits {

// The step in which the web server streams a file of the mounted game data
// through memory, and in which a compressed installer entry's decoded bytes
// are handed on: the same size, so that a reader streaming an entry from its
// start gets each piece as soon as that piece is decoded, and a movie inside
// a disc image streams with bounded memory.
inline constexpr std::size_t stream_piece = 256 * 1024;

// Bytes handed to the kernel in one sendfile call, also by the web server
// when it sends a host file from the page cache: Linux moves at most about
// 2 GiB a call, and a smaller step keeps the count within every off_t.
inline constexpr std::size_t kernel_call = std::size_t{1} << 30;

// How long the web server waits for a peer to take any byte of an answer
// before it gives the connection up. A client that stops reading holds a
// descriptor and the answer's place in memory; a minute outlasts a browser
// tab that is briefly starved or a slow link, and still frees what a peer
// that has gone without a word holds.
inline constexpr std::chrono::seconds send_timeout{60};

}  // namespace zq::limits
