#include "exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <span>

#include "conf.hpp"
#include "guard.hpp"
#include "host.hpp"
#include "respond.hpp"
#include "routes.hpp"
#include "saves.hpp"

namespace zq::serve {
namespace {

// Bytes of body to read before answering; only accepted uploads bring one.
std::uint64_t body_length(const Request& req) { return saves_body_length(req); }

Result<Next> exchange(Conn& conn, const Conf& conf, const Request& req, std::span<const std::uint8_t> body) {
    // A head that could be read two ways is answered before anything in it
    // is believed; whatever follows it on the connection is not trusted either.
    if (!req.malformed.empty()) return reject(conn, "400 Bad Request", "bad request\n");
    if (req.other_version) return reject(conn, "505 HTTP Version Not Supported", "HTTP/1.1 only\n");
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
        Result<void> w = decoded ? route(conn, conf, *decoded, req.range, req.head()) : not_found(conn, req.head());
        if (!w) return fail(w.error());
        return Next::keep;
    }
    Header allow{"Allow", saves ? saves_methods : std::string_view("GET, HEAD")};
    if (auto w = respond(conn, "405 Method Not Allowed", "text/plain", "method not allowed\n", false, &allow); !w)
        return fail(w.error());
    return Next::keep;
}

Clock::duration configured_head_deadline() {
    if (const char* v = std::getenv("ZQ_HEAD_DEADLINE_MS"))
        if (auto ms = parse_decimal(v); ms && *ms > 0 && *ms < 86'400'000)
            return std::chrono::milliseconds(*ms);
    return head_deadline_default;
}

}  // namespace

Clock::duration head_deadline() {
    static const Clock::duration d = configured_head_deadline();
    return d;
}

Session::Session(int fd) : conn(fd), started(Clock::now()), last(started) {}

Conn::Got Session::receive(int wait_ms) {
    const bool began = reading();
    Conn::Got got = conn.receive(wait_ms);
    if (got == Conn::Got::eof) ended = true;
    if (got == Conn::Got::bytes) {
        last = Clock::now();
        if (!began) started = last;
    }
    return got;
}

Clock::time_point Session::deadline() const {
    if (lingering) return std::min(linger_end, last + linger_quiet);
    if (!reading()) return last + idle_timeout;
    if (!scan.done) return started + head_deadline();
    return last + body_timeout;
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
    }
    if (in.size() - s.scan.pos >= s.body) return Ready::ready;
    // An upload that will be read and whose client waits for leave to send
    // it gets that leave now, instead of after the client's own wait.
    if (s.req.expect_continue && !s.continued) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        const iovec p = piece(go_on.data(), go_on.size());
        if (!s.conn.write(&p, 1)) return Ready::bad;
        s.continued = true;
    }
    return Ready::more;
}

Result<Next> answer(Session& s, const Conf& conf) {
    std::string_view in = s.conn.input();
    auto body = std::span(reinterpret_cast<const std::uint8_t*>(in.data()) + s.scan.pos,
                          static_cast<std::size_t>(s.body));
    auto next = exchange(s.conn, conf, s.req, body);
    if (next && s.req.close_after && *next == Next::keep) *next = Next::close;
    s.conn.consume(s.scan.pos + static_cast<std::size_t>(s.body));
    s.req.reset();
    s.scan = {};
    s.body = 0;
    s.continued = false;
    ++s.answered;
    s.last = s.started = Clock::now();
    return next;
}

void prepare_socket(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{send_timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<void> serve(int fd, const Conf& conf) {
    Session s(fd);
    prepare_socket(fd);
    for (;;) {
        switch (pending(s)) {
            case Ready::bad: return {};
            case Ready::ready: {
                auto next = answer(s, conf);
                if (!next) return fail(next.error());
                if (*next != Next::keep) return {};
                continue;
            }
            case Ready::more: break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.deadline() - Clock::now()).count();
        if (left <= 0) return {};
        switch (s.receive(static_cast<int>(std::min<long long>(left, 1'000'000)))) {
            case Conn::Got::bytes:
            case Conn::Got::nothing: break;
            case Conn::Got::eof:
            case Conn::Got::error: return {};
        }
    }
}

}  // namespace zq::serve
