// The senders the host trusts to say where a player comes from (--proxy-from):
// only from one of them is a PROXY header or a web request's Forwarded or
// X-Forwarded-For believed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

// The senders believed: IPv4 and IPv6 networks. An IPv4 player on an IPv6
// socket (::ffff:a.b.c.d) is matched as the IPv4 address it is.
class TrustedProxies {
public:
    // Takes --proxy-from's value, CIDR[,CIDR...], a bare address meaning
    // /32 or /128. An empty string when it is good; else the one line that
    // says why, and the list is left as it was.
    std::string parse(std::string_view text);

    bool contains(const boost::asio::ip::address& address) const;
    bool empty() const { return networks_.empty(); }

private:
    struct Network {
        bool v4 = false;
        boost::asio::ip::address_v6::bytes_type bytes{};  // an IPv4 network in the first 4
        unsigned prefix = 0;
    };
    std::vector<Network> networks_;
};

}  // namespace serve
