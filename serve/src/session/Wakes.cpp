/*
 * Holds one moment per id twice, in a map by id and a set ordered by time, and both must change
 * together. One timer waits for the front of the set. When it fires, due ids are dropped, then
 * reported.
 */
#include "session/Wakes.h"

namespace serve {

Wakes::Wakes(boost::asio::io_context& io, Due due) : timer_(io), due_(std::move(due)) {}

void Wakes::at(Id id, Clock::time_point when) {
    const auto known = wakeOf_.find(id);
    if (known != wakeOf_.end()) {
        if (known->second <= when) {
            return;  // it will be looked at sooner anyway
        }
        wakes_.erase({known->second, id});
    }
    wakeOf_[id] = when;
    wakes_.emplace(when, id);
    if (when < armedFor_) {
        arm();
    }
}

void Wakes::forget(Id id) {
    const auto known = wakeOf_.find(id);
    if (known != wakeOf_.end()) {
        wakes_.erase({known->second, id});
        wakeOf_.erase(known);
    }
}

void Wakes::arm() {
    if (wakes_.empty()) {
        armedFor_ = Clock::time_point::max();
        timer_.cancel();
        return;
    }
    armedFor_ = wakes_.begin()->first;
    timer_.expires_at(armedFor_);
    // Setting a new expiry cancels the earlier wait, whose handler then arrives with an error and
    // does nothing.
    timer_.async_wait([this](boost::system::error_code error) {
        if (!error) {
            onTimer();
        }
    });
}

void Wakes::onTimer() {
    const Clock::time_point now = Clock::now();
    while (!wakes_.empty() && wakes_.begin()->first <= now) {
        const Id id = wakes_.begin()->second;
        wakes_.erase(wakes_.begin());
        wakeOf_.erase(id);
        // The entry is already gone, so the callback may call at() for a later moment; the arm()
        // below picks it up.
        due_(id, now);
    }
    arm();
}

}  // namespace serve
