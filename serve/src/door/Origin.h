// Which pages may open a game here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace serve {

// Whether a page at origin may open a game on a connection that reached
// this server at local, its request's Host field being host: a page the
// host named (--origin), the page at the very address and port the
// browser asked for (the Host, as WebSocket servers take it: behind a port
// mapping or a proxy, the address players use), the page at this server's
// own address and port (http or https), or one on loopback. Another
// site's page cannot send the Host's own origin; a name made to point here
// (rebinding) can, and opens games only as its player's browser could.
bool originAllowed(const std::string& origin, std::string_view host,
                   const boost::asio::ip::tcp::endpoint& local,
                   const std::vector<std::string>& named);

}  // namespace serve
