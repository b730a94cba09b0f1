// The player behind a web request that a trusted proxy passed on, from its
// Forwarded (RFC 7239) or X-Forwarded-For headers.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "door/Trusted.h"

namespace serve {

struct ForwardedClient {
    enum class Status { peer, client, bad };
    // peer: the connection's peer is the player (not a trusted sender, no
    // forwarding header, or a hop on the way is unknown or obfuscated);
    // client: the player's address is the one in the headers.
    Status status = Status::peer;
    boost::asio::ip::address address;  // the one to use, unless bad
    std::string why;                   // bad: a few words for the log
};

// The player behind a web request from peer: the values of its Forwarded
// fields (RFC 7239) if any, else of its X-Forwarded-For fields, each field as
// it came, in order. Each trusted proxy adds the address it was reached from
// on the right, so the player is the right-most hop not on the trusted list
// (everything left of it may be the player's own invention); when every hop
// is trusted, the left-most. Headers that do not parse are bad: refuse the
// request rather than guess.
ForwardedClient forwardedClient(const boost::asio::ip::address& peer, const TrustedProxies& trusted,
                                const std::vector<std::string_view>& forwarded,
                                const std::vector<std::string_view>& xForwardedFor);

}  // namespace serve
