// Which pages may open a game here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

namespace serve {

// Whether a page at origin may open a game on a connection that reached
// this server at local: a page the host named (--origin), the page at
// this very address and port (http or https), or one on loopback. The
// request's Host is never trusted for it: a name can be made to point
// anywhere.
bool originAllowed(const std::string& origin, const boost::asio::ip::tcp::endpoint& local,
                   const std::vector<std::string>& named);

}  // namespace serve
