#pragma once
// One connection's exchange: requests read one after another, each answered
// by the body and method rules, the saves requests or the route table.

#include <chrono>
#include <cstdint>

#include "conn.hpp"
#include "request.hpp"
#include "respond.hpp"
#include "zq/error.hpp"

namespace zq::serve {

struct Conf;
using Clock = std::chrono::steady_clock;

// A keep-alive connection that starts no request for this long is closed.
inline constexpr std::chrono::seconds idle_timeout{60};
// A request head must be complete this long after its first byte, however
// steadily it trickles in. ZQ_HEAD_DEADLINE_MS overrides it (for tests).
inline constexpr std::chrono::seconds head_deadline_default{20};
// An upload that brings no byte for this long (while the server is ready to
// read it) is given up, answered 408. ZQ_BODY_TIMEOUT_MS overrides it (for
// tests).
inline constexpr std::chrono::seconds body_timeout_default{60};
// A connection closed after a refusal reads and drops what its client still
// sends for at most this long, and this many bytes (an upload of the largest
// size refused, and then some), and stops once the client pauses this long.
inline constexpr std::chrono::seconds linger_time{10};
inline constexpr std::uint64_t linger_bytes = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds linger_quiet{2};

// The head deadline and body time-out in force.
Clock::duration head_deadline();
Clock::duration body_timeout();

// Where a connection is in its life, and so what it waits for.
enum class State {
    idle,       // between requests (or before its first): waits for a request's first byte
    head,       // a request's head is arriving
    body,       // the head is read; the body it announced is arriving
    sending,    // an answer is going out: waits for the peer to take more of it
    lingering,  // the answer has gone and the sending side is shut: what
                // arrives is read and dropped until linger_end, linger_bytes
                // or the client's end
};

// A connection: its socket, the request it is reading and where it is.
struct Session {
    explicit Session(int fd);

    Conn conn;
    State state = State::idle;
    Request req;
    HeadScan scan;
    std::uint64_t body = 0;  // body bytes the request brings, known once its head is read
    Clock::time_point started, last;  // first byte of the request; last byte or answer
    bool ended = false;               // the peer has sent all it will send
    bool continued = false;           // "100 Continue" went out for this request
    std::uint64_t answered = 0;       // requests answered on this connection
    // What follows once the answer has gone out: the next request, or
    // closing (at once, or lingering: see Next::linger).
    Next then = Next::keep;
    // Input bytes counted in the input budget: while the connection is
    // parked, and from the moment its request is whole until it is answered.
    std::size_t held = 0;
    std::uint64_t drained = 0;  // bytes dropped while lingering
    Clock::time_point linger_end;

    // Receives what the socket holds (waiting up to wait_ms, see
    // Conn::receive) and keeps the times.
    Conn::Got receive(int wait_ms);
    // When the connection is given up if nothing more arrives, or, while it
    // sends, if its peer takes nothing more.
    Clock::time_point deadline() const;
    // Whether the next request has begun to arrive.
    bool reading() const { return state == State::head || state == State::body; }
    // What was to go out has gone: the connection waits for its next
    // request (which may have begun to arrive already), or for the body of
    // the one it reads.
    void sent() { state = conn.input().empty() ? State::idle : scan.done ? State::body : State::head; }
    // Whether the connection closes now that its answer has gone.
    bool closing() const { return then != Next::keep; }
};

enum class Ready { more, ready, bad };
// Whether the input holds a whole request (head and body). bad: a head the
// server refuses to read; the connection closes without an answer.
Ready pending(Session& s);
// Answers the whole request pending() found, and drops it from the input.
Result<Next> answer(Session& s, const Conf& conf);

}  // namespace zq::serve
