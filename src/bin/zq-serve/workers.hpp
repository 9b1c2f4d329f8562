#pragma once
// The worker threads: each takes one connection with a whole request at a
// time and serves it. Threads are started as requests need them, up to a
// cap, and those above a small floor end when they have been idle a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "exchange.hpp"

namespace zq::serve {

class Workers {
public:
    using Job = std::unique_ptr<Session>;
    // serve runs on a worker for each job; it owns the session from then on.
    explicit Workers(std::function<void(Job)> serve);
    ~Workers();

    // Queues a connection whose request is whole; a worker serves it.
    void add(Job job);
    // Worker threads alive now.
    std::size_t count() const;
    // Waits for the jobs being served to end and ends every worker; jobs
    // queued or added from then on are closed unserved.
    void stop();

private:
    void start();
    void work();
    // Waits for a job; none when this worker has been idle long enough to end.
    Job next();

    std::function<void(Job)> serve_;
    mutable std::mutex mu_;
    std::condition_variable cv_;     // a job came, or the pool stops
    std::condition_variable ended_;  // a worker ended (stop() waits for all)
    std::deque<Job> queue_;
    std::size_t idle_ = 0, alive_ = 0;
    bool stopping_ = false;
};

// Worker threads alive at most; beyond them, whole requests wait their turn.
inline constexpr std::size_t max_workers = 512;
// Idle workers kept however long they idle, ready for the next burst.
inline constexpr std::size_t min_workers = 4;
// How long a worker above the floor idles before it ends.
inline constexpr std::chrono::seconds worker_idle_end{30};

}  // namespace zq::serve
