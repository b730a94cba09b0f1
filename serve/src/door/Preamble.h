// The first stage of a connection from a proxy the host trusts
// (--proxy-from): its PROXY header, read to its last byte and no further,
// names the player; the game's bytes that follow are left for the game.
// A header that is bad, cut short or slow ends the connection.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <string>

#include "door/Address.h"
#include "door/Caps.h"
#include "door/ProxyHeader.h"

namespace serve {

class Preamble : public std::enable_shared_from_this<Preamble> {
public:
    // The player as the header names them, with their connection.
    using Next = std::function<void(boost::asio::ip::tcp::socket, const Peer&)>;
    // Why the header was not taken, for the log.
    using Bad = std::function<void(const Peer& proxy, const std::string& why)>;

    Preamble(boost::asio::ip::tcp::socket socket, Peer proxy, Ticket place, Next next, Bad bad);

    void start();

private:
    void readOn(std::size_t atMost);
    void onRead(boost::system::error_code error, std::size_t got);
    void fail(const std::string& why);

    boost::asio::ip::tcp::socket socket_;
    Peer proxy_;
    Ticket place_;  // at the door, until the header is read
    Next next_;
    Bad bad_;
    boost::asio::steady_timer deadline_;
    std::string header_;
    std::array<char, kProxyHeaderMax> buffer_{};
    bool late_ = false;
    bool done_ = false;
};

}  // namespace serve
