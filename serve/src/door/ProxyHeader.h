// The PROXY protocol header (v1 text or v2 binary) that a trusted load
// balancer sends before the game's bytes, naming the player it passes on.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace serve {

// The twelve bytes every v2 header begins with, a NUL among them.
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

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

// Whether bytes, the first a connection sent, begin with a whole PROXY
// header's start ("PROXY " or v2's signature): what a proxy the host does
// not trust would send. A part of one is not enough (a player's first
// keystroke may be a bare CR LF).
bool looksLikeProxyHeader(std::string_view bytes);

}  // namespace serve
