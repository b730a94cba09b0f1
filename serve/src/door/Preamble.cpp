#include "door/Preamble.h"

#include <chrono>

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A proxy sends its header with the connection's first bytes.
constexpr auto kHeaderDeadline = std::chrono::seconds(5);

}  // namespace

Preamble::Preamble(tcp::socket socket, Peer proxy, Ticket place, Next next, Bad bad)
    : socket_(std::move(socket)),
      proxy_(std::move(proxy)),
      place_(std::move(place)),
      next_(std::move(next)),
      bad_(std::move(bad)),
      deadline_(socket_.get_executor()) {}

void Preamble::start() {
    deadline_.expires_after(kHeaderDeadline);
    deadline_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
        if (const auto self = weak.lock(); self && !error) {
            self->late_ = true;
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
        }
    });
    readOn(readProxyHeader({}).atMost);
}

void Preamble::readOn(std::size_t atMost) {
    socket_.async_read_some(
        asio::buffer(buffer_.data(), std::min(atMost, buffer_.size())),
        [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
            self->onRead(error, got);
        });
}

void Preamble::onRead(boost::system::error_code error, std::size_t got) {
    if (done_) {
        return;
    }
    if (late_) {
        fail("no PROXY header in time");
        return;
    }
    if (error) {
        fail(error == asio::error::eof ? "gone before its PROXY header was whole"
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
            fail("a bad PROXY header: " + read.why);
            return;
        case ProxyHeader::Status::done:
            break;
    }
    done_ = true;
    deadline_.cancel();
    place_.release();
    const Peer player = read.address ? peerOf(*read.address, read.port) : proxy_;
    next_(std::move(socket_), player);
}

void Preamble::fail(const std::string& why) {
    done_ = true;
    deadline_.cancel();
    bad_(proxy_, why);
    boost::system::error_code ignored;
    socket_.close(ignored);
}

}  // namespace serve
