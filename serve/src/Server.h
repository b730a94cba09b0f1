// The server: one thread and one event loop relay every player, beside
// helpers that start the games and compute the TLS handshakes. It owns
// what the players pass through (the listeners, the door, the games) and
// what they share (the caps, the log's ledger, the metrics, the TLS pair,
// the recordings), answers the signals, reaps the games, and stops.
//
// A connection's way: a Listener takes it, the Door (door/Door.cpp) leads
// it through its stages to a player, and the Games start its Session
// (session/Session.cpp), which relays it until its last line.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "Helpers.h"
#include "door/Caps.h"
#include "door/Door.h"
#include "door/Page.h"
#include "door/Proof.h"
#include "door/Tls.h"
#include "jail/Jail.h"
#include "ops/Ledger.h"
#include "ops/Metrics.h"
#include "ops/Options.h"
#include "session/ErrorChannel.h"
#include "session/Games.h"
#include "session/Recordings.h"

namespace serve {

class Listener;

class Server {
public:
    // helpers: gone before the loop, which outlives them (main.cpp);
    // settings.threads counts them and this.
    Server(boost::asio::io_context& io, Helpers& helpers, Settings settings, JailPlan plan);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    // Opens the recordings, the metrics and the doors; an error to show,
    // or nothing. A port that cannot be had is portTaken.
    std::string listen(bool& portTaken);
    // Runs until every game has ended: SIGTERM lets them end by themselves
    // first (--drain), SIGINT or a second SIGTERM ends them at once.
    void run();

    const Settings& settings() const { return settings_; }
    // The certificate and key in use, when TLS is on.
    const TlsContexts* tls() const { return tls_.get(); }

private:
    std::string openDoor(const std::string& bind, int port, bool web, bool& portTaken);
    std::string takeInherited(bool& found);
    void startDoor(boost::asio::ip::tcp::acceptor acceptor, bool web);
    void waitSignals();
    void waitChildren();
    void waitReopen();
    void waitUnused();
    void reloadTls();
    void waitTerm();
    void drain();
    void stop();
    void stopIfDone();
    std::string unready() const;

    boost::asio::io_context& io_;
    Settings settings_;
    JailPlan plan_;
    std::shared_ptr<Caps> caps_;
    Metrics metrics_;
    Ledger ledger_;
    Stamps stamps_;
    std::shared_ptr<Recordings> recordings_ = std::make_shared<Recordings>();
    std::shared_ptr<ErrorChannel> errors_;
    std::unique_ptr<TlsContexts> tls_;
    std::unique_ptr<Page> page_;
    // Before the games, whose starts they run; stopped first of all.
    Helpers& helpers_;
    Games games_;
    std::unique_ptr<Door> door_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::unique_ptr<MetricsDoor> metricsDoor_;
    boost::asio::signal_set children_;
    boost::asio::signal_set terms_;
    boost::asio::signal_set interrupts_;
    boost::asio::signal_set reopen_;
    boost::asio::signal_set unused_;
    boost::asio::steady_timer drainDeadline_;
    boost::asio::steady_timer stopDeadline_;
    Clock::time_point drainedFrom_;
    bool draining_ = false;
    bool stopping_ = false;
};

}  // namespace serve
