#include "door/Listener.h"

#include <chrono>

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How many waiting connections one turn of the loop takes before the games
// it has started get their turn.
constexpr int kTakenAtOnce = 64;
constexpr auto kBackOff = std::chrono::milliseconds(100);

}  // namespace

Listener::Listener(tcp::acceptor acceptor, Arrival arrival)
    : acceptor_(std::move(acceptor)),
      pause_(acceptor_.get_executor()),
      arrival_(std::move(arrival)) {}

void Listener::start() {
    boost::system::error_code ignored;
    acceptor_.non_blocking(true, ignored);
    doAccept();
}

void Listener::stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
}

void Listener::doAccept() {
    acceptor_.async_accept(
        [self = shared_from_this()](boost::system::error_code error, tcp::socket socket) {
            self->onAccept(error, std::move(socket));
        });
}

void Listener::onAccept(boost::system::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (error) {
        // Out of descriptors, most likely: the queue holds the next players
        // while the games in play end.
        backOff();
        return;
    }
    hand(std::move(socket));
    // Whatever else waits in the queue, now: a burst is taken in whole
    // before any of its games start.
    for (int taken = 1; taken < kTakenAtOnce && acceptor_.is_open(); ++taken) {
        tcp::socket next(acceptor_.get_executor());
        acceptor_.accept(next, error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            break;
        }
        if (error) {
            backOff();
            return;
        }
        hand(std::move(next));
    }
    doAccept();
}

void Listener::hand(tcp::socket socket) {
    boost::system::error_code unknown;
    const tcp::endpoint peer = socket.remote_endpoint(unknown);
    if (unknown) {
        return;  // gone before it could be seen
    }
    socket.non_blocking(true, unknown);
    arrival_(std::move(socket), peerOf(peer.address(), peer.port()));
}

void Listener::backOff() {
    pause_.expires_after(kBackOff);
    pause_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error && self->acceptor_.is_open()) {
            self->doAccept();
        }
    });
}

}  // namespace serve
