/*
 * Turns a peer's address into text: a plain form that is the same whether IPv4 came bare or mapped
 * into IPv6, and a coarser key under which IPv6 neighbours count as one.
 */
#include "Address.h"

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
    // Bytes 8 to 15 are the low 64 bits, so hosts that differ only there share a key.
    for (std::size_t i = 8; i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace serve
