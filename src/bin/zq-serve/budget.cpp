#include "budget.hpp"

#include <algorithm>
#include <cstdlib>

#include "request.hpp"

namespace zq::serve {

void InputBudget::hold(std::size_t bytes) {
    std::lock_guard lock(mu_);
    held_ += bytes;
}

void InputBudget::release(std::size_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
}

std::size_t InputBudget::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

bool InputBudget::someone_waits() const {
    std::lock_guard lock(mu_);
    return !waiting_.empty();
}

bool InputBudget::may_read(ConnId id, std::uint64_t remaining) const {
    std::lock_guard lock(mu_);
    return held_ < limit_ || id == favoured_ || (remaining <= small_remainder && held_ < limit_ + small_allowance);
}

bool InputBudget::waits(ConnId id) const {
    std::lock_guard lock(mu_);
    return std::find(waiting_.begin(), waiting_.end(), id) != waiting_.end();
}

void InputBudget::wait(ConnId id) {
    std::lock_guard lock(mu_);
    waiting_.push_back(id);
}

void InputBudget::left(ConnId id) {
    std::lock_guard lock(mu_);
    if (favoured_ == id) favoured_ = 0;
    auto at = std::find(waiting_.begin(), waiting_.end(), id);
    if (at != waiting_.end()) waiting_.erase(at);
}

std::vector<ConnId> InputBudget::next(const std::function<bool(ConnId)>& keeps_turn) {
    std::lock_guard lock(mu_);
    std::vector<ConnId> wake;
    // Room in the budget: the oldest go first, as many as the room takes at
    // a turn's read each. (Waking every waiting connection for any room
    // would have them all leave the list and come back, over and over, each
    // time an upload ends.) The bytes they bring are counted when they are
    // read, so the limit may be passed by one turn's read.
    std::size_t room = held_ < limit_ ? limit_ - held_ : 0;
    while (!waiting_.empty() && room > 0) {
        wake.push_back(waiting_.front());
        waiting_.pop_front();
        room -= std::min(room, turn_bytes);
    }
    // No room: one connection at a time is read regardless, so that an
    // upload can finish and free its bytes. It keeps the turn while it
    // brings bytes.
    if (favoured_ != 0 && !keeps_turn(favoured_)) favoured_ = 0;
    if (!waiting_.empty() && favoured_ == 0) {
        favoured_ = waiting_.front();
        waiting_.pop_front();
        wake.push_back(favoured_);
    }
    return wake;
}

std::size_t input_budget() {
    static const std::size_t budget = [] {
        if (const char* v = std::getenv("ZQ_INPUT_BUDGET"))
            if (auto n = parse_decimal(v); n && *n > 0) return static_cast<std::size_t>(*n);
        // Heads and save uploads of up to 8 MiB each.
        return std::size_t{256} * 1024 * 1024;
    }();
    return budget;
}

}  // namespace zq::serve
