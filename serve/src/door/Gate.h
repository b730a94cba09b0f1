// A connection held at the door until it proves its work (--pow): it is
// given its challenge, has a deadline set by the bits asked (five times
// what the slowest browser the page supports needs, on average), and plays
// only if the stamp is good and the caps still let it in. A wrong or late
// stamp gets one line, and the door closes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "door/Address.h"
#include "door/Caps.h"
#include "session/Player.h"

namespace serve {

class Server;

// How long a player has to send the stamp for this many bits.
std::chrono::seconds stampDeadline(int bits);

class Gate : public std::enable_shared_from_this<Gate> {
public:
    Gate(Server& server, std::shared_ptr<Player> player, Peer peer, Ticket place);

    void start();
    // The server is stopping: the player is told so.
    void stop();

private:
    void readOn();
    void onByte(boost::system::error_code error, std::size_t got);
    void decide();
    void refuse(const std::string& line, const std::string& why);
    std::function<void()> whenClosed();
    void done();

    Server& server_;
    std::shared_ptr<Player> player_;
    Peer peer_;
    Ticket place_;  // at the door, given back as the gate closes
    std::string resource_;
    std::string stamp_;
    char byte_ = 0;
    boost::asio::steady_timer deadline_;
    bool decided_ = false;
};

}  // namespace serve
