#include "server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "budget.hpp"
#include "exchange.hpp"
#include "respond.hpp"
#include "watcher.hpp"
#include "workers.hpp"
#include "zq/sys/sys.hpp"

namespace zq::serve {
namespace {

// Connections wait with the watcher while they are idle, while a request is
// still arriving or while their peer takes no more of an answer, costing a
// descriptor and a few hundred bytes each; only a connection with a whole
// request, or whose peer takes bytes again, takes a worker thread. Thousands
// of idle, stalled or non-reading clients thus hold no thread.

// How long a worker waits on its connection for the next request, or for
// its peer to take more of an answer, before it parks the connection: a busy
// client is served on without a round through the watcher.
constexpr int linger_ms = 20;
// Workers that may wait so at once; the others park their connection
// straight away. A crowd of clients that each leave a worker waiting (a
// stream of non-readers, say) would otherwise take a thread each for the
// time of the wait, and the pool would grow with the rate they come at.
constexpr int max_lingering = 8;
// How long a connection answered 503 on the reserve descriptor lingers.
constexpr std::chrono::milliseconds refused_linger{250};

}  // namespace

class Scheduler {
public:
    explicit Scheduler(const Conf& conf)
        : conf_(conf),
          budget_(input_budget()),
          watcher_(
              budget_, [this](std::unique_ptr<Session> s) { take(std::move(s)); },
              [this](std::unique_ptr<Session> s) { expired(std::move(s)); }),
          workers_([this](std::unique_ptr<Session> s) { run(std::move(s)); }) {}

    ~Scheduler() {
        on_shortage({});
        // The watcher first: it hands no more connections to workers.
        watcher_.stop();
        workers_.stop();
    }

    bool start() {
        on_shortage([this] { watcher_.shed(); });
        return watcher_.start();
    }
    void accepted(int fd);
    // A connection accepted on the reserve descriptor: answered 503 and
    // closed, lingering.
    void refused(int fd);

private:
    void take(std::unique_ptr<Session> s);
    void expired(std::unique_ptr<Session> s);
    void close_after_answer(std::unique_ptr<Session> s, Clock::duration linger);
    // Runs wait(ms) for a worker's wait on its connection: linger_ms, or
    // no time at all while max_lingering others wait.
    template <class Wait>
    auto wait_briefly(Wait wait) {
        const bool may = lingering_.fetch_add(1) < max_lingering;
        auto got = wait(may ? linger_ms : 0);
        lingering_.fetch_sub(1);
        return got;
    }
    void dispatch(std::unique_ptr<Session> s);
    void let_go(std::size_t& held);
    void run(std::unique_ptr<Session> s);
    bool send_on(std::unique_ptr<Session>& s);
    void finish(std::unique_ptr<Session> s, Clock::duration linger = linger_time);
    void drain(std::unique_ptr<Session> s);

    const Conf& conf_;
    InputBudget budget_;
    std::atomic<int> lingering_{0};
    Watcher watcher_;
    Workers workers_;
};

// A new connection's session, or none (the descriptor closed) when it
// cannot be had.
std::unique_ptr<Session> session_for(int fd) {
    // No send delay: small answers go out at once. (Fails harmlessly on a
    // socket that is not TCP.)
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Workers send as much as the socket takes and park the rest, so the
    // socket must never block them.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        ::close(fd);
        return nullptr;
    }
    try {
        return std::make_unique<Session>(fd);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        return nullptr;
    }
}

void Scheduler::accepted(int fd) {
    if (auto s = session_for(fd)) watcher_.park(std::move(s));
}

void Scheduler::refused(int fd) {
    auto s = session_for(fd);
    if (!s) return;
    if (!unavailable(s->conn, false, os_error(EMFILE))) return;
    // It holds the reserve's descriptor: it lingers only briefly, so that
    // the reserve is back for the next client soon.
    close_after_answer(std::move(s), refused_linger);
}

// On the watcher's thread: an upload whose client sent nothing for the body
// time-out is told so before its connection closes, rather than cut off
// without a word.
void Scheduler::expired(std::unique_ptr<Session> s) {
    if (!reject(s->conn, "408 Request Timeout", "request timeout\n")) return;
    close_after_answer(std::move(s), linger_time);
}

// A connection given a last answer: the answer goes out (parked while the
// peer takes it), then the connection closes, lingering.
void Scheduler::close_after_answer(std::unique_ptr<Session> s, Clock::duration linger) {
    s->then = Next::linger;
    if (s->conn.sending()) {
        s->state = State::sending;
        watcher_.park(std::move(s));
    } else {
        finish(std::move(s), linger);
    }
}

// A connection whose answer has gone and that closes: at once, or after
// lingering when the client may still be sending.
void Scheduler::finish(std::unique_ptr<Session> s, Clock::duration linger) {
    if (s->then != Next::linger || s->ended) return;
    ::shutdown(s->conn.fd(), SHUT_WR);
    s->conn.consume(s->conn.input().size());
    s->state = State::lingering;
    s->last = Clock::now();
    s->linger_end = s->last + linger;
    watcher_.park(std::move(s));
}

