// The player's end of a session: a TCP connection or a WebSocket. A session
// relays bytes through it and never waits on it: every call returns at once
// and reports back through its handler, on the server's one thread. Each
// handler holds the player, so no order of completions outlives it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "door/Link.h"

namespace serve {

class Player : public std::enable_shared_from_this<Player> {
public:
    using Done = std::function<void(boost::system::error_code, std::size_t)>;

    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    Player(Player&&) = delete;
    Player& operator=(Player&&) = delete;
    virtual ~Player() = default;

    // Some of what the player typed; boost::asio::error::eof once they have
    // closed their side.
    virtual void read(boost::asio::mutable_buffer into, Done done) = 0;
    // All of what the game wrote.
    virtual void write(boost::asio::const_buffer bytes, Done done) = 0;
    // A line of the server's own before the game, such as its challenge.
    virtual void say(const std::string& line, Done done) = 0;
    // Whether the player has already closed or reset the connection with
    // nothing typed, though the server has not read that yet.
    virtual bool leftUnheard() { return false; }

    // The server's last line, then the connection closed; closed runs once,
    // when the player is gone, however that went. The player gets a moment
    // to take the line, no more.
    void finish(const std::string& line, std::function<void()> closed);
    // Gone at once, with nothing more said.
    void drop();
    // Where the player's handlers run.
    boost::asio::any_io_executor executor() { return linger_.get_executor(); }

protected:
    Player(const boost::asio::any_io_executor& executor, std::chrono::seconds linger)
        : linger_(executor), lingerFor_(linger) {}

    // Sends the last line and ends the connection as its kind ends one,
    // calling drop() once done or failed.
    virtual void sendLast(const std::string& line) = 0;
    virtual void close() = 0;

private:
    boost::asio::steady_timer linger_;
    std::chrono::seconds lingerFor_;
    std::function<void()> closed_;
};

// A player on a TCP connection, plain or TLS: it carries the game's bytes
// both ways, as they come.
class TcpPlayer final : public Player {
public:
    explicit TcpPlayer(Link link);

    void read(boost::asio::mutable_buffer into, Done done) override;
    void write(boost::asio::const_buffer bytes, Done done) override;
    void say(const std::string& line, Done done) override;
    bool leftUnheard() override;

private:
    void sendLast(const std::string& line) override;
    void close() override;

    void resetOnceRead();

    Link link_;
    boost::asio::steady_timer settled_;
    std::string said_;
};

// A player on a WebSocket: the game's bytes go out as binary messages as
// they come, the server's words as text ones; what the player types comes
// in as messages of either kind. A link that goes silent is found on both
// sides: the server pings (set where the WebSocket is accepted) and ends a
// player that answers nothing for kWebSilence; and when it has sent nothing
// for kWebBeat it sends an empty binary message, no byte of the game, which
// the page sees (a ping it cannot) and counts as the server's sign of life.
constexpr std::chrono::seconds kWebSilence{10};
constexpr std::chrono::seconds kWebBeat{5};

class WebPlayer final : public Player {
public:
    using Stream = boost::beast::websocket::stream<Link>;
    explicit WebPlayer(Stream socket);

    void read(boost::asio::mutable_buffer into, Done done) override;
    void write(boost::asio::const_buffer bytes, Done done) override;
    void say(const std::string& line, Done done) override;
    // How the connection is closed after the last line: normally, or, for a
    // player turned away, "try again later".
    void closeWith(boost::beast::websocket::close_code code) { closeCode_ = code; }

private:
    void sendLast(const std::string& line) override;
    void close() override;

    // Runs send now, or once the beat on its way is out: one message at a
    // time goes out.
    void whenFree(std::function<void()> send);
    void sent();
    void beat();

    Stream socket_;
    boost::beast::websocket::close_code closeCode_ = boost::beast::websocket::close_code::normal;
    std::string said_;
    boost::asio::steady_timer beat_;
    std::chrono::steady_clock::time_point lastSent_;
    bool beating_ = false;  // the beat is started
    bool sending_ = false;  // a message of the session's is out
    bool beatOut_ = false;  // an empty message is out
    bool ended_ = false;    // the last line is sent or the player gone
    std::function<void()> held_;
};

}  // namespace serve
