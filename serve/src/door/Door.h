// The way in: every connection the listeners take passes through here,
// stage by stage, until it is a player with a game or has been turned
// away. Read Door.cpp from the top to follow one connection.
//
//   arrive          the address held to its rate of connections;
//                   a browser to the web's requests; a trusted proxy's
//                   connection to its PROXY header (Preamble); else on
//   named           the player known: a TLS handshake (Handshake) where
//                   TLS is on, within the address's rate of them, else on
//   secured         a browser to its requests (WebConnection), which may
//                   open a WebSocket; a terminal player on
//   admit           the proof of work (Gate), when there is one, else on
//   play            the caps once more and the rate of games, then a game
//
// Each stage holds the connection's place at the door and a deadline of
// its own; the door knows nothing of the games past handing a player on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <unordered_map>

#include "Helpers.h"
#include "door/Address.h"
#include "door/Caps.h"
#include "door/Link.h"
#include "door/Listener.h"
#include "door/Page.h"
#include "door/Proof.h"
#include "door/Rates.h"
#include "door/Shut.h"
#include "door/Tls.h"
#include "ops/Ledger.h"
#include "session/Player.h"

namespace serve {

class Gate;

class Door {
public:
    // A player let in, with their place in the caps: a game for them.
    using Play = std::function<void(const std::shared_ptr<Player>&, const Peer&, Ticket game)>;

    struct Shared {
        boost::asio::io_context& io;
        const Settings& settings;
        std::shared_ptr<Caps> caps;
        Rates& rates;
        Shut* shut;  // nullptr: floods are refused, never shut out
        Ledger& ledger;
        Stamps& stamps;
        const TlsContexts* tls;  // nullptr without TLS
        const Page* page;        // nullptr without --web
        // Where the TLS handshakes compute, off the relay's thread; nullptr
        // for this thread.
        Helpers* helpers = nullptr;
    };

    Door(Shared shared, Play play);
    ~Door();
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;
    Door(Door&&) = delete;
    Door& operator=(Door&&) = delete;

    // A connection a listener took, its peer named; web: the web's port.
    void arrive(boost::asio::ip::tcp::socket socket, const Peer& peer, bool web);
    // What a listener hands its connections to: arrive, for its kind of port.
    Listener::Arrival entrance(bool web);

    // The server is draining: each newcomer is told to come back as they
    // would start a game, and those already at the proof of work go on to
    // theirs.
    void drain() { draining_ = true; }
    // The server is stopping: nobody more is let in, and those at the
    // proof of work are told.
    void close();
    bool closed() const { return closed_; }
    // Whether no player waits at the proof of work.
    bool idle() const { return gates_.empty(); }
    // Whenever the last player at the proof of work has gone.
    void whenIdle(std::function<void()> idle) { idle_ = std::move(idle); }

private:
    void named(boost::asio::ip::tcp::socket socket, const Peer& peer, bool web);
    void secured(Link link, const Peer& peer, Ticket place, bool web);
    void toWeb(Link link, const Peer& peer, Ticket place);
    void admit(const std::shared_ptr<Player>& player, const Peer& peer, Ticket place);
    void play(const std::shared_ptr<Player>& player, const Peer& peer);
    void turnAway(boost::asio::ip::tcp::socket& socket, const Peer& peer, Refusal why);
    // Whether the address has a token of this kind; if not, its connection
    // is counted, logged and reset.
    bool withinRate(Rates::Kind kind, boost::asio::ip::tcp::socket& socket, const Peer& peer);
    void turnAway(const std::shared_ptr<Player>& player, const Peer& peer, Refusal why);

    Shared shared_;
    Play play_;
    bool draining_ = false;
    bool closed_ = false;
    std::unordered_map<Gate*, std::shared_ptr<Gate>> gates_;
    std::function<void()> idle_ = [] {};
};

}  // namespace serve
