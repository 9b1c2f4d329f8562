#include "server.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "exchange.hpp"

namespace zq::serve {
namespace {

// Connections wait in one epoll set while they are idle or while a request
// is still arriving, costing a descriptor and a few hundred bytes each;
// only a connection with a whole request takes a worker thread. Thousands
// of idle or stalled clients thus hold no thread, and the deadlines of their
// half-read requests are watched from one place.

// Worker threads alive at most; beyond them, complete requests wait their
// turn. Each worker serves one connection at a time.
constexpr std::size_t max_workers = 512;
// How long a worker waits on its connection for the next request before it
// parks the connection: a busy keep-alive client is served on without a
// round through the epoll set.
constexpr int linger_ms = 20;
// Bytes the epoll thread takes from one connection per turn.
constexpr int reads_per_turn = 4;
// How often parked connections are checked against their deadlines.
constexpr std::chrono::milliseconds deadline_tick{100};
// Bytes of unfinished requests (heads, and save uploads of up to 8 MiB) that
// parked connections may hold together. Beyond it, connections in the middle
// of a request are left unread, the kernel holding their further bytes,
// except one at a time, which is read on until its request is whole.
// ZQ_INPUT_BUDGET overrides it (for tests).
std::size_t budget() {
    static const std::size_t b = [] {
        if (const char* v = std::getenv("ZQ_INPUT_BUDGET"))
            if (auto n = parse_decimal(v); n && *n > 0) return static_cast<std::size_t>(*n);
        return std::size_t{256} * 1024 * 1024;
    }();
    return b;
}

class Scheduler {
public:
    explicit Scheduler(const Conf& conf) : conf_(conf) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    }
    bool ok() const { return ep_ >= 0; }

    // A connection that waits for bytes, in the epoll set.
    void park(std::unique_ptr<Session> s) {
        s->conn.trim();
        const int fd = s->conn.fd();
        const std::size_t held = s->conn.input().size();
        std::lock_guard lock(parked_mu_);
        auto [at, fresh] = parked_.try_emplace(fd, std::move(s));
        if (!fresh) return;  // cannot happen: a descriptor is parked once
        parked_bytes_ += held;
        if (!arm(fd)) {
            parked_bytes_ -= held;
            parked_.erase(at);  // no room to watch it: the connection closes
        }
    }

    // The epoll thread: reads what parked connections receive, hands whole
    // requests to workers and closes connections past their deadlines.
    void watch() {
        std::vector<epoll_event> events(256);
        auto next_tick = Clock::now() + tick();
        for (;;) {
            int wait = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count());
            int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), std::max(wait, 0));
            for (int i = 0; i < n; ++i) {
                std::unique_ptr<Session> s = unpark(events[i].data.fd);
                if (s) take(std::move(s));
            }
            if (Clock::now() >= next_tick) {
                expire();
                resume();
                next_tick = Clock::now() + tick();
            }
        }
    }

    // A worker thread: answers whole requests, then serves the connection on
    // while its client keeps it busy.
    void work() {
        for (;;) {
            std::unique_ptr<Session> s;
            {
                std::unique_lock lock(queue_mu_);
                ++idle_;
                queue_cv_.wait(lock, [&] { return !queue_.empty(); });
                --idle_;
                s = std::move(queue_.front());
                queue_.pop_front();
            }
            run(std::move(s));
        }
    }

    void start_worker() {
        try {
            std::thread([this] { work(); }).detach();
            ++workers_;
        } catch (const std::system_error&) {
            // No thread to be had now: the requests wait for the workers
            // there are, and a later request tries again.
        }
    }

