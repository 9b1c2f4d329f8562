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

    // Whether a connection in the middle of a request may be read now: the
    // budget has room, or it is the one connection read on regardless.
    bool may_read(ConnId id) const;
    // A connection left unread until the budget has room or its turn comes.
    void wait(ConnId id);
    // A connection that ended: it no longer waits, and its turn passes on.
    void left(ConnId id);
    // The waiting connections to read again now, oldest first: as many as
    // the budget has room for, and when it has none and no connection has
    // the turn (or the one that has it is no longer in a request), the
    // oldest, which takes the turn. reading(id) tells whether a connection
    // is still in the middle of a request.
    std::vector<ConnId> next(const std::function<bool(ConnId)>& reading);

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

// The budget in force: 256 MiB, or ZQ_INPUT_BUDGET bytes (for tests).
std::size_t input_budget();

}  // namespace zq::serve
