// When each session must next be looked at: its idle and wall clocks, a
// player who has stopped reading, a game gone whose output lingers. One
// timer for them all, set for the earliest; a session that asks for a
// later moment than the one it holds keeps the earlier one, and looks
// again then.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <unordered_map>
#include <utility>

namespace serve {

using Clock = std::chrono::steady_clock;

class Wakes {
public:
    using Id = std::uint64_t;
    // A session's moment has come; it says when it wants looking at next.
    using Due = std::function<void(Id id, Clock::time_point now)>;

    Wakes(boost::asio::io_context& io, Due due);

    // Look at this session no later than when.
    void at(Id id, Clock::time_point when);
    // The session has gone: never look at it again.
    void forget(Id id);

    // The moment the timer is set for, if any.
    Clock::time_point next() const { return armedFor_; }
    std::size_t size() const { return wakeOf_.size(); }

private:
    void arm();
    void onTimer();

    boost::asio::steady_timer timer_;
    Due due_;
    Clock::time_point armedFor_ = Clock::time_point::max();
    std::set<std::pair<Clock::time_point, Id>> wakes_;
    std::unordered_map<Id, Clock::time_point> wakeOf_;
};

}  // namespace serve
