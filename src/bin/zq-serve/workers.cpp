#include "workers.hpp"

#include <system_error>
#include <thread>

namespace zq::serve {

Workers::Workers(std::function<void(Job)> serve) : serve_(std::move(serve)) {}

std::size_t Workers::count() const {
    std::lock_guard lock(mu_);
    return alive_;
}

void Workers::add(Job job) {
    bool more;
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(job));
        more = idle_ < queue_.size() && alive_ < max_workers;
        if (more) ++alive_;
    }
    cv_.notify_one();
    if (more) start();
}

void Workers::start() {
    try {
        // Workers live on the Workers object, which lives as long as the
        // process; a worker never outlives it.
        std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had now: the requests wait for the workers there
        // are, and a later request tries again.
        std::lock_guard lock(mu_);
        --alive_;
    }
}

Workers::Job Workers::next() {
    std::unique_lock lock(mu_);
    ++idle_;
    for (;;) {
        if (!queue_.empty()) break;
        auto woke = cv_.wait_for(lock, worker_idle_end);
        if (woke == std::cv_status::timeout && queue_.empty() && alive_ > min_workers) {
            --idle_;
            --alive_;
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
        serve_(std::move(job));
    }
}

}  // namespace zq::serve
