// The sessions' clocks: one timer for every session, each looked at when
// its moment comes, in order, never later than it asked and never after
// it has gone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "session/Wakes.h"

namespace {

using namespace std::chrono_literals;
using serve::Clock;
using serve::Wakes;

class Clocks : public ::testing::Test {
protected:
    boost::asio::io_context io_;
    std::vector<Wakes::Id> woken_;
    std::function<void(Wakes::Id)> then_ = [](Wakes::Id) {};
    Wakes wakes_{io_, [this](Wakes::Id id, Clock::time_point) {
                     woken_.push_back(id);
                     then_(id);
                 }};
};

TEST_F(Clocks, EachSessionIsLookedAtInTheOrderOfItsMomentAndOnce) {
    const auto now = Clock::now();
    wakes_.at(3, now + 30ms);
    wakes_.at(1, now + 10ms);
    wakes_.at(2, now + 20ms);
    io_.run();
    EXPECT_EQ(woken_, (std::vector<Wakes::Id>{1, 2, 3}));
    EXPECT_EQ(wakes_.size(), 0U);
    EXPECT_EQ(wakes_.next(), Clock::time_point::max());
}

// A session that asks for a later moment keeps the earlier one (it looks
// again then and asks anew); one that asks for an earlier one gets it, and
// the timer is set sooner for it.
TEST_F(Clocks, TheEarliestMomentASessionAskedForHolds) {
    const auto now = Clock::now();
    wakes_.at(1, now + 20ms);
    wakes_.at(1, now + 2h);
    wakes_.at(2, now + 1h);
    wakes_.at(2, now + 10ms);
    EXPECT_EQ(wakes_.size(), 2U);
    EXPECT_EQ(wakes_.next(), now + 10ms);
    io_.run();
    EXPECT_EQ(woken_, (std::vector<Wakes::Id>{2, 1}));
}

TEST_F(Clocks, ASessionForgottenIsNeverLookedAt) {
    const auto now = Clock::now();
    wakes_.at(1, now + 10ms);
    wakes_.at(2, now + 20ms);
    wakes_.forget(1);
    wakes_.forget(7);  // never known: nothing happens
    io_.run();
    EXPECT_EQ(woken_, (std::vector<Wakes::Id>{2}));
}

// What a session asks for as it is looked at is kept: the next moment of
// its own, and another session's that it ended.
TEST_F(Clocks, ASessionLookedAtMayAskAgainOrEndAnother) {
    const auto now = Clock::now();
    wakes_.at(1, now + 5ms);
    wakes_.at(2, now + 50ms);
    int rounds = 0;
    then_ = [&](Wakes::Id id) {
        if (id == 1 && ++rounds < 3) {
            wakes_.at(1, Clock::now() + 5ms);
        }
        if (id == 1 && rounds == 3) {
            wakes_.forget(2);
        }
    };
    io_.run();
    EXPECT_EQ(woken_, (std::vector<Wakes::Id>{1, 1, 1}));
}

}  // namespace
