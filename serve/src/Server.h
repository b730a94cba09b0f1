// The server: one thread and one event loop for every player. Its doors
// take connections; a connection becomes a player at the door (a web
// request, a PROXY header, a proof of work), is held to the caps, and then
// gets a game in its jail; every session ends with a line saying why.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "door/Address.h"
#include "door/Caps.h"
#include "door/Link.h"
#include "door/Proof.h"
#include "door/Tls.h"
#include "jail/Jail.h"
#include "ops/Metrics.h"
#include "ops/Options.h"
#include "session/Ending.h"
#include "session/ErrorChannel.h"
#include "session/Player.h"
#include "session/Recordings.h"

namespace serve {

using Clock = std::chrono::steady_clock;

class Gate;
class Listener;
class Session;
class Web;

class Server {
public:
    Server(boost::asio::io_context& io, Settings settings, JailPlan plan);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    Server(Server&&) = delete;
    Server& operator=(Server&&) = delete;

    // Opens the recordings, the metrics and the doors; an error to show,
    // or nothing. A port that cannot be had is portTaken.
    std::string listen(bool& portTaken);
    // Runs until SIGTERM or SIGINT has ended every game.
    void run();

    // A player past the door's first stage, with its place there if it
    // holds one: to the proof of work when there is one, else to a game.
    void admit(std::shared_ptr<Player> player, const Peer& peer, Ticket place);
    // A game for a player, if the caps let them in; else they are told.
    void play(const std::shared_ptr<Player>& player, const Peer& peer);
    // A player turned away: logged, and counted by why; words say more
    // than the table's, where there is more to say.
    void refused(const Peer& peer, Refusal why, const std::string& words = "");
    // A place at the door for a player a trusted proxy has named.
    Ticket takeDoor(const std::string& key, Refusal& why);
    // A connection whose TLS handshake is done: to the web, or to a game.
    void secured(Link link, const Peer& peer, Ticket place, bool web);

    void forgetGate(Gate* gate);
    // Whether the jail held the last game that ended: the readiness probe's.
    void jailWorked(bool worked) { jailWorked_ = worked; }
    // The log's counts of lines not written, in a moment.
    void summariseLater();
    // The session's timer entry: the earliest moment it must be looked at.
    void wakeAt(Session* session, Clock::time_point when);
    void forget(Session* session);
    // The session has let its player go.
    void closed(Session* session);

    const Settings& settings() const { return settings_; }
    const JailPlan& plan() const { return plan_; }
    boost::asio::io_context& io() { return io_; }
    bool stopping() const { return stopping_; }
    Stamps& stamps() { return stamps_; }
    const std::shared_ptr<Recordings>& recordings() { return recordings_; }
    Metrics& metrics() { return metrics_; }
    // The one channel every game's standard error comes on.
    const std::shared_ptr<ErrorChannel>& errors() const { return errors_; }
    // What a game shows as it is won: the game's own words, then the whole
    // flag.
    const std::string& winText() const { return winText_; }
    // The certificate and key in use, when TLS is on.
    const TlsContexts* tls() const { return tls_.get(); }

private:
    std::string openDoor(const std::string& bind, int port, bool web, bool& portTaken);
    std::string takeInherited(bool& found);
    void startDoor(boost::asio::ip::tcp::acceptor acceptor, bool web);
    void arrive(boost::asio::ip::tcp::socket socket, const Peer& peer, bool web);
    void arriveAtTerminal(boost::asio::ip::tcp::socket socket, const Peer& peer);
    void pastProxy(boost::asio::ip::tcp::socket socket, const Peer& peer, bool web);
    void reloadTls();
    void turnAway(boost::asio::ip::tcp::socket& socket, const Peer& peer, Refusal why);
    void waitSignals();
    void waitReopen();
    void waitUnused();
    void onChildren();
    void onTimer();
    void arm();
    void stop();
    void stopIfDone();
    std::string unready() const;

    boost::asio::io_context& io_;
    Settings settings_;
    JailPlan plan_;
    std::shared_ptr<Caps> caps_;
    std::vector<std::shared_ptr<Listener>> doors_;
    boost::asio::signal_set children_;
    boost::asio::signal_set stops_;
    boost::asio::signal_set reopen_;
    boost::asio::signal_set unused_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer stopDeadline_;
    boost::asio::steady_timer flush_;
    bool flushArmed_ = false;
    Clock::time_point armedFor_ = Clock::time_point::max();
    std::set<std::pair<Clock::time_point, Session*>> wakes_;
    std::unordered_map<Session*, Clock::time_point> wakeOf_;
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions_;
    std::unordered_map<pid_t, Session*> games_;
    std::unordered_map<Gate*, std::shared_ptr<Gate>> gates_;
    bool stopping_ = false;
    bool jailWorked_ = true;  // the check at start said so
    std::unique_ptr<Web> web_;
    Stamps stamps_;
    std::shared_ptr<Recordings> recordings_ = std::make_shared<Recordings>();
    Metrics metrics_;
    std::string winText_;
    std::unique_ptr<MetricsDoor> metricsDoor_;
    std::unique_ptr<TlsContexts> tls_;
    std::shared_ptr<ErrorChannel> errors_;
};

}  // namespace serve
