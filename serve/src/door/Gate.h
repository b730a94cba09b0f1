// A connection held at the door until it proves its work (--pow): it is
// given its challenge, has a deadline set by the bits asked (five times
// what the slowest browser the page supports needs, on average), and plays
// only if the stamp is good. A wrong or late stamp gets one line, and the
// door closes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "door/Proof.h"
#include "door/Stage.h"
#include "session/Player.h"

namespace serve {

// How long a player has to send the stamp for this many bits.
std::chrono::seconds stampDeadline(int bits);

class Gate final : public Stage {
public:
    // The player, their stamp taken.
    using Next = std::function<void(std::shared_ptr<Player>, const Peer&)>;
    // The gate has closed, whichever way.
    using Done = std::function<void(Gate*)>;

    Gate(std::shared_ptr<Player> player, Peer peer, Ticket place, Ledger& ledger, Stamps& stamps,
         Next next, Done done);

    void start();
    // The server is stopping: the player is told so.
    void stop();

private:
    void readOn();
    void onByte(boost::system::error_code error, std::size_t got);
    void decide();
    void refuse(const std::string& line, const std::string& why);
    std::function<void()> whenClosed();
    void onLate() override;
    void close() override;
    int bits() { return ledger().settings().pow; }

    std::shared_ptr<Player> player_;
    Stamps& stamps_;
    Next next_;
    Done done_;
    std::string resource_;
    std::string stamp_;
    char byte_ = 0;
};

}  // namespace serve
