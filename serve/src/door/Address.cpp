#include "door/Address.h"

#include <boost/asio/ip/v6_only.hpp>
#include <fstream>

namespace serve {
namespace {

boost::asio::ip::address unmapped(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

}  // namespace

std::string canonicalAddress(const boost::asio::ip::address& address) {
    return unmapped(address).to_string();
}

std::string capKey(const boost::asio::ip::address& address) {
    const boost::asio::ip::address plain = unmapped(address);
    if (plain.is_v4()) {
        return plain.to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

Peer peerOf(const boost::asio::ip::address& address, unsigned short port) {
    return {address, port, canonicalAddress(address) + " port " + std::to_string(port),
            capKey(address)};
}

int largestBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int most = 0;
    if (!(file >> most) || most < 128) {
        return 4096;  // the kernel's own default since 5.4
    }
    return most;
}

boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                   const boost::asio::ip::tcp::endpoint& where, int backlog) {
    boost::system::error_code error;
    acceptor.open(where.protocol(), error);
    if (!error) {
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    }
    if (!error && where.address().is_v6()) {
        acceptor.set_option(boost::asio::ip::v6_only(false), error);
    }
    if (!error) {
        acceptor.bind(where, error);
    }
    if (!error) {
        acceptor.listen(backlog, error);
    }
    return error;
}

}  // namespace serve