private:
    static Clock::duration tick() { return std::min<Clock::duration>(deadline_tick, head_deadline() / 4); }

    bool arm(int fd) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.fd = fd;
        return ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0 ||
               (errno == ENOENT && ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0);
    }

    // Connections left unread for the budget's sake are read again, oldest
    // first, while it has room; when it has none, the oldest is read on
    // alone once the one before it has left the epoll set.
    void resume() {
        std::lock_guard lock(parked_mu_);
        std::size_t i = 0;
        auto wake = [&](int fd) {
            auto at = parked_.find(fd);
            if (at == parked_.end() || arm(fd)) return;
            parked_bytes_ -= at->second->conn.input().size();
            parked_.erase(at);
        };
        for (; i < waiting_.size() && parked_bytes_ < budget(); ++i) wake(waiting_[i]);
        auto favourite = parked_.find(favoured_);
        if (i < waiting_.size() && (favourite == parked_.end() || !favourite->second->reading())) {
            favoured_ = waiting_[i];
            wake(waiting_[i++]);
        }
        waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    std::unique_ptr<Session> unpark(int fd) {
        std::lock_guard lock(parked_mu_);
        auto at = parked_.find(fd);
        if (at == parked_.end()) return nullptr;
        auto s = std::move(at->second);
        parked_.erase(at);
        parked_bytes_ -= s->conn.input().size();
        return s;
    }

    void take(std::unique_ptr<Session> s) {
        if (s->reading()) {
            std::lock_guard lock(parked_mu_);
            if (parked_bytes_ + s->conn.input().size() >= budget() && s->conn.fd() != favoured_) {
                waiting_.push_back(s->conn.fd());
                parked_bytes_ += s->conn.input().size();
                parked_.try_emplace(s->conn.fd(), std::move(s));
                return;
            }
        }
        for (int i = 0; i < reads_per_turn; ++i) {
            Conn::Got got = s->receive(-1);
            if (got == Conn::Got::error) return;
            if (got != Conn::Got::bytes) break;
        }
        switch (pending(*s)) {
            case Ready::bad: return;
            case Ready::ready: dispatch(std::move(s)); return;
            case Ready::more:
                if (s->ended) return;
                park(std::move(s));
                return;
        }
    }

    void dispatch(std::unique_ptr<Session> s) {
        bool more_workers;
        {
            std::lock_guard lock(queue_mu_);
            queue_.push_back(std::move(s));
            more_workers = idle_ < queue_.size() && workers_ < max_workers;
        }
        queue_cv_.notify_one();
        if (more_workers) start_worker();
    }

    void run(std::unique_ptr<Session> s) {
        for (;;) {
            switch (pending(*s)) {
                case Ready::bad: return;
                case Ready::ready: {
                    auto next = answer(*s, conf_);
                    if (!next || *next == Next::close) return;
                    continue;
                }
                case Ready::more: break;
            }
            if (s->ended) return;
            if (!s->reading()) {
                Conn::Got got = s->receive(linger_ms);
                if (got == Conn::Got::bytes) continue;
                if (got != Conn::Got::nothing) return;
            }
            park(std::move(s));
            return;
        }
    }

    void expire() {
        const auto now = Clock::now();
        std::vector<std::unique_ptr<Session>> late;
        {
            std::lock_guard lock(parked_mu_);
            for (auto at = parked_.begin(); at != parked_.end();) {
                if (at->second->deadline() <= now) {
                    parked_bytes_ -= at->second->conn.input().size();
                    late.push_back(std::move(at->second));
                    at = parked_.erase(at);
                } else {
                    ++at;
                }
            }
        }
        // Closed outside the lock: each one leaves the epoll set as it closes.
    }

    const Conf& conf_;
    int ep_ = -1;
    std::mutex parked_mu_;
    std::unordered_map<int, std::unique_ptr<Session>> parked_;
    std::size_t parked_bytes_ = 0;  // input held by parked connections
    std::vector<int> waiting_;      // parked, left unread until the budget has room
    int favoured_ = -1;             // read on whatever the budget says
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::unique_ptr<Session>> queue_;
    std::size_t idle_ = 0;
    std::atomic<std::size_t> workers_{0};
};

}  // namespace

void serve_forever(int listener, const Conf& conf) {
    // Lives as long as the process, like Conf.
    auto* scheduler = new Scheduler(conf);
    while (!scheduler->ok() || [&] {
        try {
            std::thread([scheduler] { scheduler->watch(); }).detach();
            return false;
        } catch (const std::system_error&) {
            return true;
        }
    }()) {
        // Without its epoll thread the server cannot serve anyone: wait for
        // the system to have one again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (!scheduler->ok()) scheduler = new Scheduler(conf);
    }
    scheduler->start_worker();
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: give connections a moment to end
            // rather than spinning on the same failure; the kernel keeps new
            // ones queued meanwhile.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        prepare_socket(fd);
        try {
            scheduler->park(std::make_unique<Session>(fd));
        } catch (const std::bad_alloc&) {
            ::close(fd);
        }
    }
}

}  // namespace zq::serve
