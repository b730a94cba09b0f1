#include "Server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "door/Gate.h"
#include "door/Handshake.h"
#include "door/Listener.h"
#include "door/Preamble.h"
#include "door/Web.h"
#include "ops/Log.h"
#include "ops/Startup.h"
#include "session/Session.h"

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The socket systemd listens on for us, when it started us for one.
int inheritedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr || std::to_string(getpid()) != pid) {
        return -1;
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    return std::string(count) == "1" ? 3 : -1;
}

}  // namespace

Server::Server(asio::io_context& io, Settings settings, JailPlan plan)
    : io_(io),
      settings_(std::move(settings)),
      plan_(std::move(plan)),
      caps_(std::make_shared<Caps>(
          doorLimits(settings_.maxSessions, settings_.perAddress, descriptorLimit()))),
      children_(io, SIGCHLD),
      stops_(io, SIGTERM, SIGINT),
      reopen_(io, SIGHUP),
      unused_(io, SIGUSR1, SIGUSR2),
      timer_(io),
      stopDeadline_(io),
      flush_(io),
      metrics_(std::filesystem::path(plan_.program).filename().string()),
      errors_(std::make_shared<ErrorChannel>(io)) {
    // The flag file's one word, as the game reads it.
    if (const std::string_view word = flagWord(plan_.flag); !word.empty()) {
        winText_ = "Here's the flag the previous Arch-Mage took from you: \n" + std::string(word);
    }
}

Server::~Server() {
    // Games still running when the loop ends go now, not at their leisure.
    for (const auto& [pid, session] : games_) {
        kill(pid, SIGKILL);
    }
}

std::string Server::listen(bool& portTaken) {
    portTaken = false;
    limitLog(settings_.perAddress, settings_.maxSessions);
    if (!errors_->open()) {
        return std::string("cannot make the games' standard error: ") + std::strerror(errno);
    }
    if (!settings_.tlsCert.empty()) {
        tls_ = std::make_unique<TlsContexts>(settings_.tlsCert, settings_.tlsKey);
        if (std::string problem = tls_->load(); !problem.empty()) {
            return problem;
        }
    }
    if (settings_.backlog == 0) {
        settings_.backlog = largestBacklog();
    }
    if (!settings_.record.empty()) {
        if (std::string problem = recordings_->open(
                settings_.record, static_cast<std::uint64_t>(settings_.recordTotal) * 1024 * 1024);
            !problem.empty()) {
            return problem;
        }
    }
    if (!settings_.metrics.empty()) {
        metricsDoor_ = std::make_unique<MetricsDoor>(
            io_, metrics_, [this] { return sessions_.size(); }, [this] { return unready(); });
        if (std::string problem = metricsDoor_->open(settings_.metrics, portTaken);
            !problem.empty()) {
            return problem;
        }
    }
    if (settings_.web) {
        std::string problem;
        web_ = std::make_unique<Web>(*this, problem);
        if (!problem.empty()) {
            return problem;
        }
    }
    bool inherited = false;
    if (std::string problem = takeInherited(inherited); !problem.empty()) {
        return problem;
    }
    if (!inherited) {
        if (std::string problem =
                openDoor(settings_.bind, settings_.port, settings_.web, portTaken);
            !problem.empty()) {
            return problem;
        }
    }
    if (settings_.web && settings_.tcpPort != 0) {
        return openDoor(settings_.bind, settings_.tcpPort, false, portTaken);
    }
    return {};
}

std::string Server::takeInherited(bool& found) {
    const int fd = inheritedSocket();
    found = fd >= 0;
    if (!found) {
        return {};
    }
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
        return "the socket systemd passed is not a TCP socket";
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    tcp::acceptor acceptor(io_);
    boost::system::error_code error;
    acceptor.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, error);
    if (error) {
        return "cannot take the socket systemd passed: " + error.message();
    }
    const tcp::endpoint where = acceptor.local_endpoint(error);
    settings_.bind = where.address().to_string();
    settings_.port = where.port();
    startDoor(std::move(acceptor), settings_.web);
    return {};
}

