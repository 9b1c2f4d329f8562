#include "exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "conf.hpp"
#include "guard.hpp"
#include "host.hpp"
#include "respond.hpp"
#include "routes.hpp"
#include "saves.hpp"
#include "zq/limits.hpp"
#include "zq/text/text.hpp"

namespace zq::serve {
namespace {

// Bytes of body to read before answering; only accepted uploads bring one.
std::uint64_t body_length(const Request& req) { return saves_body_length(req); }

// Makes a test's request fail as a handler that throws would: a GET of the
// path ZQ_THROW_ON names throws (for tests of the failure path only).
void throw_if_asked(std::string_view path) {
    static const char* asked = std::getenv("ZQ_THROW_ON");
    if (asked && *asked && path == asked) throw std::runtime_error("thrown for ZQ_THROW_ON");
}

Result<Next> exchange(Conn& conn, const Conf& conf, const Request& req, std::span<const std::uint8_t> body) {
    // The client learns from every answer whether the connection stays: an
    // HTTP/1.0 client only keeps it when told so.
    conn.set_connection_header(req.close_after                                ? "close"
                               : req.version == "HTTP/1.0" && req.keep_alive ? "keep-alive"
                                                                             : "");
    // A head that could be read two ways is answered before anything in it
    // is believed; whatever follows it on the connection is not trusted either.
    if (!req.malformed.empty()) return reject(conn, "400 Bad Request", "bad request\n");
    if (req.other_version) return reject(conn, "505 HTTP Version Not Supported", "HTTP/1.1 only\n");
    // HTTP/1.1 requires the Host field; a request without it is no request
    // this server can check against the host names it answers to.
    if (!req.host && req.version != "HTTP/1.0") return reject(conn, "400 Bad Request", "no Host header\n");
    // Before any other rule: a request for a foreign host name learns
    // nothing, not even which paths or methods exist.
    if (!host_allowed(req.host, conf.allow_hosts)) {
        if (auto w = respond(conn, "403 Forbidden", "text/plain", "another host\n", req.head(), &no_store); !w)
            return fail(w.error());
        return req.has_body() || req.chunked ? Next::linger : Next::keep;
    }
    if (req.chunked) return reject(conn, "411 Length Required", "Content-Length required\n");

    const bool saves = is_saves_target(req.target);
    if (saves) {
        if (auto up = saves_upload(conn, conf, req, body); up.answered()) return std::move(up.result());
    }
    if (req.has_body()) return reject(conn, "405 Method Not Allowed", "no request bodies here\n");

    if (req.method == "GET" || req.method == "HEAD") {
        std::string_view target = req.target;
        target = target.substr(0, target.find_first_of("?#"));
        auto decoded = percent_decode(target);
        if (decoded) throw_if_asked(*decoded);
        Result<void> w = decoded ? route(conn, conf, *decoded, ask_of(req)) : not_found(conn, req.head());
        if (!w) return fail(w.error());
        return Next::keep;
    }
    Header allow{"Allow", saves ? saves_methods : std::string_view("GET, HEAD")};
    if (auto w = respond(conn, "405 Method Not Allowed", "text/plain", "method not allowed\n", false, &allow); !w)
        return fail(w.error());
    return Next::keep;
}

// A request whose handler throws (out of memory, a fault in the handler)
// gets "500 Internal Server Error", is said in one line on standard error,
// and ends its connection, whose state nothing can vouch for any more; the
// server goes on with every other connection.
Result<Next> guarded_exchange(Conn& conn, const Conf& conf, const Request& req, std::span<const std::uint8_t> body) {
    std::string why;
    try {
        return exchange(conn, conf, req, body);
    } catch (const std::exception& e) {
        why = e.what();
    } catch (...) {
        why = "unknown exception";
    }
    try {
        fmt::print(stderr, "zq-serve: {} {}: the request failed: {}\n", req.method, utf8_lossy(req.target), why);
        std::fflush(stderr);
        conn.set_connection_header("close");
        (void)respond(conn, "500 Internal Server Error", "text/plain", "internal error\n", req.head(), &no_store);
    } catch (...) {
        // Not even the answer could be made: the connection just closes.
    }
    return Next::close;
}

// A duration in milliseconds from the environment variable name, or fallback.
Clock::duration configured(const char* name, Clock::duration fallback) {
    if (const char* v = std::getenv(name))
        if (auto ms = parse_decimal(v); ms && *ms > 0 && *ms < 86'400'000)
            return std::chrono::milliseconds(*ms);
    return fallback;
}

}  // namespace

Clock::duration head_deadline() {
    static const Clock::duration d = configured("ZQ_HEAD_DEADLINE_MS", head_deadline_default);
    return d;
}

Clock::duration body_timeout() {
    static const Clock::duration d = configured("ZQ_BODY_TIMEOUT_MS", body_timeout_default);
    return d;
}

Session::Session(int fd) : conn(fd), started(Clock::now()), last(started) {}

Conn::Got Session::receive(int wait_ms) {
    Conn::Got got = conn.receive(wait_ms);
    if (got == Conn::Got::eof) ended = true;
    if (got == Conn::Got::bytes) {
        last = Clock::now();
        if (state == State::idle) {
            state = State::head;
            started = last;
        }
    }
    return got;
}

Clock::time_point Session::deadline() const {
    switch (state) {
        case State::idle: return last + idle_timeout;
        case State::head: return started + head_deadline();
        case State::body: return last + body_timeout();
        case State::sending: return conn.last_sent() + limits::send_timeout;
        case State::lingering: return std::min(linger_end, last + linger_quiet);
    }
    return last;
}

Ready pending(Session& s) {
    std::string_view in = s.conn.input();
    if (!s.scan.done) {
        if (in.empty()) return Ready::more;
        switch (scan_head(in, s.scan, s.req)) {
            case HeadState::bad: return Ready::bad;
            case HeadState::more: return Ready::more;
            case HeadState::ready: break;
        }
        // A refused head is answered at once; a body it may announce is
        // never read, since the connection closes after the answer.
        s.body = s.req.malformed.empty() ? body_length(s.req) : 0;
        s.state = State::body;
        if (s.body > 0) s.conn.expect_input(s.scan.pos + static_cast<std::size_t>(s.body));
    }
    if (in.size() - s.scan.pos >= s.body) return Ready::ready;
    // An upload that will be read and whose client waits for leave to send
    // it gets that leave now, instead of after the client's own wait.
    if (s.req.expect_continue && !s.continued) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        const iovec p = piece(go_on.data(), go_on.size());
        if (!s.conn.write(&p, 1)) return Ready::bad;
        s.continued = true;
        // What the socket did not take goes out before more is read.
        if (s.conn.sending()) s.state = State::sending;
    }
    return Ready::more;
}

Result<Next> answer(Session& s, const Conf& conf) {
    std::string_view in = s.conn.input();
    auto body = std::span(reinterpret_cast<const std::uint8_t*>(in.data()) + s.scan.pos,
                          static_cast<std::size_t>(s.body));
    auto next = guarded_exchange(s.conn, conf, s.req, body);
    if (next && s.req.close_after && *next == Next::keep) *next = Next::close;
    if (next) s.then = *next;
    s.conn.consume(s.scan.pos + static_cast<std::size_t>(s.body));
    s.req.reset();
    s.scan = {};
    s.body = 0;
    s.continued = false;
    ++s.answered;
    s.last = s.started = Clock::now();
    if (s.conn.sending()) s.state = State::sending;
    else s.sent();
    return next;
}

}  // namespace zq::serve