// On the watcher's thread: what a lingering connection's client still sends
// is read and dropped; it closes at its end, or once enough has come.
void Scheduler::drain(std::unique_ptr<Session> s) {
    for (int i = 0; i < reads_per_turn; ++i) {
        Conn::Got got = s->receive(-1);
        if (got == Conn::Got::nothing) break;
        if (got != Conn::Got::bytes) return;
        s->drained += s->conn.input().size();
        s->conn.consume(s->conn.input().size());
        if (s->drained > linger_bytes) return;
    }
    watcher_.park_here(std::move(s));
}

// On the watcher's thread: a parked connection whose socket is ready.
void Scheduler::take(std::unique_ptr<Session> s) {
    if (s->state == State::lingering) {
        drain(std::move(s));
        return;
    }
    if (s->state == State::sending) {
        // A peer that has gone closes here, without a worker: a crowd of
        // non-reading clients that leave together would otherwise wake a
        // worker each, and the pool would grow to its cap for nothing.
        if (s->conn.gone()) return;
        dispatch(std::move(s));
        return;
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
            watcher_.park_here(std::move(s));
            return;
    }
}

// Whole requests count against the input budget until they are answered:
// while they wait for a worker, and an upload until it has been written.
void Scheduler::dispatch(std::unique_ptr<Session> s) {
    s->held = s->conn.input().size();
    budget_.hold(s->held);
    workers_.add(std::move(s));
}

void Scheduler::let_go(std::size_t& held) {
    if (held == 0) return;
    budget_.release(std::exchange(held, 0));
    if (budget_.someone_waits()) watcher_.recheck();
}

// Sends what the last answer left; false when the connection is done with
// (closed, or parked until its peer takes more). A peer that keeps taking
// bytes is served on without a round through the watcher.
bool Scheduler::send_on(std::unique_ptr<Session>& s) {
    if (s->state != State::sending) return true;
    while (s->conn.sending()) {
        if (!s->conn.flush()) return false;
        if (s->conn.sending() && !wait_briefly([&](int ms) { return s->conn.writable(ms); })) {
            watcher_.park(std::move(s));
            return false;
        }
    }
    s->sent();
    if (!s->closing()) return true;
    finish(std::move(s));
    return false;
}

// On a worker: answers whole requests, then serves the connection on while
// its client keeps it busy.
void Scheduler::run(std::unique_ptr<Session> s) {
    // What the session brought in counts until its request is answered or
    // the session leaves this worker, whichever comes first.
    struct Held {
        Scheduler& scheduler;
        std::size_t bytes;
        ~Held() { scheduler.let_go(bytes); }
    } held{*this, std::exchange(s->held, 0)};
    for (;;) {
        if (!send_on(s)) return;
        switch (pending(*s)) {
            case Ready::bad: return;
            case Ready::ready: {
                auto next = answer(*s, conf_);
                let_go(held.bytes);
                if (!next) return;
                if (s->closing() && s->state != State::sending) {
                    finish(std::move(s));
                    return;
                }
                continue;
            }
            case Ready::more: break;
        }
        if (s->ended) return;
        if (!s->reading()) {
            Conn::Got got = wait_briefly([&](int ms) { return s->receive(ms); });
            if (got == Conn::Got::bytes) continue;
            if (got != Conn::Got::nothing) return;
        }
        watcher_.park(std::move(s));
        return;
    }
}


Serving::Serving(std::unique_ptr<Scheduler> s) : scheduler_(std::move(s)) {}
Serving::Serving(Serving&&) noexcept = default;
Serving::~Serving() = default;

Result<Serving> Serving::start(const Conf& conf) {
    try {
        auto scheduler = std::make_unique<Scheduler>(conf);
        if (!scheduler->start()) return fail(ErrorKind::other, "no thread could be started for the connection watcher");
        return Serving(std::move(scheduler));
    } catch (const std::exception& e) {
        return fail(ErrorKind::other, fmt::format("the connection watcher could not be set up: {}", e.what()));
    }
}

void Serving::accept_forever(int listener) {
    // One descriptor kept in reserve: out of descriptors, it is given up to
    // accept the waiting client, answer it 503 and close, instead of
    // leaving it queued without a word.
    int reserve = -1;
    for (;;) {
        if (reserve < 0) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int fd = sys::accept(listener);
        if (fd < 0) {
            const int err = errno;
            if (err == EMFILE || err == ENFILE) {
                report_shortage(sys::error_text(err));
                if (reserve >= 0) {
                    ::close(reserve);
                    reserve = -1;
                    int late = sys::accept(listener);
                    if (late >= 0) {
                        scheduler_->refused(late);
                        continue;
                    }
                }
            }
            // Out of descriptors or memory: give connections a moment to end
            // rather than spinning on the same failure; the kernel keeps new
            // ones queued meanwhile.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        scheduler_->accepted(fd);
    }
}

void Serving::serve(int fd) { scheduler_->accepted(fd); }

}  // namespace zq::serve
