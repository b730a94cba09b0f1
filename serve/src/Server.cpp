#include "Server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "Address.h"
#include "Gate.h"
#include "Log.h"
#include "Session.h"
#include "Web.h"

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A player on a plain TCP connection: the connection carries the game's
// bytes both ways, as they come.
class TcpPlayer final : public Player {
public:
    explicit TcpPlayer(tcp::socket socket)
        : socket_(std::move(socket)), linger_(socket_.get_executor()) {}

    void read(asio::mutable_buffer into, Done done) override {
        socket_.async_read_some(into, std::move(done));
    }

    void write(asio::const_buffer bytes, Done done) override {
        asio::async_write(socket_, bytes, std::move(done));
    }

    void say(const std::string& line, Done done) override {
        said_ = line + "\n";
        asio::async_write(socket_, asio::buffer(said_), std::move(done));
    }

    void finish(const std::string& line, std::function<void()> closed) override {
        closed_ = std::move(closed);
        last_ = line;
        if (!last_.empty() && last_.back() != '\n') {
            last_ += '\n';  // a terminal's line, ended
        }
        // The player may not read it: the last line gets a moment, no more.
        linger_.expires_after(std::chrono::seconds(2));
        linger_.async_wait([this](boost::system::error_code error) {
            if (!error) {
                drop();
            }
        });
        asio::async_write(socket_, asio::buffer(last_),
                          [this](boost::system::error_code error, std::size_t) {
                              boost::system::error_code ignored;
                              if (error) {
                                  drop();
                                  return;
                              }
                              // Our side ends here; what the player still sends is read and
                              // dropped until they close theirs, so that the kernel never
                              // answers it with a reset that could cost them the last line.
                              socket_.shutdown(tcp::socket::shutdown_send, ignored);
                          });
    }

    void drop() override {
        boost::system::error_code ignored;
        linger_.cancel();
        socket_.close(ignored);
        if (closed_) {
            auto closed = std::move(closed_);
            closed_ = nullptr;
            closed();
        }
    }

private:
    tcp::socket socket_;
    asio::steady_timer linger_;
    std::string said_;
    std::string last_;
    std::function<void()> closed_;
};

// "ADDRESS port N", as the log names a player.
std::string nameOf(const tcp::endpoint& peer) {
    return canonicalAddress(peer.address()) + " port " + std::to_string(peer.port());
}

}  // namespace

Server::Server(asio::io_context& io, Settings settings, JailPlan plan)
    : io_(io),
      settings_(std::move(settings)),
      plan_(std::move(plan)),
      acceptor_(io),
      terminals_(io),
      children_(io, SIGCHLD),
      stops_(io, SIGTERM, SIGINT),
      timer_(io),
      stopDeadline_(io),
      metrics_(std::filesystem::path(plan_.program).filename().string()),
      metricsDoor_(io, metrics_, [this] { return sessions_.size(); }) {}

Server::~Server() {
    // Games still running when the loop ends go now, not at their leisure.
    for (const auto& [pid, session] : games_) {
        kill(pid, SIGKILL);
    }
}

// The socket systemd listens on for us, when it started us for one.
static int inheritedSocket() {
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

std::string Server::listen() {
    if (!settings_.record.empty()) {
        if (std::string problem = recordings_.open(
                settings_.record, static_cast<std::uint64_t>(settings_.recordTotal) * 1024 * 1024);
            !problem.empty()) {
            return problem;
        }
    }
    if (!settings_.metrics.empty()) {
        if (std::string problem = metricsDoor_.open(settings_.metrics); !problem.empty()) {
            return problem;
        }
    }
    boost::system::error_code error;
    if (const int fd = inheritedSocket(); fd >= 0) {
        sockaddr_storage local{};
        socklen_t size = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
            (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
            return "the socket systemd passed is not a TCP socket";
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        acceptor_.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, error);
        if (error) {
            return "cannot take the socket systemd passed: " + error.message();
        }
        const tcp::endpoint where = acceptor_.local_endpoint(error);
        settings_.bind = where.address().to_string();
        settings_.port = where.port();
        return settings_.web ? openPage() : std::string();
    }
    if (std::string problem = open(acceptor_, settings_.port); !problem.empty()) {
        return problem;
    }
    return settings_.web ? openPage() : std::string();
}

std::string Server::open(tcp::acceptor& acceptor, int port) {
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(settings_.bind, error);
    if (error) {
        return "not an address to listen on: " + settings_.bind + " (--bind)";
    }
    error = listenOn(acceptor, tcp::endpoint(address, static_cast<unsigned short>(port)),
                     settings_.backlog);
    if (error) {
        return "cannot listen on " + settings_.bind + " port " + std::to_string(port) + ": " +
               error.message();
    }
    return {};
}

std::string Server::openPage() {
    std::string problem;
    web_ = std::make_unique<Web>(*this, problem);
    if (problem.empty() && settings_.tcpPort != 0) {
        problem = open(terminals_, settings_.tcpPort);
    }
    return problem;
}

void Server::run() {
    children_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            onChildren();
        }
    });
    stops_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            stop();
        }
    });
    accept();
    io_.run();
}

std::optional<Server::Refusal> Server::refusal(const std::string& key) const {
    const auto games = static_cast<int>(sessions_.size());
    if (stopping_) {
        return Refusal{"hexbrawl-serve: the server is stopping; goodbye.", "server stopping"};
    }
    const auto mine = perAddress_.find(key);
    if (mine != perAddress_.end() && mine->second >= settings_.perAddress) {
        return Refusal{"hexbrawl-serve: you already play " + std::to_string(settings_.perAddress) +
                           " games at once from this address; finish one first.",
                       "address cap"};
    }
    if (games >= settings_.maxSessions) {
        return Refusal{"hexbrawl-serve: the server is full (" +
                           std::to_string(settings_.maxSessions) +
                           " games at once); try again in a few minutes.",
                       "full"};
    }
    return std::nullopt;
}

