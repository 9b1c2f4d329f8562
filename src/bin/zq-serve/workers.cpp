#include "workers.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zq::serve {

Workers::Workers(std::function<void(Job)> serve) : serve_(std::move(serve)) {}

Workers::~Workers() { stop(); }

void Workers::stop() {
    std::deque<Job> dropped;
    {
        std::unique_lock lock(mu_);
        stopping_ = true;
        cv_.notify_all();
        // Each worker says it ended while it holds the lock, and touches
        // nothing of this object after that.
        ended_.wait(lock, [this] { return alive_ == 0; });
        dropped.swap(queue_);
    }
}

std::size_t Workers::count() const {
    std::lock_guard lock(mu_);
    return alive_;
}

void Workers::add(Job job) {
    bool more;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;  // the job closes unserved
        queue_.push_back(std::move(job));
        more = idle_ < queue_.size() && alive_ < max_workers;
        if (more) ++alive_;
    }
    cv_.notify_one();
    if (more) start();
}

void Workers::start() {
    try {
        // A worker never outlives the Workers object: stop() waits for
        // every one to end.
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the requests wait for the workers there
        // are, and a later request tries again.
        std::lock_guard lock(mu_);
        --alive_;
        ended_.notify_all();
    }
}

Workers::Job Workers::next() {
    std::unique_lock lock(mu_);
    ++idle_;
    for (;;) {
        if (stopping_) {
            --idle_;
            --alive_;
            ended_.notify_all();
            return nullptr;
        }
        if (!queue_.empty()) break;
        auto woke = cv_.wait_for(lock, worker_idle_end);
        if (woke == std::cv_status::timeout && queue_.empty() && alive_ > min_workers) {
            --idle_;
            --alive_;
            ended_.notify_all();
            return nullptr;
        }
    }
    --idle_;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    return job;
}

void Workers::work() {
    for (;;) {
        Job job = next();
        if (!job) return;
        try {
            serve_(std::move(job));
        } catch (const std::exception& e) {
            // A failure outside any request's handler (which answers its own
            // with 500): the connection it served is closed with the job, and
            // the worker serves the next.
            fmt::print(stderr, "zq-serve: a connection ended on a failure: {}\n", e.what());
            std::fflush(stderr);
        }
    }
}

}  // namespace zq::serve
