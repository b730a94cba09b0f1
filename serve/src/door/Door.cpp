#include "door/Door.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>
#include <vector>

#include "door/Gate.h"
#include "door/Handshake.h"
#include "door/Preamble.h"
#include "door/WebConnection.h"
#include "ops/Log.h"

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string rateWords(const Rate& rate, const char* what) {
    return std::string(what) + " past " + std::to_string(static_cast<long>(rate.perSecond)) +
           " a second (" + std::to_string(static_cast<long>(rate.burst)) + " at once)";
}

}  // namespace

Door::Door(Shared shared, Play play) : shared_(std::move(shared)), play_(std::move(play)) {}

Door::~Door() = default;

Listener::Arrival Door::entrance(bool web) {
    return
        [this, web](tcp::socket socket, const Peer& peer) { arrive(std::move(socket), peer, web); };
}

// One connection, its peer named by its address: a browser to the web's
// requests, a trusted proxy's to its PROXY header, anyone else on. Nothing
// here starts a game: that waits its turn, so that a burst is taken in
// whole first.
void Door::arrive(tcp::socket socket, const Peer& peer, bool web) {
    if (closed_) {
        turnAway(socket, peer, Refusal::stopping);
        return;
    }
    const Settings& settings = shared_.settings;
    // A trusted proxy's players are held to their rates once it names them.
    const bool proxied = settings.proxyFrom.contains(peer.address);
    if (!proxied && !withinRate(Rates::Kind::connection, socket, peer)) {
        return;
    }
    const bool tls = shared_.tls != nullptr && (web || settings.tlsTcp);
    if (web && !tls) {
        // A trusted proxy's players are told apart once its headers are read.
        Refusal why = Refusal::busy;
        Ticket place = shared_.caps->takeDoor(peer.key, !proxied, &why);
        if (!place) {
            static constexpr std::string_view kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n";
            shared_.ledger.refused(peer, why);
            boost::system::error_code ignored;
            socket.send(asio::buffer(kBusy.data(), kBusy.size()), 0, ignored);
            socket.close(ignored);
            return;
        }
        toWeb(Link(std::move(socket)), peer, std::move(place));
        return;
    }
    if (proxied) {
        // The proxy's players are told apart once its header names them;
        // over TLS the header comes first, as a proxy that passes TLS on
        // sends it.
        Refusal why = Refusal::busy;
        Ticket place = shared_.caps->takeDoor(peer.key, false, &why);
        if (!place) {
            turnAway(socket, peer, why);
            return;
        }
        std::make_shared<Preamble>(std::move(socket), peer, std::move(place), shared_.ledger,
                                   [this, web](tcp::socket player, const Peer& named) {
                                       if (withinRate(Rates::Kind::connection, player, named)) {
                                           this->named(std::move(player), named, web);
                                       }
                                   })
            ->start();
        return;
    }
    named(std::move(socket), peer, web);
}

