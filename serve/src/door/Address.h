// A player's address in one canonical form, the key its cap counts on, the
// strict text of addresses and ports that proxies write, and the one way the
// server listens.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

// A v4-mapped IPv6 address (::ffff:a.b.c.d, an IPv4 player on an IPv6
// socket) as the IPv4 address it is; any other as it is.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// IPv4 as dotted quads, a v4-mapped IPv6 address as the IPv4 it maps, and
// other IPv6 addresses in their shortest form.
std::string canonicalAddress(const boost::asio::ip::address& address);

// What the per-address cap counts: the address itself for IPv4, its /64 for
// IPv6, since one host is usually given a whole /64.
std::string capKey(const boost::asio::ip::address& address);

// A player as the server names them: where they come from, the log's
// "ADDRESS port N" and the key their caps count on.
struct Peer {
    boost::asio::ip::address address;
    unsigned short port = 0;
    std::string who;
    std::string key;
};
Peer peerOf(const boost::asio::ip::address& address, unsigned short port);

// Decimal digits and nothing else, at least one.
bool isDigits(std::string_view text);

// A dotted quad, strictly: no leading zeros, no short forms.
std::optional<boost::asio::ip::address_v4> parseV4(std::string_view text);

// IPv6 text without a zone: a scope names a link of this host, never a
// player's address.
std::optional<boost::asio::ip::address_v6> parseV6(std::string_view text);

// A port in decimal, 0 to 65535, at most five digits.
std::optional<std::uint16_t> parsePort(std::string_view text);

// The entries of a list split by commas (--proxy-from, X-Forwarded-For),
// each without the spaces and tabs around it; an empty one as "".
std::vector<std::string_view> commaList(std::string_view text);

// The largest listen queue the system allows (net.core.somaxconn): a burst
// of players beyond the queue would wait in silence for a game that never
// comes.
int largestBacklog();

// Opens, binds and listens: the port taken again at once after a restart,
// and an IPv6 socket taking IPv4 players too, as v4-mapped addresses.
boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                   const boost::asio::ip::tcp::endpoint& where, int backlog);

// Takes a listening TCP socket handed over (by systemd, or by the server
// before this one) into the acceptor; why not, or an empty string. The
// descriptor is the acceptor's even when it fails, and closes with it.
std::string adoptListening(boost::asio::ip::tcp::acceptor& acceptor, int fd);

}  // namespace serve
