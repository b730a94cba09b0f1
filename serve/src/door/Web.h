// Serving browsers: the page's files over HTTP, from memory, and one game
// per WebSocket. Beast parses every request and frame.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "door/Address.h"
#include "door/Caps.h"
#include "door/Link.h"

namespace serve {

class Server;

// How long a kept-alive connection may wait for its next request: long
// enough for a page's fetches, too short to hoard.
constexpr std::chrono::seconds kKeepAlive{5};

// Whether a page at origin may open a game on a connection that reached
// this server at local: a page the host named (--origin), the page at
// this very address and port (http or https), or one on loopback. The
// request's Host is never trusted for it: a name can be made to point
// anywhere.
bool originAllowed(const std::string& origin, const boost::asio::ip::tcp::endpoint& local,
                   const std::vector<std::string>& named);

class Web {
public:
    // Loads the page; on a problem, says it in problem.
    Web(Server& server, std::string& problem);

    // A browser's connection, plain or TLS, with its place at the door.
    void serve(Link link, const Peer& peer, Ticket place);

    struct File {
        std::string bytes;
        std::string type;
    };
    // The page's file at an exact request path, or nullptr.
    const File* find(const std::string& path) const;

    Server& server() { return server_; }

private:
    Server& server_;
    std::map<std::string, File> files_;
};

}  // namespace serve