// The player named, by their connection or their proxy: a TLS handshake
// first, where TLS is on.
void Door::named(tcp::socket socket, const Peer& peer, bool web) {
    if (shared_.tls == nullptr || (!web && !shared_.settings.tlsTcp)) {
        if (const auto refusal = shared_.caps->gameRefusal(peer.key)) {
            turnAway(socket, peer, *refusal);
            return;
        }
        secured(Link(std::move(socket)), peer, {}, false);
        return;
    }
    if (!withinRate(Rates::Kind::handshake, socket, peer)) {
        return;
    }
    Refusal why = Refusal::busy;
    Ticket place = shared_.caps->takeDoor(peer.key, true, &why);
    if (!place) {
        // Plain words would be noise to a TLS client: it is only let go.
        shared_.ledger.refused(peer, why);
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto crypto = shared_.helpers != nullptr ? shared_.helpers->strand(socket.get_executor())
                                             : socket.get_executor();
    std::make_shared<Handshake>(
        std::move(socket), peer, std::move(place), shared_.ledger, shared_.tls->current(), web,
        [this, web](Link link, const Peer& player, Ticket held) {
            secured(std::move(link), player, std::move(held), web);
        },
        std::move(crypto))
        ->start();
}

// The connection as the player's stream, TLS's once its handshake is done:
// a browser's requests, or a terminal player held to the caps at once.
void Door::secured(Link link, const Peer& peer, Ticket place, bool web) {
    if (web) {
        toWeb(std::move(link), peer, std::move(place));
        return;
    }
    boost::system::error_code ignored;
    link.socket().set_option(tcp::no_delay(true), ignored);
    auto player = std::make_shared<TcpPlayer>(std::move(link));
    if (const auto refusal = shared_.caps->gameRefusal(peer.key)) {
        turnAway(player, peer, *refusal);
        return;
    }
    asio::post(shared_.io, [this, player, peer, place = std::move(place)]() mutable {
        admit(player, peer, std::move(place));
    });
}

// A browser: the page's files, and a player once it opens a WebSocket.
void Door::toWeb(Link link, const Peer& peer, Ticket place) {
    std::make_shared<WebConnection>(
        std::move(link), peer, std::move(place), shared_.ledger, *shared_.page, shared_.caps,
        [this] { return !closed_; },
        [this](const std::shared_ptr<Player>& player, const Peer& named, Ticket held) {
            admit(player, named, std::move(held));
        })
        ->start();
}

// A player past the door's first stages, with their place there if they
// hold one: to the proof of work when there is one, else to a game. While
// the server drains, a player who would start a game now is told to come
// back, in the words of their own connection (a line in TLS, a message in
// a WebSocket), as soon as they can be told.
void Door::admit(const std::shared_ptr<Player>& player, const Peer& peer, Ticket place) {
    if (closed_ || draining_) {
        if (auto* web = dynamic_cast<WebPlayer*>(player.get()); web != nullptr && draining_) {
            web->closeWith(boost::beast::websocket::close_code::try_again_later);
        }
        turnAway(player, peer, closed_ ? Refusal::stopping : Refusal::draining);
        return;
    }
    if (shared_.settings.pow == 0) {
        place.release();
        play(player, peer);
        return;
    }
    Refusal why = Refusal::busy;
    if (!place) {
        place = shared_.caps->takeDoor(peer.key, true, &why);
    }
    if (!place) {
        turnAway(player, peer, why);
        return;
    }
    auto gate = std::make_shared<Gate>(
        player, peer, std::move(place), shared_.ledger, shared_.stamps,
        [this](const std::shared_ptr<Player>& proved, const Peer& who) { play(proved, who); },
        [this](Gate* done) {
            if (gates_.erase(done) > 0 && gates_.empty()) {
                idle_();
            }
        });
    gates_.emplace(gate.get(), gate);
    gate->start();
}

// The caps again, since the server may have filled while the player
// worked; then the game.
void Door::play(const std::shared_ptr<Player>& player, const Peer& peer) {
    if (closed_) {
        turnAway(player, peer, Refusal::stopping);
        return;
    }
    if (const auto refusal = shared_.caps->gameRefusal(peer.key)) {
        if (auto* web = dynamic_cast<WebPlayer*>(player.get()); web != nullptr) {
            web->closeWith(boost::beast::websocket::close_code::try_again_later);
        }
        turnAway(player, peer, *refusal);
        return;
    }
    if (!shared_.rates.take(Rates::Kind::game, peer.key)) {
        if (auto* web = dynamic_cast<WebPlayer*>(player.get()); web != nullptr) {
            web->closeWith(boost::beast::websocket::close_code::try_again_later);
        }
        shared_.ledger.refused(peer, Refusal::rate,
                               rateWords(shared_.rates.rate(Rates::Kind::game), "new games"));
        player->finish(playerLine(Refusal::rate, shared_.settings), [] {});
        return;
    }
    play_(player, peer, shared_.caps->takeGame(peer.key));
}

void Door::close() {
    closed_ = true;
    std::vector<std::shared_ptr<Gate>> waiting;
    waiting.reserve(gates_.size());
    for (const auto& [raw, gate] : gates_) {
        waiting.push_back(gate);
    }
    for (const auto& gate : waiting) {
        gate->stop();
    }
}

// One line and a close, at once: a refused player holds nothing. Logged
// first, so that the log has it by the time they read it.
void Door::turnAway(tcp::socket& socket, const Peer& peer, Refusal why) {
    shared_.ledger.refused(peer, why);
    const std::string line = playerLine(why, shared_.settings) + "\n";
    boost::system::error_code ignored;
    socket.send(asio::buffer(line), 0, ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

// Past its rate, a connection costs the server no more than it has: no
// words (a flood reads none, and a TLS client could not), and a reset
// (SO_LINGER 0) that frees the socket at once, with nothing left to send
// and no TIME_WAIT kept. A player who comes too often to start a game is
// told so in words at play; here only floods are refused.
bool Door::withinRate(Rates::Kind kind, tcp::socket& socket, const Peer& peer) {
    const Rates::Verdict verdict = shared_.rates.check(kind, peer.key);
    if (verdict == Rates::Verdict::taken) {
        return true;
    }
    // At twice its rate and more, and not through a proxy the host trusts
    // (whose address is everyone's), it is shut out at the kernel a moment.
    if (verdict == Rates::Verdict::flooding && shared_.shut != nullptr &&
        !shared_.settings.proxyFrom.contains(peer.address) &&
        shared_.shut->out(peer.address, peer.key)) {
        logFrom(peer.key, "shut out " + canonicalAddress(peer.address) + " for " +
                              std::to_string(Shut::kFor.count()) +
                              " s, in the kernel: refused its burst again within a second");
    }
    shared_.ledger.refused(
        peer, Refusal::rate,
        rateWords(shared_.rates.rate(kind),
                  kind == Rates::Kind::connection ? "new connections" : "TLS handshakes"));
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    return false;
}

void Door::turnAway(const std::shared_ptr<Player>& player, const Peer& peer, Refusal why) {
    shared_.ledger.refused(peer, why);
    player->finish(playerLine(why, shared_.settings), [] {});
}

}  // namespace serve
