#pragma once
// Accepting connections and giving each one its turn to be served.

#include <memory>

#include "zq/error.hpp"

namespace zq::serve {

struct Conf;
class Scheduler;

// The machinery that serves connections once they are accepted: the
// connection watcher and the worker threads, started but not yet accepting.
// conf must outlive it.
class Serving {
public:
    // Starts the watcher's thread; an error says why it could not be.
    static Result<Serving> start(const Conf& conf);
    Serving(Serving&&) noexcept;
    // Ends the watcher and the workers; connections still open close.
    ~Serving();

    // Accepts connections on the listening socket for ever and runs each
    // one's exchange; goes on when descriptors or threads run out.
    [[noreturn]] void accept_forever(int listener);
    // Serves a connected stream socket (owned from now on) as an accepted
    // connection, from any thread: a test or a fuzzer hands it one end of
    // a socket pair.
    void serve(int fd);

private:
    explicit Serving(std::unique_ptr<Scheduler> s);
    std::unique_ptr<Scheduler> scheduler_;
};

}  // namespace zq::serve
