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

#include <sys/types.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <unordered_map>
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
#include "ops/Systemd.h"
#include "session/ErrorChannel.h"
#include "session/Games.h"
#include "session/Recordings.h"

namespace serve {

class Listener;

class Server {
public:
    // inherited: the sockets systemd, or the server before this one,
    // handed over; the server listens itself on the ports they leave.
    // helpers: gone before the loop, which outlives them (main.cpp);
    // settings.threads counts them and this.
    Server(boost::asio::io_context& io, Helpers& helpers, Settings settings, JailPlan plan,
           Inherited inherited);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    // Opens the recordings, the metrics and the doors; an error to show,
    // or nothing. A port that cannot be had is portTaken.
    std::string listen(bool& portTaken);
    // Runs until every game has ended: SIGTERM lets them end by themselves
    // first (--drain), SIGINT or a second SIGTERM ends them at once. SIGUSR2
    // starts this server's program again, hands it the listening sockets,
    // and drains once it serves. Says READY=1 first, to systemd or to the
    // server that started this one.
    void run();

    const Settings& settings() const { return settings_; }
    // The log's line on what new games get: the flag and the program, by
    // their digests.
    std::string generationLine() const;
    // The certificate and key in use, when TLS is on.
    const TlsContexts* tls() const { return tls_.get(); }

private:
    std::string placeInherited();
    std::string openDoor(const std::string& bind, int port, bool web, bool& portTaken);
    std::string takeDoor(int fd, bool web, boost::asio::ip::tcp::endpoint& where);
    void startDoor(boost::asio::ip::tcp::acceptor acceptor, bool web);
    int handed(std::string_view name);
    void waitSignals();
    void waitChildren();
    void waitReopen();
    void waitUnused();
    void waitUpgrade();
    void upgrade();
    void hearSuccessor();
    void takeRecordingsBack();
    void successorEnded(pid_t pid, int status);
    void abandonUpgrade(const std::string& why);
    void handOver();
    void reload();
    std::string reloadTls(bool& held);
    void waitTerm();
    void drain(const std::string& cause);
    void stop();
    void stopIfDone();
    std::string unready() const;

    boost::asio::io_context& io_;
    Settings settings_;
    std::shared_ptr<Caps> caps_;
    Rates rates_;
    Shut shut_;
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
    struct NamedListener {
        std::string name;  // as LISTEN_FDNAMES gives it
        std::shared_ptr<Listener> listener;
    };
    std::vector<NamedListener> listeners_;
    Inherited inherited_;
    // Which inherited socket is which door, by name: -1 for none.
    std::unordered_map<std::string, int> placed_;
    std::unique_ptr<MetricsDoor> metricsDoor_;
    boost::asio::signal_set children_;
    boost::asio::signal_set terms_;
    boost::asio::signal_set interrupts_;
    boost::asio::signal_set reopen_;
    // The reload a SIGHUP asked for, a moment on: the rest of a burst of
    // them is answered by it.
    boost::asio::steady_timer reloadDue_;
    bool reloadAsked_ = false;
    boost::asio::signal_set unused_;
    boost::asio::signal_set upgrades_;
    // The server SIGUSR2 started, until it serves or fails.
    pid_t successor_ = -1;
    std::unique_ptr<boost::asio::posix::stream_descriptor> successorSays_;
    std::string said_;
    std::array<char, 512> hearing_{};
    boost::asio::steady_timer successorDeadline_;
    bool successorFailed_ = false;     // said why, or was stopped: its end to come
    bool successorAbandoned_ = false;  // stopped here, its failure logged
    pid_t handedTo_ = -1;              // the successor that took over
    boost::asio::steady_timer drainDeadline_;
    boost::asio::steady_timer stopDeadline_;
    Clock::time_point drainedFrom_;
    std::string drainCause_;
    bool draining_ = false;
    bool stopping_ = false;
};

}  // namespace serve
