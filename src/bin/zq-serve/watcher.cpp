#include "watcher.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>
#include <thread>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace zq::serve {

// A parked connection: the session, its socket as the event loop sees it
// (released, never closed, when the connection is handed on: the session
// owns the descriptor), and the timer of its deadline.
struct Watcher::Parked {
    Parked(asio::io_context& io, std::unique_ptr<Session> session)
        : s(std::move(session)), socket(io), timer(io) {}
    ~Parked() {
        if (socket.is_open()) socket.release();
    }
    std::unique_ptr<Session> s;
    asio::posix::stream_descriptor socket;
    asio::steady_timer timer;
    // Which parking this is: a completion that was already on its way when
    // the connection was handed on must not act on its next parking.
    std::uint64_t turn = 0;
};

Watcher::Watcher(InputBudget& budget, Handler ready, Handler expired)
    : budget_(budget), ready_(std::move(ready)), expired_(std::move(expired)), guard_(io_.get_executor()) {}

Watcher::~Watcher() { stop(); }

bool Watcher::start() {
    try {
        thread_ = std::thread([this] { run(); });
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Watcher::stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

void Watcher::run() {
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception&) {
            // Out of memory in a handler: the connection it was handling is
            // lost, the others are watched on.
        }
    }
}

void Watcher::park(std::unique_ptr<Session> s) {
    asio::post(io_, [this, s = std::move(s)]() mutable { park_here(std::move(s)); });
}

void Watcher::recheck() {
    asio::post(io_, [this] { resume(); });
}

void Watcher::shed() {
    asio::post(io_, [this] { shed_here(); });
}

void Watcher::shed_here() {
    // One shedding per moment: the descriptors it frees are taken by the
    // connections that were waiting for them before another round is due.
    constexpr auto apart = std::chrono::milliseconds(100);
    const auto now = Clock::now();
    if (shed_at_ != Clock::time_point{} && now - shed_at_ < apart) return;
    shed_at_ = now;
    std::vector<std::pair<Clock::time_point, ConnId>> idle;
    for (const auto& [id, p] : parked_) {
        const Session& s = *p->s;
        // Kept alive after an answer, waiting for nothing: a connection that
        // has not sent its first request yet is a client still coming.
        if (s.state == State::idle && s.answered > 0) idle.emplace_back(s.last, id);
    }
    // A sixteenth of the idle ones, and at least a few.
    const std::size_t n = std::min(idle.size(), std::max<std::size_t>(16, idle.size() / 16));
    std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n), idle.end());
    for (std::size_t i = 0; i < n; ++i) {
        auto session = unpark(idle[i].second);
        budget_.left(idle[i].second);
    }
    resume();
}

void Watcher::park_here(std::unique_ptr<Session> s) {
    s->conn.trim();
    const ConnId id = s->conn.id();
    const int fd = s->conn.fd();
    auto p = std::make_unique<Parked>(io_, std::move(s));
    asio::error_code ec;
    p->socket.assign(fd, ec);
    if (ec) {
        // No room to watch it: the connection closes.
        budget_.left(id);
        return;
    }
    p->s->held = p->s->conn.input().size();
    p->turn = ++turns_;
    budget_.hold(p->s->held);
    expire(*p, p->s->deadline());
    arm(*p);
    parked_.emplace(id, std::move(p));
}

void Watcher::expire(Parked& p, Clock::time_point at) {
    p.timer.expires_at(at);
    p.timer.async_wait([this, id = p.s->conn.id(), turn = p.turn](const asio::error_code& e) {
        if (!e && current(id, turn)) on_deadline(id);
    });
}

void Watcher::arm(Parked& p) {
    const ConnId id = p.s->conn.id();
    auto want = p.s->state == State::sending ? asio::posix::stream_descriptor::wait_write
                                             : asio::posix::stream_descriptor::wait_read;
    p.socket.async_wait(want, [this, id, turn = p.turn](const asio::error_code& e) {
        if (!e && current(id, turn)) on_ready(id);
    });
}

bool Watcher::current(ConnId id, std::uint64_t turn) const {
    auto at = parked_.find(id);
    return at != parked_.end() && at->second->turn == turn;
}

std::unique_ptr<Session> Watcher::unpark(ConnId id) {
    auto at = parked_.find(id);
    if (at == parked_.end()) return nullptr;
    std::unique_ptr<Parked> p = std::move(at->second);
    parked_.erase(at);
    budget_.release(std::exchange(p->s->held, 0));
    p->timer.cancel();
    p->socket.release();
    return std::move(p->s);
}

void Watcher::on_ready(ConnId id) {
    auto at = parked_.find(id);
    if (at == parked_.end()) return;
    Session& s = *at->second->s;
    const std::uint64_t have = s.conn.input().size() - std::min<std::uint64_t>(s.scan.pos, s.conn.input().size());
    const std::uint64_t remaining = s.body > have ? s.body - have : 0;
    if (s.state == State::body && !budget_.may_read(id, remaining)) {
        // Over the budget: a body is left unread, the kernel holding its
        // further bytes, until the budget has room or its turn comes. Heads
        // are always read: they are small, and a request must never wait
        // behind other clients' uploads to be seen at all.
        budget_.wait(id);
        resume();
        return;
    }
    auto session = unpark(id);
    ready_(std::move(session));
    resume();
}

void Watcher::on_deadline(ConnId id) {
    auto at = parked_.find(id);
    if (at == parked_.end()) return;
    if (budget_.waits(id)) {
        // Held back by the server, not stalled by its client.
        expire(*at->second, Clock::now() + body_timeout());
        return;
    }
    const bool upload = at->second->s->state == State::body;
    auto session = unpark(id);
    budget_.left(id);
    // A client that stopped in the middle of a body is told why its
    // request ends; any other connection just closes.
    if (upload) expired_(std::move(session));
    session.reset();
    resume();
}

void Watcher::resume() {
    // An upload keeps the turn while it is in a request and brings bytes; one
    // that has brought nothing for a while passes the turn on.
    constexpr auto stall = std::chrono::seconds(2);
    const auto now = Clock::now();
    auto keeps_turn = [&](ConnId id) {
        auto at = parked_.find(id);
        return at != parked_.end() && at->second->s->reading() && now - at->second->s->last < stall;
    };
    for (ConnId id : budget_.next(keeps_turn)) {
        auto at = parked_.find(id);
        if (at == parked_.end()) continue;
        // Its client's time runs again from now, the moment the server is
        // ready to read it: the time it was held back is not its client's,
        // and neither is a turn it was given but has had no chance to use.
        Parked& p = *at->second;
        p.s->last = now;
        expire(p, p.s->deadline());
        arm(p);
    }
    if (budget_.someone_waits() && !turn_timer_armed_) {
        turn_timer_armed_ = true;
        turn_timer_.expires_after(std::chrono::milliseconds(500));
        turn_timer_.async_wait([this](const asio::error_code& e) {
            turn_timer_armed_ = false;
            if (!e) resume();
        });
    }
}

}  // namespace zq::serve
