// What the server writes down as players come and go: the log's line and
// the metrics' count for each player turned away, and the log's tally of
// lines a flood would have written, summed up a little later, once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "door/Address.h"
#include "ops/Metrics.h"
#include "ops/Options.h"
#include "session/Ending.h"

namespace serve {

class Ledger {
public:
    Ledger(boost::asio::io_context& io, const Settings& settings, Metrics& metrics);

    // A player turned away: logged, and counted by why; words say more
    // than the table's, where there is more to say.
    void refused(const Peer& peer, Refusal why, const std::string& words = "");
    // The log's counts of lines not written, in a moment.
    void summariseLater();

    Metrics& metrics() { return metrics_; }
    const Settings& settings() const { return settings_; }

private:
    const Settings& settings_;
    Metrics& metrics_;
    boost::asio::steady_timer flush_;
    bool flushArmed_ = false;
};

}  // namespace serve
