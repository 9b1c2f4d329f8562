#pragma once
// Failures as values: every operation that input or the host can make fail
// returns zq::Result<T>. An Error carries a kind, for callers that react to
// "not found" and the like, and the text that is shown to the player.

#include <expected>
#include <string>
#include <utility>

namespace zq {

enum class ErrorKind {
    not_found,
    permission_denied,
    already_exists,
    invalid_input,
    invalid_data,
    wrong_format,   // the input is not of the format asked for at all (no signature), as opposed to a damaged one
    unexpected_eof,
    limit_reached,  // a named limit of the system refuses more
    other,
};

struct Error {
    ErrorKind kind = ErrorKind::other;
    std::string message;

    // The text shown to a player; for system errors it reads like
    // "No such file or directory (os error 2)".
    const std::string& text() const { return message; }
};

// A std::expected<T, Error> that must not be ignored: a call whose failure
// nobody looks at does not compile (the build turns the warning into an
// error). Where ignoring one is right, the call says so with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    using Base::operator=;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

// An error built from errno-style codes, with the system's own wording.
Error os_error(int errnum);
// os_error(errno), read at the call.
Error last_os_error();

inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{kind, std::move(message)});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace zq
