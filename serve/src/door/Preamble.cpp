/*
 * Reads a proxy's header in small steps: after each read, readProxyHeader looks at all the bytes
 * so far and says whether to read on, fail or go on. Only a whole, good header hands the socket to
 * next_; other ends go through fail.
 */
#include "door/Preamble.h"

#include <algorithm>

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

}  // namespace

Preamble::Preamble(tcp::socket socket, Peer proxy, Ticket place, Ledger& ledger, Next next)
    : Stage(socket.get_executor(), ledger, std::move(proxy), std::move(place)),
      socket_(std::move(socket)),
      next_(std::move(next)) {}

void Preamble::start() {
    expiresAfter(kHeaderDeadline);
    // With no bytes yet the answer is the shortest header's length, so even the first read cannot
    // run into the game's bytes.
    readOn(readProxyHeader({}).atMost);
}

void Preamble::readOn(std::size_t atMost) {
    socket_.async_read_some(
        asio::buffer(buffer_.data(), std::min(atMost, buffer_.size())),
        [self = self<Preamble>()](boost::system::error_code error, std::size_t got) {
            self->onRead(error, got);
        });
}

void Preamble::onRead(boost::system::error_code error, std::size_t got) {
    if (ended()) {
        return;
    }
    // Asked before error: onLate cancels the read, which then comes back with an error that would
    // otherwise be taken for a proxy that left.
    if (late()) {
        fail(Refusal::proxy, "no PROXY header in time");
        return;
    }
    if (error) {
        fail(Refusal::proxy, error == asio::error::eof ? "gone before its PROXY header was whole"
                                                       : "gone during its PROXY header");
        return;
    }
    header_.append(buffer_.data(), got);
    const ProxyHeader read = readProxyHeader(header_);
    switch (read.status) {
        case ProxyHeader::Status::more:
            readOn(read.atMost);
            return;
        case ProxyHeader::Status::bad:
            fail(Refusal::proxy, "a bad PROXY header: " + read.why);
            return;
        case ProxyHeader::Status::done:
            break;
    }
    end();
    place().release();
    // A good header may name no address, as UNKNOWN does; the player is then the connection's own
    // peer.
    const Peer player = read.address ? peerOf(*read.address, read.port) : peer();
    next_(std::move(socket_), player);
}

void Preamble::onLate() {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

void Preamble::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace serve
