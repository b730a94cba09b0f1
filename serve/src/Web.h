// Serving browsers: the page's files over HTTP, from memory, and one game
// per WebSocket. Beast parses every request and frame.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <string>

namespace serve {

class Server;

class Web {
public:
    // Loads the page; on a problem, says it in problem.
    Web(Server& server, std::string& problem);

    void accept(boost::asio::ip::tcp::acceptor& acceptor);
    void stop() { stopping_ = true; }

    struct File {
        std::string bytes;
        std::string type;
    };
    // The page's file at an exact request path, or nullptr.
    const File* find(const std::string& path) const;
    // Whether a WebSocket may be opened from a page at origin, reached as
    // host: its own page may, and those named by --origin.
    bool allowed(const std::string& origin, const std::string& host) const;

    Server& server() { return server_; }

private:
    Server& server_;
    std::map<std::string, File> files_;
    boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
    bool stopping_ = false;
};

}  // namespace serve
