// Players' real addresses behind a proxy. Only a sender on the host's list
// (--proxy-from) is believed: from it, a TCP connection starts with a PROXY
// protocol header (v1 text or v2 binary) naming the player, and a web request
// carries Forwarded or X-Forwarded-For. From anyone else the connection's own
// peer is the player, and what it says of itself is the game's input or
// ignored.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// The longest PROXY header taken: v2's 16 bytes and at most this many more
// (v1 is 107 at most). A buffer of kProxyHeaderMax holds any header.
constexpr std::size_t kProxyV2BodyMax = 1024;
constexpr std::size_t kProxyHeaderMax = 16 + kProxyV2BodyMax;

struct ProxyHeader {
    enum class Status { more, done, bad };
    Status status = Status::more;
    // more: read at most this many bytes next (at least 1), then ask again
    // with everything read so far; it never reaches past the header's end,
    // so the game's bytes that follow stay unread.
    std::size_t atMost = 0;
    // done: the header's length; the game's bytes begin there.
    std::size_t length = 0;
    // done: the player's address and port, or none (LOCAL, UNKNOWN, a
    // family without an IP address): the connection's own peer is the player.
    std::optional<boost::asio::ip::address> address;
    std::uint16_t port = 0;
    // bad: a few words for the log, never the sender's bytes.
    std::string why;
};

// Reads the PROXY header at the start of bytes, the connection's bytes read
// so far. Nothing past the header's end is looked at: bytes may run on into
// the game's.
ProxyHeader readProxyHeader(std::string_view bytes);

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