std::string Server::openDoor(const std::string& bind, int port, bool web, bool& portTaken) {
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(bind, error);
    if (error) {
        return "not an address to listen on: " + bind + " (--bind)";
    }
    tcp::acceptor acceptor(io_);
    error = listenOn(acceptor, tcp::endpoint(address, static_cast<unsigned short>(port)),
                     settings_.backlog);
    if (error) {
        portTaken = true;
        return "cannot listen on " + bind + " port " + std::to_string(port) + ": " +
               error.message();
    }
    startDoor(std::move(acceptor), web);
    return {};
}

void Server::startDoor(tcp::acceptor acceptor, bool web) {
    auto door = std::make_shared<Listener>(std::move(acceptor),
                                           [this, web](tcp::socket socket, const Peer& peer) {
                                               arrive(std::move(socket), peer, web);
                                           });
    doors_.push_back(door);
}

void Server::run() {
    for (const auto& door : doors_) {
        door->start();
    }
    waitSignals();
    children_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            onChildren();
        }
    });
    io_.run();
}

void Server::waitSignals() {
    stops_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            stop();
        }
    });
    waitReopen();
    waitUnused();
}

// SIGHUP, each time: the log opened again after logrotate has moved it
// away, as daemons do; a log that cannot be had again says so in the old one.
void Server::waitReopen() {
    reopen_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            static_cast<void>(reopenLog());
            reloadTls();
            waitReopen();
        }
    });
}

// The certificate renewed on disk: new connections get it, those open keep
// theirs, and a pair that cannot be had leaves the old one in use.
void Server::reloadTls() {
    if (!tls_) {
        return;
    }
    if (const std::string problem = tls_->load(); !problem.empty()) {
        logLine("TLS not reloaded, the certificate in use stays: " + problem);
        return;
    }
    logLine("TLS reloaded: " + tls_->described());
    if (const std::string warning = expiryWarning(*tls_); !warning.empty()) {
        logLine(warning);
    }
}

void Server::waitUnused() {
    unused_.async_wait([this](boost::system::error_code error, int number) {
        if (!error) {
            logLine(std::string("SIG") + sigabbrev_np(number) + " means nothing here; serving on");
            waitUnused();
        }
    });
}

// One connection, its peer named: a browser to the web's door, a terminal
// player held to the caps at once. Nothing here starts a game: that waits
// its turn, so that a burst is taken in whole first.
void Server::arrive(tcp::socket socket, const Peer& peer, bool web) {
    if (stopping_) {
        turnAway(socket, peer, Refusal::stopping);
        return;
    }
    const bool tls = tls_ && (web || settings_.tlsTcp);
    if (web && !tls) {
        // A trusted proxy's players are told apart once its headers are read.
        Refusal why = Refusal::busy;
        Ticket place = caps_->takeDoor(peer.key, !settings_.proxyFrom.contains(peer.address), &why);
        if (!place) {
            static constexpr std::string_view kBusy =
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: "
                "close\r\n\r\n";
            refused(peer, why);
            boost::system::error_code ignored;
            socket.send(asio::buffer(kBusy.data(), kBusy.size()), 0, ignored);
            socket.close(ignored);
            return;
        }
        web_->serve(Link(std::move(socket)), peer, std::move(place));
        return;
    }
    if (settings_.proxyFrom.contains(peer.address)) {
        // The proxy's players are told apart once its header names them;
        // over TLS the header comes first, as a proxy that passes TLS on
        // sends it.
        Refusal why = Refusal::busy;
        Ticket place = caps_->takeDoor(peer.key, false, &why);
        if (!place) {
            turnAway(socket, peer, why);
            return;
        }
        std::make_shared<Preamble>(
            std::move(socket), peer, std::move(place),
            [this, web](tcp::socket player, const Peer& named) {
                pastProxy(std::move(player), named, web);
            },
            [this](const Peer& proxy, const std::string& words) {
                refused(proxy, Refusal::proxy, words);
            })
            ->start();
        return;
    }
    pastProxy(std::move(socket), peer, web);
}

