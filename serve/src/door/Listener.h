// One door of the server: a listening socket and its accept loop, for the
// game's port, --tcp-port, /metrics and the sockets systemd hands over
// alike. It takes connections as fast as they come, names each peer once,
// and hands them on; out of descriptors, it waits a moment and tries again.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>

#include "door/Address.h"

namespace serve {

class Listener : public std::enable_shared_from_this<Listener> {
public:
    using Arrival = std::function<void(boost::asio::ip::tcp::socket, const Peer&)>;

    Listener(boost::asio::ip::tcp::acceptor acceptor, Arrival arrival);

    void start();
    // Takes no one more, and closes this process's copy of the socket: a
    // successor handed the same socket takes those waiting in its queue.
    void stop();
    // The listening socket, to hand to a successor; -1 once stopped.
    int descriptor() { return acceptor_.is_open() ? acceptor_.native_handle() : -1; }

private:
    void doAccept();
    void onAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);
    void hand(boost::asio::ip::tcp::socket socket);
    void backOff();

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pause_;
    Arrival arrival_;
};

}  // namespace serve