void Server::play(std::unique_ptr<Player> player, const std::string& who, const std::string& key) {
    auto session = std::make_shared<Session>(*this, std::move(player), who, key);
    sessions_.emplace(session.get(), session);
    ++perAddress_[key];
    if (session->start()) {
        games_.emplace(session->pid(), session.get());
    } else {
        forget(session.get());
        // The player has been told; the session goes once they are.
        asio::post(io_, [this, raw = session.get()] { closed(raw); });
    }
}

void Server::admit(std::unique_ptr<Player> player, const std::string& who, const std::string& key) {
    if (settings_.pow == 0) {
        play(std::move(player), who, key);
        return;
    }
    if (!admitConnection(key)) {
        refused(who, "too many connections at the door");
        Player* raw = player.get();
        auto held = std::make_shared<std::unique_ptr<Player>>(std::move(player));
        raw->finish(
            "hexbrawl-serve: too many connections from this address are at the door; "
            "finish one first.",
            [held] {});
        return;
    }
    auto gate = std::make_shared<Gate>(*this, std::move(player), who, key);
    gates_.emplace(gate.get(), gate);
    gate->start();
}

void Server::refused(const std::string& who, const std::string& why) {
    logLine("refused " + who + ": " + why);
    metrics_.refused(why);
}

void Server::passed(Gate* gate) {
    const auto found = gates_.find(gate);
    if (found == gates_.end()) {
        return;
    }
    releaseConnection(gate->key());
    gates_.erase(found);  // the caller still holds it
}

bool Server::admitConnection(const std::string& key) {
    // A browser fetches the page over several connections at once, so an
    // address may hold a few more of them than it may play games; all of
    // them together stay a small multiple of the games.
    const int perAddress = 2 * settings_.perAddress + 8;
    int& mine = connections_[key];
    if (mine >= perAddress || connectionCount_ >= 2 * settings_.maxSessions + 64) {
        if (mine == 0) {
            connections_.erase(key);
        }
        return false;
    }
    ++mine;
    ++connectionCount_;
    return true;
}

void Server::releaseConnection(const std::string& key) {
    if (--connections_[key] <= 0) {
        connections_.erase(key);
    }
    --connectionCount_;
}

void Server::accept() {
    if (!web_) {
        acceptPlayers(acceptor_);
        return;
    }
    web_->accept(acceptor_);
    if (terminals_.is_open()) {
        acceptPlayers(terminals_);
    }
}

void Server::acceptPlayers(tcp::acceptor& on) {
    on.async_accept([this, &on](boost::system::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !on.is_open()) {
            return;
        }
        if (error) {
            // Out of descriptors, most likely: the backlog holds the next
            // players while the games in play end.
            auto pause = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
            pause->async_wait([this, &on, pause](boost::system::error_code failed) {
                if (!failed && !stopping_) {
                    acceptPlayers(on);
                }
            });
            return;
        }
        boost::system::error_code unknown;
        const tcp::endpoint peer = socket.remote_endpoint(unknown);
        if (unknown) {
            acceptPlayers(on);  // gone before it could be seen
            return;
        }
        const std::string who = nameOf(peer);
        const std::string key = capKey(peer.address());
        if (const auto refused = refusal(key)) {
            // One line and a close, at once: a refused player holds nothing.
            // Logged first, so that the log has it by the time they read it.
            this->refused(who, refused->reason);
            const std::string line = refused->line + "\n";
            socket.non_blocking(true, unknown);
            socket.send(asio::buffer(line), 0, unknown);
            socket.shutdown(tcp::socket::shutdown_both, unknown);
            socket.close(unknown);
        } else {
            socket.set_option(tcp::no_delay(true), unknown);
            admit(std::make_unique<TcpPlayer>(std::move(socket)), who, key);
        }
        acceptPlayers(on);
    });
}

void Server::onChildren() {
    int status = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        const auto found = games_.find(pid);
        if (found != games_.end()) {
            Session* session = found->second;
            games_.erase(found);
            session->exited(status);
        }
    }
    if (stopping_ && sessions_.empty()) {
        io_.stop();
        return;
    }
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
    const auto mine = perAddress_.find(session->key());
    if (mine != perAddress_.end() && --mine->second <= 0) {
        perAddress_.erase(mine);
    }
}

void Server::closed(Session* session) {
    sessions_.erase(session);
    if (stopping_ && sessions_.empty()) {
        io_.stop();
    }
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
        sessions_.at(session)->tick(now);
    }
    arm();
    if (stopping_ && sessions_.empty()) {
        io_.stop();
    }
}

void Server::stop() {
    logLine("stopping: " + std::to_string(sessions_.size()) + " games end");
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    terminals_.close(ignored);
    metricsDoor_.close();
    if (web_) {
        web_->stop();
    }
    std::vector<std::shared_ptr<Gate>> waiting;
    for (auto& [raw, gate] : gates_) {
        waiting.push_back(gate);
    }
    for (auto& gate : waiting) {
        gate->stop();
    }
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [raw, session] : sessions_) {
        all.push_back(session);
    }
    for (auto& session : all) {
        session->stop();
    }
    // Whatever has not ended in a second and a half is left to the kernel:
    // every game dies with its server.
    stopDeadline_.cancel();
    stopDeadline_.expires_after(std::chrono::milliseconds(1500));
    stopDeadline_.async_wait([this](boost::system::error_code error) {
        if (!error) {
            io_.stop();
        }
    });
    if (sessions_.empty()) {
        io_.stop();
    }
}

}  // namespace serve
