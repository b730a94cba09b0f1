// The TLS handshake, a stage of the door like the PROXY header: it holds
// the connection's place at the door and has a deadline. Bytes that are
// not TLS get one plain answer saying how to connect; a handshake that
// fails, is slow or is cut short ends the connection, logged and counted;
// a connection gone before its first byte only knocked, and is a probe.
#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "door/Address.h"
#include "door/Caps.h"
#include "door/Link.h"

namespace serve {

class Server;

// A phone on a slow network needs a few round trips; a client that has
// not finished in this long only holds the door.
constexpr std::chrono::seconds kHandshakeDeadline{10};

class Handshake : public std::enable_shared_from_this<Handshake> {
public:
    Handshake(Server& server, boost::asio::ip::tcp::socket socket, Peer peer, Ticket place,
              std::shared_ptr<boost::asio::ssl::context> context, bool web);

    void start();

private:
    void waitReadable();
    void onReadable(boost::system::error_code error);
    void answerPlain();
    void onHandshake(boost::system::error_code error);
    void fail(const std::string& why);
    bool over();
    void closeNow();

    Server& server_;
    boost::asio::ip::tcp::socket socket_;
    std::optional<Link::Tls> tls_;
    Peer peer_;
    Ticket place_;  // at the door, until the handshake is done
    std::shared_ptr<boost::asio::ssl::context> context_;
    bool web_;
    boost::asio::steady_timer deadline_;
    bool late_ = false;
    bool done_ = false;
};

}  // namespace serve
