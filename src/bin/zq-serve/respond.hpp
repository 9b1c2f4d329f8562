#pragma once
// Writing responses: a small text from memory, or a file with byte ranges
// streamed from the host or from the mounted game data.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "conditional.hpp"
#include "guard.hpp"
#include "zq/error.hpp"
#include "zq/limits.hpp"

namespace zq::serve {

class Conn;
struct Request;
using Path = std::filesystem::path;

// Files of the mounted game data are copied through memory in pieces of this
// size, so even movies inside disc images stream with bounded memory.
inline constexpr std::size_t data_piece = limits::stream_piece;

// An optional header line sent after the fixed ones.
struct Header {
    std::string_view name, value;
};
// For answers that must never be kept by a cache: the saves, and failures
// that the next request may not repeat.
inline constexpr Header no_store{"Cache-Control", "no-store"};

// What the connection does after an answer: waits for the next request;
// closes; or closes its sending side and reads and drops what the client
// still sends for a while before it closes, so that a client still sending
// a body the answer refused reads that answer instead of a reset.
enum class Next { keep, close, linger };

// The marker of a request that a handler leaves to the next rule.
inline constexpr struct NotMine {
} not_mine;
// The outcome of a handler that answers only some requests: either it left
// the request alone (not_mine), or it answered and result() says how that
// went.
template <class T>
class [[nodiscard]] Handled {
public:
    Handled(NotMine) {}
    template <class U>
        requires std::constructible_from<Result<T>, U&&>
    Handled(U&& answer) : result_(std::in_place, std::forward<U>(answer)) {}

    bool answered() const { return result_.has_value(); }
    Result<T>& result() { return *result_; }

private:
    std::optional<Result<T>> result_;
};

// What a request asks of an answer besides its path: HEAD or GET, and for a
// file its Range value and conditions.
struct Ask {
    bool head = false;
    std::optional<std::string_view> range;
    Conditions cond;
};
// The Ask of a request; it refers to the request's texts.
Ask ask_of(const Request& req);

// A text response: "HTTP/1.1 status", Date, Content-Type, Content-Length,
// X-Content-Type-Options, the Connection header the connection asks for, the
// extra header if any; the body unless head. "204" and "304" answers have no
// content and so neither Content-Type nor Content-Length.
Result<void> respond(Conn& conn, std::string_view status, std::string_view type, std::string_view body,
                     bool head, const Header* extra = nullptr);
// "404 Not Found", "not found\n".
Result<void> not_found(Conn& conn, bool head);
// "500 Internal Server Error" for something the server could not read
// (what: a file or folder, reason: why): the client learns what failed and
// why, and so does the log, in one line on standard error.
Result<void> server_failure(Conn& conn, std::string_view what, std::string_view reason, bool head);
// The same for an error whose text already names what failed.
Result<void> server_failure(Conn& conn, const Error& e, bool head);
// An answer of the body rules, which goes out with its body even to HEAD and
// without any extra header; an unread body may follow, so the connection
// closes, lingering.
Result<Next> reject(Conn& conn, std::string_view status, std::string_view body);

// "503 Service Unavailable" with Retry-After, for a request the server
// cannot serve now for want of descriptors or memory (why); says so on
// standard error, at most once in a while, and asks for idle connections
// to be shed.
Result<void> unavailable(Conn& conn, bool head, const Error& why);

// A file response with byte ranges, of a host file or of a file of the game
// data that the guard found and opened (the response takes over its
// descriptor), with its entity tag and modification time: "304 Not
// Modified" when the client's copy is current, the Range honoured only while
// If-Range (if any) names this version. An error means the connection must
// close.
Result<void> file(Conn& conn, HostFile& found, const Ask& ask, std::string_view cache_control);
Result<void> file(Conn& conn, GameFile& found, const Ask& ask, std::string_view cache_control);
// The answer to what a guard found: the file, the not-found answer, or 503
// when the system would not open it now.
template <class T>
Result<void> file(Conn& conn, Guarded<T>& found, const Ask& ask, std::string_view cache_control) {
    if (!found) return unavailable(conn, ask.head, found.error());
    if (!*found) return not_found(conn, ask.head);
    return file(conn, **found, ask, cache_control);
}

// The content type a file is served with, from its extension.
std::string_view content_type(const Path& path);

}  // namespace zq::serve
