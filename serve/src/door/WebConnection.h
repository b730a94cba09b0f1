// One browser's connection until it becomes a game: requests for the
// page's files, kept alive between them, then perhaps the handshake of a
// WebSocket, which is a player. Beast parses every request and frame. It
// holds its place at the door for as long as it lives; behind a proxy the
// host trusts, the place is the player's its headers name.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "door/Link.h"
#include "door/Page.h"
#include "door/Stage.h"
#include "session/Player.h"

namespace serve {

// How long a kept-alive connection may wait for its next request: long
// enough for a page's fetches, too short to hoard.
constexpr std::chrono::seconds kKeepAlive{5};

class WebConnection final : public Stage {
public:
    // The player on their WebSocket, with the place at the door they hold.
    using Next = std::function<void(std::shared_ptr<Player>, const Peer&, Ticket)>;
    // Whether the door still takes players: a closed one lets kept-alive
    // connections go.
    using Open = std::function<bool()>;

    WebConnection(Link link, Peer peer, Ticket place, Ledger& ledger, const Page& page,
                  std::shared_ptr<Caps> caps, Open open, Next next);

    void start();

private:
    using Request = boost::beast::http::request<boost::beast::http::empty_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void readRequest(std::chrono::seconds within);
    void onRequest(boost::system::error_code error);
    bool namePlayer(const Request& request);
    void refuse(boost::beast::http::status status, const std::string& text, const std::string& why);
    void reply(boost::beast::http::status status, const std::string& text, bool keepAlive);
    void send(const std::shared_ptr<Response>& response);
    void upgrade();
    void onLate() override;
    void close() override;

    Link stream_;  // plain, or TLS's once its handshake is done
    const Page& page_;
    std::shared_ptr<Caps> caps_;
    Open open_;
    Next next_;
    int served_ = 0;
    Peer proxy_;            // the connection's own peer; peer_ is the player
    bool counted_ = false;  // place_ is the named player's own
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> parser_;
};

}  // namespace serve
