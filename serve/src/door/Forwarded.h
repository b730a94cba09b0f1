// The player behind a web request that a trusted proxy passed on, from the
// one forwarding header the host names: Forwarded (RFC 7239),
// X-Forwarded-For or X-Real-IP.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/Trusted.h"

namespace serve {

// The header a trusted proxy names its player in (--forwarded). Only
// that one is read, as nginx's real_ip_header: a proxy replaces the header
// it sets and passes any other on as the player sent it, so a fallback from
// one to another would take a player's word.
enum class ForwardedHeader { forwarded, xForwardedFor, xRealIp };

// Its name in a request: "Forwarded", "X-Forwarded-For" or "X-Real-IP".
std::string_view headerName(ForwardedHeader header);

// The header --forwarded names, in any case; none if it is not one.
std::optional<ForwardedHeader> forwardedHeaderNamed(std::string_view text);

struct ForwardedClient {
    enum class Status { peer, client, bad };
    // peer: the connection's peer is the player (not a trusted sender, no
    // forwarding header, or a hop on the way is unknown or obfuscated);
    // client: the player's address is the one in the headers.
    Status status = Status::peer;
    boost::asio::ip::address address;  // the one to use, unless bad
    std::string why;                   // bad: a few words for the log
};

// The player behind a web request from peer: fields are the values of the
// request's fields of that header, each as it came, in order. Each trusted
// proxy adds the address it was reached from on the right, so the player is
// the right-most hop not on the trusted list (everything left of it may be
// the player's own invention); when every hop is trusted, the left-most.
// X-Real-IP names one address, the proxy's own peer. Headers that do not
// parse are bad: refuse the request rather than guess.
ForwardedClient forwardedClient(const boost::asio::ip::address& peer, const TrustedProxies& trusted,
                                ForwardedHeader header,
                                const std::vector<std::string_view>& fields);

}  // namespace serve
