// A connection held at the door until it proves its work (--pow): it is
// given its challenge, has a minute to send back the stamp, and plays only
// if the stamp is good. A wrong or late stamp gets one line, and the door
// closes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "Player.h"

namespace serve {

class Server;

class Gate : public std::enable_shared_from_this<Gate> {
public:
    Gate(Server& server, std::unique_ptr<Player> player, std::string who, std::string key);

    void start();
    // The server is stopping: the player is told so.
    void stop();
    const std::string& key() const { return key_; }

private:
    void readOn();
    void onByte(boost::system::error_code error, std::size_t got);
    void decide();
    void refuse(const std::string& line, const std::string& reason);

    Server& server_;
    std::unique_ptr<Player> player_;
    std::string who_;
    std::string key_;
    std::string resource_;
    std::string stamp_;
    char byte_ = 0;
    boost::asio::steady_timer deadline_;
    bool decided_ = false;
};

}  // namespace serve
