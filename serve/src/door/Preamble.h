// The first stage of a connection from a proxy the host trusts
// (--proxy-from): its PROXY header, read to its last byte and no further,
// names the player; the game's bytes that follow are left for the game.
// A header that is bad, cut short or slow ends the connection.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "door/ProxyHeader.h"
#include "door/Stage.h"

namespace serve {

// A proxy sends its header with the connection's first bytes.
constexpr std::chrono::seconds kHeaderDeadline{5};

class Preamble final : public Stage {
public:
    // The player as the header names them, with their connection.
    using Next = std::function<void(boost::asio::ip::tcp::socket, const Peer&)>;

    Preamble(boost::asio::ip::tcp::socket socket, Peer proxy, Ticket place, Ledger& ledger,
             Next next);

    void start();

private:
    void readOn(std::size_t atMost);
    void onRead(boost::system::error_code error, std::size_t got);
    void onLate() override;
    void close() override;

    boost::asio::ip::tcp::socket socket_;
    Next next_;
    std::string header_;
    std::array<char, kProxyHeaderMax> buffer_{};
};

}  // namespace serve