// The player named, by their connection or their proxy: a TLS handshake
// at the door first, where TLS is on, or a game.
void Server::pastProxy(tcp::socket socket, const Peer& peer, bool web) {
    if (!tls_ || (!web && !settings_.tlsTcp)) {
        arriveAtTerminal(std::move(socket), peer);
        return;
    }
    Refusal why = Refusal::busy;
    Ticket place = caps_->takeDoor(peer.key, true, &why);
    if (!place) {
        // Plain words would be noise to a TLS client: it is only let go.
        refused(peer, why);
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
    }
    std::make_shared<Handshake>(*this, std::move(socket), peer, std::move(place), tls_->current(),
                                web)
        ->start();
}

void Server::secured(Link link, const Peer& peer, Ticket place, bool web) {
    if (web) {
        web_->serve(std::move(link), peer, std::move(place));
        return;
    }
    boost::system::error_code ignored;
    link.socket().set_option(tcp::no_delay(true), ignored);
    auto player = std::make_shared<TcpPlayer>(std::move(link));
    if (const auto refusal = caps_->gameRefusal(peer.key)) {
        refused(peer, *refusal);
        player->finish(playerLine(*refusal, settings_), [] {});
        return;
    }
    asio::post(io_, [this, player, peer, place = std::move(place)]() mutable {
        admit(player, peer, std::move(place));
    });
}

void Server::arriveAtTerminal(tcp::socket socket, const Peer& peer) {
    if (const auto refusal = caps_->gameRefusal(peer.key)) {
        turnAway(socket, peer, *refusal);
        return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto player = std::make_shared<TcpPlayer>(Link(std::move(socket)));
    asio::post(io_, [this, player, peer] { admit(player, peer, {}); });
}

// One line and a close, at once: a refused player holds nothing. Logged
// first, so that the log has it by the time they read it.
void Server::turnAway(tcp::socket& socket, const Peer& peer, Refusal why) {
    refused(peer, why);
    const std::string line = playerLine(why, settings_) + "\n";
    boost::system::error_code ignored;
    socket.send(asio::buffer(line), 0, ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void Server::admit(std::shared_ptr<Player> player, const Peer& peer, Ticket place) {
    if (stopping_) {
        refused(peer, Refusal::stopping);
        player->finish(playerLine(Refusal::stopping, settings_), [] {});
        return;
    }
    if (settings_.pow == 0) {
        place.release();
        play(player, peer);
        return;
    }
    Refusal why = Refusal::busy;
    if (!place) {
        place = caps_->takeDoor(peer.key, true, &why);
    }
    if (!place) {
        refused(peer, why);
        player->finish(playerLine(why, settings_), [] {});
        return;
    }
    auto gate = std::make_shared<Gate>(*this, std::move(player), peer, std::move(place));
    gates_.emplace(gate.get(), gate);
    gate->start();
}

void Server::play(const std::shared_ptr<Player>& player, const Peer& peer) {
    if (stopping_) {
        refused(peer, Refusal::stopping);
        player->finish(playerLine(Refusal::stopping, settings_), [] {});
        return;
    }
    if (const auto refusal = caps_->gameRefusal(peer.key)) {
        refused(peer, *refusal);
        if (auto* web = dynamic_cast<WebPlayer*>(player.get()); web != nullptr) {
            web->closeWith(boost::beast::websocket::close_code::try_again_later);
        }
        player->finish(playerLine(*refusal, settings_), [] {});
        return;
    }
    auto session = std::make_shared<Session>(*this, player, peer, caps_->takeGame(peer.key));
    sessions_.emplace(session.get(), session);
    if (session->start()) {
        games_.emplace(session->pid(), session.get());
    } else {
        forget(session.get());
        asio::post(io_, [this, raw = session.get()] { closed(raw); });
    }
}

Ticket Server::takeDoor(const std::string& key, Refusal& why) {
    return caps_->takeDoor(key, true, &why);
}

void Server::refused(const Peer& peer, Refusal why, const std::string& words) {
    logFrom(peer.key,
            "refused " + peer.who + ": " + (words.empty() ? logWords(why, settings_) : words));
    metrics_.refused(why);
    summariseLater();
}

// Lines a peer caused past its budget are counted, and the counts written
// a little later, once, even if that peer falls silent.
void Server::summariseLater() {
    if (flushArmed_) {
        return;
    }
    flushArmed_ = true;
    flush_.expires_after(std::chrono::seconds(5));
    flush_.async_wait([this](boost::system::error_code error) {
        flushArmed_ = false;
        if (!error) {
            flushLog(Clock::now());
        }
    });
}

std::string Server::unready() const {
    if (stopping_) {
        return "the server is stopping";
    }
    if (caps_->games() >= settings_.maxSessions) {
        return "full, " + std::to_string(settings_.maxSessions) + " games at once";
    }
    if (!jailWorked_) {
        return "the last game could not be started in its jail";
    }
    return {};
}

void Server::forgetGate(Gate* gate) {
    gates_.erase(gate);
    stopIfDone();
}

void Server::onChildren() {
    int status = 0;
    pid_t pid = 0;
    std::vector<std::pair<Session*, int>> ended;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        gameReaped(pid);
        const auto found = games_.find(pid);
        if (found != games_.end()) {
            ended.emplace_back(found->second, status);
            games_.erase(found);
        }
    }
    // What these games wrote to standard error before they ended is read
    // now, while no other game can have their IDs.
    if (!ended.empty()) {
        errors_->drain();
    }
    for (const auto& [session, how] : ended) {
        session->exited(how);
    }
    stopIfDone();
    children_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            onChildren();
        }
    });
}

