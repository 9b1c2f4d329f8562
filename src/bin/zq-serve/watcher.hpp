#pragma once
// The watcher: one thread that keeps the connections no worker is serving
// (idle between requests, in the middle of a request, or waiting for the
// peer to take more of an answer) and hands each one on when its socket is
// ready, or closes it when its deadline passes. It sleeps while nothing
// needs it.

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "budget.hpp"
#include "exchange.hpp"

namespace zq::serve {

class Watcher {
public:
    using Handler = std::function<void(std::unique_ptr<Session>)>;
    // ready runs on the watcher's thread for each connection whose socket
    // has become ready: readable, or writable for one that is sending;
    // expired for each connection whose client let the body time-out pass
    // in the middle of a request body.
    Watcher(InputBudget& budget, Handler ready, Handler expired);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Starts the watcher's thread; false when no thread could be had.
    bool start();
    // Ends the watcher's thread; the connections it keeps close when the
    // watcher goes.
    void stop();
    // Keeps a connection until its socket is ready (from any thread).
    void park(std::unique_ptr<Session> s);
    // The same, from the watcher's own thread.
    void park_here(std::unique_ptr<Session> s);
    // Looks again at connections left unread for the budget's sake, after
    // the budget has room again or a turn has passed (from any thread).
    void recheck();
    // Closes the longest-idle keep-alive connections (none that is reading
    // a request or being answered), for a process short of descriptors
    // (from any thread; at most every so often).
    void shed();

private:
    struct Parked;
    void arm(Parked& p);
    // Sets the connection's deadline.
    void expire(Parked& p, Clock::time_point at);
    void on_ready(ConnId id);
    void on_deadline(ConnId id);
    bool current(ConnId id, std::uint64_t turn) const;
    std::unique_ptr<Session> unpark(ConnId id);
    void resume();
    void run();
    void shed_here();

    InputBudget& budget_;
    Handler ready_, expired_;
    asio::io_context io_{1};
    std::thread thread_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::unordered_map<ConnId, std::unique_ptr<Parked>> parked_;
    std::uint64_t turns_ = 0;
    Clock::time_point shed_at_{};
    // Looks at the turn again every so often while connections wait, so
    // that an upload that stalls with the turn passes it on.
    asio::steady_timer turn_timer_{io_};
    bool turn_timer_armed_ = false;
};

}  // namespace zq::serve
