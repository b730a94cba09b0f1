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
#include <functional>

#include "door/Listener.h"
#include "ops/Log.h"
#include "ops/Startup.h"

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

Server::Server(asio::io_context& io, Helpers& helpers, Settings settings, JailPlan plan)
    : io_(io),
      settings_(std::move(settings)),
      plan_(std::move(plan)),
      caps_(std::make_shared<Caps>(
          doorLimits(settings_.maxSessions, settings_.perAddress, descriptorLimit()))),
      metrics_(std::filesystem::path(plan_.program).filename().string()),
      ledger_(io, settings_, metrics_),
      errors_(std::make_shared<ErrorChannel>(io)),
      helpers_(helpers),
      games_({io, settings_, plan_, helpers_, ledger_, recordings_, errors_}),
      children_(io, SIGCHLD),
      terms_(io, SIGTERM),
      interrupts_(io, SIGINT),
      reopen_(io, SIGHUP),
      unused_(io, SIGUSR1, SIGUSR2),
      drainDeadline_(io),
      stopDeadline_(io) {
    games_.whenEmpty([this] { stopIfDone(); });
    // Low in the table, before any player's descriptors: one start a thread.
    reserveStartSlots(static_cast<unsigned>(settings_.threads));
}

// The helpers finish first: nothing they do may outlive what it uses.
Server::~Server() { helpers_.stop(); }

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
            io_, metrics_, [this] { return games_.size(); }, [this] { return unready(); });
        if (std::string problem = metricsDoor_->open(settings_.metrics, portTaken);
            !problem.empty()) {
            return problem;
        }
    }
    if (settings_.web) {
        std::string problem;
        page_ = std::make_unique<Page>(settings_, problem);
        if (!problem.empty()) {
            return problem;
        }
    }
    door_ = std::make_unique<Door>(
        Door::Shared{io_, settings_, caps_, ledger_, stamps_, tls_.get(), page_.get(), &helpers_},
        std::bind_front(&Games::start, &games_));
    door_->whenIdle([this] { stopIfDone(); });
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
    listeners_.push_back(std::make_shared<Listener>(std::move(acceptor), door_->entrance(web)));
}

void Server::run() {
    for (const auto& listener : listeners_) {
        listener->start();
    }
    waitSignals();
    io_.run();
}

void Server::waitSignals() {
    waitTerm();
    interrupts_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            stop();
        }
    });
    waitChildren();
    waitReopen();
    waitUnused();
}

// SIGCHLD: the games that have ended are reaped, each told its status.
void Server::waitChildren() {
    children_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            games_.reap();
            stopIfDone();
            waitChildren();
        }
    });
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

// SIGTERM: a drain, as an orchestrator's stop or a rolling update asks;
// the second, while it drains, stops at once.
void Server::waitTerm() {
    terms_.async_wait([this](boost::system::error_code error, int) {
        if (error) {
            return;
        }
        if (draining_ || settings_.drain == 0) {
            stop();
            return;
        }
        drain();
        waitTerm();
    });
}

// The games in play go on to their own end, and every player who would
// start one now is told to come back; the server goes once the last has
// ended, or stops the rest at --drain. /readyz says so at once, so that a
// balancer sends new players elsewhere.
void Server::drain() {
    draining_ = true;
    drainedFrom_ = Clock::now();
    metrics_.draining();
    door_->drain();
    logLine("draining: " + std::to_string(games_.size()) +
            " games left to end by themselves, new players told to come back; the rest end in " +
            std::to_string(settings_.drain) + " s (--drain), or at SIGINT or another SIGTERM");
    drainDeadline_.expires_after(std::chrono::seconds(settings_.drain));
    drainDeadline_.async_wait([this](boost::system::error_code error) {
        if (!error) {
            stop();
        }
    });
    stopIfDone();
}

std::string Server::unready() const {
    if (stopping_) {
        return "the server is stopping";
    }
    if (draining_) {
        return "the server is draining";
    }
    if (caps_->games() >= settings_.maxSessions) {
        return "full, " + std::to_string(settings_.maxSessions) + " games at once";
    }
    if (!games_.jailWorks()) {
        return "the last game could not be started in its jail";
    }
    return {};
}

void Server::stopIfDone() {
    if (!games_.empty() || !door_->idle()) {
        return;
    }
    if (draining_ && !stopping_) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - drainedFrom_).count();
        logLine("drained: the last game ended " + std::to_string(seconds) + " s after SIGTERM");
        io_.stop();
        return;
    }
    if (stopping_) {
        io_.stop();
    }
}

void Server::stop() {
    if (stopping_) {
        return;
    }
    logLine("stopping: " + std::to_string(games_.size()) + " games end");
    stopping_ = true;
    drainDeadline_.cancel();
    for (const auto& listener : listeners_) {
        listener->stop();
    }
    if (metricsDoor_) {
        metricsDoor_->close();
    }
    door_->close();
    games_.stopAll();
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