void Server::wakeAt(Session* session, Clock::time_point when) {
    const auto known = wakeOf_.find(session);
    if (known != wakeOf_.end()) {
        if (known->second <= when) {
            return;  // it will be looked at sooner anyway
        }
        wakes_.erase({known->second, session});
    }
    wakeOf_[session] = when;
    wakes_.emplace(when, session);
    if (when < armedFor_) {
        arm();
    }
}

void Server::forget(Session* session) {
    const auto known = wakeOf_.find(session);
    if (known != wakeOf_.end()) {
        wakes_.erase({known->second, session});
        wakeOf_.erase(known);
    }
}

void Server::closed(Session* session) {
    sessions_.erase(session);
    stopIfDone();
}

void Server::arm() {
    if (wakes_.empty()) {
        armedFor_ = Clock::time_point::max();
        timer_.cancel();
        return;
    }
    armedFor_ = wakes_.begin()->first;
    timer_.expires_at(armedFor_);
    timer_.async_wait([this](boost::system::error_code error) {
        if (!error) {
            onTimer();
        }
    });
}

void Server::onTimer() {
    const Clock::time_point now = Clock::now();
    while (!wakes_.empty() && wakes_.begin()->first <= now) {
        Session* session = wakes_.begin()->second;
        wakes_.erase(wakes_.begin());
        wakeOf_.erase(session);
        // Each session says when it wants looking at next, if ever.
        if (const auto found = sessions_.find(session); found != sessions_.end()) {
            found->second->tick(now);
        }
    }
    arm();
    stopIfDone();
}

void Server::stopIfDone() {
    if (stopping_ && sessions_.empty() && gates_.empty()) {
        io_.stop();
    }
}

void Server::stop() {
    if (stopping_) {
        return;
    }
    logLine("stopping: " + std::to_string(sessions_.size()) + " games end");
    stopping_ = true;
    for (const auto& door : doors_) {
        door->stop();
    }
    if (metricsDoor_) {
        metricsDoor_->close();
    }
    std::vector<std::shared_ptr<Gate>> waiting;
    waiting.reserve(gates_.size());
    for (const auto& [raw, gate] : gates_) {
        waiting.push_back(gate);
    }
    for (const auto& gate : waiting) {
        gate->stop();
    }
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (const auto& [raw, session] : sessions_) {
        all.push_back(session);
    }
    for (const auto& session : all) {
        session->stop();
    }
    // Whatever has not ended in a second and a half is left to the kernel:
    // every game dies with its server.
    stopDeadline_.expires_after(std::chrono::milliseconds(1500));
    stopDeadline_.async_wait([this](boost::system::error_code error) {
        if (!error) {
            io_.stop();
        }
    });
    stopIfDone();
}

}  // namespace serve
