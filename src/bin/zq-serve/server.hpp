#pragma once
// Accepting connections and giving each one its turn to be served.

namespace zq::serve {

struct Conf;

// Accepts connections on the listening socket for ever and runs each one's
// exchange; never returns, and goes on when descriptors or threads run out.
[[noreturn]] void serve_forever(int listener, const Conf& conf);

}  // namespace zq::serve
