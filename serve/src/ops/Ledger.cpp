#include "ops/Ledger.h"

#include <chrono>

#include "ops/Log.h"

namespace serve {

Ledger::Ledger(boost::asio::io_context& io, const Settings& settings, Metrics& metrics)
    : settings_(settings), metrics_(metrics), flush_(io) {}

void Ledger::refused(const Peer& peer, Refusal why, const std::string& words) {
    logFrom(peer.key,
            "refused " + peer.who + ": " + (words.empty() ? logWords(why, settings_) : words));
    metrics_.refused(why);
    summariseLater();
}

// Lines a peer caused past its budget are counted, and the counts written
// a little later, once, even if that peer falls silent.
void Ledger::summariseLater() {
    if (flushArmed_) {
        return;
    }
    flushArmed_ = true;
    flush_.expires_after(std::chrono::seconds(5));
    flush_.async_wait([this](boost::system::error_code error) {
        flushArmed_ = false;
        if (!error) {
            flushLog(std::chrono::steady_clock::now());
        }
    });
}

}  // namespace serve
