// The player's end of a session: a TCP connection or a WebSocket. A session
// relays bytes through it and never waits on it: every call returns at once
// and reports back through its handler, on the server's one thread.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <string>

namespace serve {

class Player {
public:
    using Done = std::function<void(boost::system::error_code, std::size_t)>;

    Player() = default;
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    virtual ~Player() = default;

    // Some of what the player typed; boost::asio::error::eof once they have
    // closed their side.
    virtual void read(boost::asio::mutable_buffer into, Done done) = 0;
    // All of what the game wrote.
    virtual void write(boost::asio::const_buffer bytes, Done done) = 0;
    // A line of the server's own before the game, such as its challenge;
    // the line must live until done runs.
    virtual void say(const std::string& line, Done done) = 0;
    // The server's last line, then the connection closed; closed runs when
    // the player is gone, however that went.
    virtual void finish(const std::string& line, std::function<void()> closed) = 0;
    // Gone at once, with nothing more said.
    virtual void drop() = 0;
};

}  // namespace serve
