#pragma once
// The input budget: how many bytes of unfinished and of waiting requests the
// server holds in memory together, and whose turn it is to be read on when
// that is too many.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "conn.hpp"

namespace zq::serve {

class InputBudget {
public:
    explicit InputBudget(std::size_t limit) : limit_(limit) {}

    // Bytes taken into or given back from the budget.
    void hold(std::size_t bytes);
    void release(std::size_t bytes);

    // Whether a connection in the middle of a request body, of which
    // remaining bytes are still to come, may be read now: the budget has
    // room; or it is the one connection read on regardless; or what remains
    // is small (a small save, the end of an upload) and the allowance for
    // such remainders above the limit has room, so that they never wait
    // behind large uploads.
    bool may_read(ConnId id, std::uint64_t remaining) const;
    // Whether a connection waits for room or its turn: the server, not its
    // client, holds it back, so its time-out does not run.
    bool waits(ConnId id) const;
    // A connection left unread until the budget has room or its turn comes.
    void wait(ConnId id);
    // A connection that ended: it no longer waits, and its turn passes on.
    void left(ConnId id);
    // The waiting connections to read again now, oldest first: as many as
    // the room in the budget takes at one turn's read each; and when it has
    // no room and no connection has the turn (the one that had it is no
    // longer in a request, or has brought nothing for a while), the oldest,
    // which takes the turn. keeps_turn(id) tells whether a connection is
    // still in the middle of a request and bringing bytes.
    std::vector<ConnId> next(const std::function<bool(ConnId)>& keeps_turn);

    std::size_t held() const;
    // Whether a connection waits for room or for its turn.
    bool someone_waits() const;

private:
    const std::size_t limit_;
    mutable std::mutex mu_;
    std::size_t held_ = 0;
    std::deque<ConnId> waiting_;
    ConnId favoured_ = 0;  // 0: none; ids start at 1
};

// Reads the watcher takes from one connection per turn, so that one fast
// sender cannot keep it from the others; and the most they bring.
inline constexpr int reads_per_turn = 4;
inline constexpr std::size_t turn_bytes = static_cast<std::size_t>(reads_per_turn) * receive_piece;

// A body remainder up to this size is small (see may_read), and the
// allowance for small remainders above the limit.
inline constexpr std::uint64_t small_remainder = 256 * 1024;
inline constexpr std::size_t small_allowance = 16 * 1024 * 1024;

// The budget in force: 256 MiB, or ZQ_INPUT_BUDGET bytes (for tests).
std::size_t input_budget();

}  // namespace zq::serve
