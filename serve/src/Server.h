// The server: one thread and one event loop for every player. It takes
// connections, holds the caps as counters, starts each game in its jail,
// relays the game's bytes, and ends every session with a line saying why.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "Jail.h"
#include "Metrics.h"
#include "Options.h"
#include "Player.h"
#include "Proof.h"
#include "Recording.h"

namespace serve {

using Clock = std::chrono::steady_clock;

class Gate;
class Session;
class Web;

class Server {
public:
    Server(boost::asio::io_context& io, Settings settings, JailPlan plan);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; returns an error to show, or an empty string.
    std::string listen();
    // Runs until SIGTERM or SIGINT has ended every game.
    void run();

    // Whether a player from this address may start a game now; if not, the
    // line that tells them why and the log's word for it.
    struct Refusal {
        std::string line;
        std::string reason;
    };
    std::optional<Refusal> refusal(const std::string& key) const;
    // Takes a player the caps let in: to the door's proof of work when
    // there is one, else straight to a game.
    void admit(std::unique_ptr<Player> player, const std::string& who, const std::string& key);
    // Starts a game for a player the caps let in.
    void play(std::unique_ptr<Player> player, const std::string& who, const std::string& key);
    // The proof of work is over, whichever way it went.
    void passed(Gate* gate);
    Stamps& stamps() { return stamps_; }
    Recordings& recordings() { return recordings_; }
    Metrics& metrics() { return metrics_; }
    // A player turned away: logged, and counted by why.
    void refused(const std::string& who, const std::string& why);

    // Connections that are not games yet (the web's requests and
    // handshakes), counted against the same address caps.
    bool admitConnection(const std::string& key);
    void releaseConnection(const std::string& key);

    // The session's timer entry: the earliest moment it must be looked at.
    void wakeAt(Session* session, Clock::time_point when);
    void forget(Session* session);
    // The session has let its player go.
    void closed(Session* session);

    const Settings& settings() const { return settings_; }
    const JailPlan& plan() const { return plan_; }
    boost::asio::io_context& io() { return io_; }
    bool stopping() const { return stopping_; }

private:
    std::string openPage();
    std::string open(boost::asio::ip::tcp::acceptor& acceptor, int port);
    void accept();
    void acceptPlayers(boost::asio::ip::tcp::acceptor& on);
    void onChildren();
    void onTimer();
    void arm();
    void stop();

    boost::asio::io_context& io_;
    Settings settings_;
    JailPlan plan_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::acceptor terminals_;  // --tcp-port beside --web
    boost::asio::signal_set children_;
    boost::asio::signal_set stops_;
    boost::asio::steady_timer timer_;
    boost::asio::steady_timer stopDeadline_;
    Clock::time_point armedFor_ = Clock::time_point::max();
    std::set<std::pair<Clock::time_point, Session*>> wakes_;
    std::unordered_map<Session*, Clock::time_point> wakeOf_;
    std::unordered_map<Session*, std::shared_ptr<Session>> sessions_;
    std::unordered_map<pid_t, Session*> games_;
    std::unordered_map<std::string, int> perAddress_;   // games
    std::unordered_map<std::string, int> connections_;  // web requests not yet games
    int connectionCount_ = 0;
    bool stopping_ = false;
    std::unique_ptr<Web> web_;
    std::unordered_map<Gate*, std::shared_ptr<Gate>> gates_;
    Stamps stamps_;
    Recordings recordings_;
    Metrics metrics_;
    MetricsDoor metricsDoor_;

    friend class Session;
};

}  // namespace serve
