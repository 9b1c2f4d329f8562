#pragma once
// Accepting connections and giving each one its turn to be served.

#include <memory>

#include "zq/error.hpp"

namespace zq::serve {

struct Conf;
class Scheduler;

// The machinery that serves connections once they are accepted: the
// connection watcher and the worker threads, started but not yet accepting.
class Serving {
public:
    // Starts the watcher's thread; an error says why it could not be.
    static Result<Serving> start(const Conf& conf);

    // Accepts connections on the listening socket for ever and runs each
    // one's exchange; goes on when descriptors or threads run out.
    [[noreturn]] void accept_forever(int listener);

private:
    explicit Serving(Scheduler* s) : scheduler_(s) {}
    Scheduler* scheduler_;  // lives as long as the process
};

}  // namespace zq::serve
