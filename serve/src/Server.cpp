#include "Server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "door/Listener.h"
#include "ops/Log.h"
#include "ops/Startup.h"
#include "ops/Successor.h"

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How long one that gave up has to exit before it is killed.
constexpr auto kSuccessorExit = std::chrono::seconds(5);
// The most of what a successor says that the log takes.
constexpr std::size_t kSuccessorWords = 1000;
// How long a SIGHUP's reload waits for the rest of a burst of them: a
// host's script that sends one in a loop gets a few reloads, not one for
// each, done long after it has stopped.
constexpr auto kReloadGathers = std::chrono::milliseconds(50);

std::string endedHow(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("was killed by SIG") + sigabbrev_np(WTERMSIG(status));
    }
    return "ended";
}

// Whether this process ends its container when it ends: it is the
// container's first process, or the child of an init that ends the
// container with its child (podman run --init, docker run --init). A
// successor would end with it.
bool endsItsContainer() {
    if (getpid() == 1) {
        return true;
    }
    if (getppid() != 1) {
        return false;
    }
    std::ifstream comm("/proc/1/comm");
    std::string init;
    std::getline(comm, init);
    return init == "catatonit" || init == "tini" || init == "docker-init" || init == "dumb-init";
}

// Which setting makes the server a door of this name.
std::string settingFor(std::string_view name) {
    if (name == kWebDoor) {
        return "--web";
    }
    return name == kMetricsDoor ? "--metrics" : "--port, or --tcp-port with --web";
}

// The game's own path, as found for the log: under every jail the games
// run a copy (plan.program).
std::string sourceOf(const Settings& settings, const JailPlan& plan) {
    std::string why;
    std::string source = findProgram(settings, why);
    return source.empty() ? plan.program : source;
}

// The first generation of what games get: plan as main.cpp prepared it.
std::shared_ptr<const Generation> firstGeneration(const Settings& settings, JailPlan plan) {
    std::string source = sourceOf(settings, plan);
    std::string why;
    std::string digest = fileDigest(source, why);
    return std::make_shared<Generation>(std::move(plan), std::move(source),
                                        digest.empty() ? "unknown" : digest, 1, false);
}

}  // namespace

Server::Server(asio::io_context& io, Helpers& helpers, Settings settings, JailPlan plan,
               Inherited inherited)
    : io_(io),
      settings_(std::move(settings)),
      caps_(std::make_shared<Caps>(
          doorLimits(settings_.maxSessions, settings_.perAddress, descriptorLimit()))),
      rates_(doorRatesOf(settings_)),
      shut_(io),
      metrics_(std::filesystem::path(sourceOf(settings_, plan)).filename().string()),
      ledger_(io, settings_, metrics_),
      errors_(std::make_shared<ErrorChannel>(io)),
      helpers_(helpers),
      games_({io, settings_, helpers_, ledger_, recordings_, errors_},
             firstGeneration(settings_, std::move(plan))),
      inherited_(std::move(inherited)),
      children_(io, SIGCHLD),
      terms_(io, SIGTERM),
      interrupts_(io, SIGINT),
      reopen_(io, SIGHUP),
      reloadDue_(io),
      unused_(io, SIGUSR1),
      upgrades_(io, SIGUSR2),
      successorDeadline_(io),
      drainDeadline_(io),
      stopDeadline_(io) {
    games_.whenEmpty([this] { stopIfDone(); });
    games_.whenOtherEnds([this](pid_t pid, int status) { successorEnded(pid, status); });
    caps_->whenDoorEmpty([this] { asio::post(io_, [this] { stopIfDone(); }); });
    metrics_.serving(games_.current()->flagDigest(), games_.current()->programDigest());
    // Low in the table, before any player's descriptors: one start a thread.
    reserveStartSlots(static_cast<unsigned>(settings_.threads));
}

std::string Server::generationLine() const {
    const Generation& current = *games_.current();
    return "new games get flag " + current.flagDigest() + " and program " + current.source() + " " +
           current.programDigest() +
           " (SHA-256, first 12 hex digits); SIGHUP reads both "
           "again";
}

// The helpers finish first: nothing they do may outlive what it uses.
Server::~Server() {
    helpers_.stop();
    caps_->whenDoorEmpty(nullptr);
    for (const HandedSocket& socket : inherited_.sockets) {
        close(socket.fd);
    }
    for (const auto& [name, fd] : placed_) {
        close(fd);
    }
}

std::string Server::listen(bool& portTaken) {
    portTaken = false;
    limitLog(settings_.perAddress, settings_.maxSessions);
    if (std::string problem = placeInherited(); !problem.empty()) {
        return problem;
    }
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
        metrics_.recordingErrorsFrom([recordings = recordings_] { return recordings->failures(); });
    }
    if (!settings_.metrics.empty()) {
        metricsDoor_ = std::make_unique<MetricsDoor>(
            io_, metrics_, [this] { return games_.size(); }, [this] { return unready(); });
        if (std::string problem =
                metricsDoor_->open(settings_.metrics, portTaken, handed(kMetricsDoor));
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
    door_ = std::make_unique<Door>(Door::Shared{io_, settings_, caps_, rates_, &shut_, ledger_,
                                                stamps_, tls_.get(), page_.get(), &helpers_},
                                   std::bind_front(&Games::start, &games_));
    door_->whenIdle([this] { stopIfDone(); });
    if (const int fd = handed(settings_.web ? kWebDoor : kTerminalsDoor); fd >= 0) {
        tcp::endpoint where;
        if (std::string problem = takeDoor(fd, settings_.web, where); !problem.empty()) {
            return problem;
        }
        settings_.bind = where.address().to_string();
        settings_.port = where.port();
    } else if (std::string problem =
                   openDoor(settings_.bind, settings_.port, settings_.web, portTaken);
               !problem.empty()) {
        return problem;
    }
    if (settings_.web && settings_.tcpPort != 0) {
        if (const int fd = handed(kTerminalsDoor); fd >= 0) {
            tcp::endpoint where;
            if (std::string problem = takeDoor(fd, false, where); !problem.empty()) {
                return problem;
            }
            settings_.tcpPort = where.port();
            return {};
        }
        return openDoor(settings_.bind, settings_.tcpPort, false, portTaken);
    }
    return {};
}

// Which door each socket handed over is: a socket named tcp, web or
// metrics is that door, and the others (a socket unit names its socket
// for itself unless FileDescriptorName= says) are the game's port, then
// --tcp-port, in order. A door no socket was handed for is opened here.
std::string Server::placeInherited() {
    std::vector<std::string> doors{std::string(settings_.web ? kWebDoor : kTerminalsDoor)};
    if (settings_.web && settings_.tcpPort != 0) {
        doors.emplace_back(kTerminalsDoor);
    }
    const std::size_t gameDoors = doors.size();
    if (!settings_.metrics.empty()) {
        doors.emplace_back(kMetricsDoor);
    }
    std::vector<int> unnamed;
    std::string problem;
    const std::size_t count = inherited_.sockets.size();
    for (HandedSocket& socket : inherited_.sockets) {
        const bool known =
            socket.name == kTerminalsDoor || socket.name == kWebDoor || socket.name == kMetricsDoor;
        if (!known) {
            unnamed.push_back(socket.fd);
        } else if (std::find(doors.begin(), doors.end(), socket.name) == doors.end()) {
            problem = "a socket named " + socket.name +
                      " was handed over, but this server has no such door (" +
                      settingFor(socket.name) + ")";
            close(socket.fd);
        } else if (!placed_.emplace(socket.name, socket.fd).second) {
            problem = "two sockets named " + socket.name + " were handed over";
            close(socket.fd);
        }
    }
    inherited_.sockets.clear();
    for (const int fd : unnamed) {
        const auto free = std::find_if(
            doors.begin(), doors.begin() + static_cast<long>(gameDoors),
            [this](const std::string& door) { return placed_.find(door) == placed_.end(); });
        if (free == doors.begin() + static_cast<long>(gameDoors)) {
            problem = std::to_string(count) + " sockets were handed over, more than this " +
                      "server's doors (" + std::to_string(gameDoors) +
                      " for players): name each with FileDescriptorName= tcp, web or metrics";
            close(fd);
        } else {
            placed_.emplace(*free, fd);
        }
    }
    return problem;
}

// The socket handed over for this door, now the caller's; -1 for none.
int Server::handed(std::string_view name) {
    const auto found = placed_.find(std::string(name));
    if (found == placed_.end()) {
        return -1;
    }
    const int fd = found->second;
    placed_.erase(found);
    return fd;
}

std::string Server::takeDoor(int fd, bool web, tcp::endpoint& where) {
    const std::string_view name = web ? kWebDoor : kTerminalsDoor;
    tcp::acceptor acceptor(io_);
    if (std::string problem = adoptListening(acceptor, fd); !problem.empty()) {
        return "the socket handed over for " + std::string(name) + " " + problem;
    }
    boost::system::error_code error;
    where = acceptor.local_endpoint(error);
    startDoor(std::move(acceptor), web);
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
    shut_.watch(acceptor.native_handle());
    listeners_.push_back({web ? std::string(kWebDoor) : std::string(kTerminalsDoor),
                          std::make_shared<Listener>(std::move(acceptor), door_->entrance(web))});
}

void Server::run() {
    // Every door is open: the server that started this one may stop
    // taking players, or systemd may call this one started. Nobody is
    // taken before; whoever comes meanwhile waits in the queue.
    if (inherited_.ready >= 0) {
        tellPredecessor(inherited_.ready, kReadyWord);
    } else {
        notifySystemd("READY=1");
    }
    for (const auto& door : listeners_) {
        door.listener->start();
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
    waitUpgrade();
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
// Each SIGHUP is answered by a reload that begins after it, one for all
// that come within kReloadGathers of the first.
void Server::waitReopen() {
    reopen_.async_wait([this](boost::system::error_code error, int) {
        if (error) {
            return;
        }
        if (!reloadAsked_) {
            reloadAsked_ = true;
            reloadDue_.expires_after(kReloadGathers);
            reloadDue_.async_wait([this](boost::system::error_code cancelled) {
                reloadAsked_ = false;
                if (!cancelled) {
                    static_cast<void>(reopenLog());
                    reload();
                }
            });
        }
        waitReopen();
    });
}

// The flag, the program and the TLS pair read again, for new games and
// connections: the games in play keep the flag and program they started
// with. Whatever cannot be had, or fails the checks made at start, leaves
// the old one in use, and the log says why; then one line says what
// changed and what stayed.
void Server::reload() {
    Renewal renewal = renew(*games_.current(), settings_);
    for (const std::string& problem : renewal.problems) {
        logLine("SIGHUP: " + problem);
    }
    bool tlsHeld = true;
    const std::string tls = reloadTls(tlsHeld);
    std::string line = "SIGHUP: new games get " + renewal.flag + " and " + renewal.program + tls;
    if (renewal.next) {
        games_.renew(renewal.next);
        metrics_.serving(renewal.next->flagDigest(), renewal.next->programDigest());
        if (games_.size() == 1) {
            line += "; the game in play keeps the flag and program it started with";
        } else if (!games_.empty()) {
            line += "; the " + std::to_string(games_.size()) +
                    " games in play keep the flag and program they started with";
        }
    }
    logLine(line);
    metrics_.reloaded(renewal.problems.empty() && tlsHeld);
}

// The certificate renewed on disk: new connections get it, those open keep
// theirs, and a pair that cannot be had leaves the old one in use. What
// the reload's line says of it.
std::string Server::reloadTls(bool& held) {
    held = true;
    if (!tls_) {
        return {};
    }
    const std::string was = tls_->described();
    if (const std::string problem = tls_->load(); !problem.empty()) {
        logLine("TLS not reloaded, the certificate in use stays: " + problem);
        held = false;
        return "; TLS certificate " + was + " kept";
    }
    logLine("TLS reloaded: " + tls_->described());
    if (const std::string warning = expiryWarning(*tls_); !warning.empty()) {
        logLine(warning);
    }
    return "; TLS certificate " + tls_->described() +
           (tls_->described() == was ? " unchanged" : " (was " + was + ")");
}

// SIGUSR2: an upgrade in place, as nginx makes one. The program at the
// path this server was started from, with the same arguments, is handed the
// listening sockets (the queue of connections waiting on them goes with
// them) and says when it serves; only then does this one stop taking
// players and drain, leaving no one at its door. A successor that fails, or
// says nothing within --upgrade-wait (its start reads the flag, copies the
// game and tries the jail: well under a second here), leaves this one serving.
void Server::waitUpgrade() {
    upgrades_.async_wait([this](boost::system::error_code error, int) {
        if (!error) {
            upgrade();
            waitUpgrade();
        }
    });
}

void Server::upgrade() {
    if (stopping_ || draining_) {
        logLine(std::string("SIGUSR2 while the server ") + (stopping_ ? "stops" : "drains") +
                ": no upgrade");
        return;
    }
    if (successor_ > 0) {
        logLine("SIGUSR2: the new server (pid " + std::to_string(successor_) +
                ") is starting already");
        return;
    }
    if (endsItsContainer()) {
        logLine(
            "SIGUSR2: no upgrade in place in a container, which ends with this server and would "
            "take the new one with it: start a container of the new image and stop this one, "
            "which drains");
        return;
    }
    std::vector<HandedSocket> sockets;
    std::string names;
    for (const auto& door : listeners_) {
        if (const int fd = door.listener->descriptor(); fd >= 0) {
            sockets.push_back({door.name, fd});
        }
    }
    if (metricsDoor_ && metricsDoor_->descriptor() >= 0) {
        sockets.push_back({std::string(kMetricsDoor), metricsDoor_->descriptor()});
    }
    for (const HandedSocket& socket : sockets) {
        names += (names.empty() ? "" : ", ") + socket.name;
    }
    // The recordings' folder is the new server's from now on; this one
    // keeps only the files of its games in play.
    recordings_->release();
    const Successor started = startSuccessor(settings_.command, sockets);
    if (!started.problem.empty()) {
        logLine("upgrade failed, serving on: " + started.problem);
        takeRecordingsBack();
        return;
    }
    successor_ = started.pid;
    successorFailed_ = false;
    successorAbandoned_ = false;
    said_.clear();
    successorSays_ = std::make_unique<asio::posix::stream_descriptor>(io_, started.says);
    logLine("upgrade: SIGUSR2; started " + settings_.command.front() + " as pid " +
            std::to_string(successor_) + ", handing it " + names + "; it has " +
            std::to_string(settings_.upgradeWait) + " s to say it serves (--upgrade-wait)");
    hearSuccessor();
    successorDeadline_.expires_after(std::chrono::seconds(settings_.upgradeWait));
    successorDeadline_.async_wait([this, pid = successor_](boost::system::error_code error) {
        if (!error && successor_ == pid && !successorFailed_) {
            abandonUpgrade("did not say it serves within " + std::to_string(settings_.upgradeWait) +
                           " s (--upgrade-wait)");
        }
    });
}

// What the successor says on its pipe: READY=1 once it serves, else why
// it cannot, and then its end.
void Server::hearSuccessor() {
    successorSays_->async_read_some(
        asio::buffer(hearing_),
        [this, pid = successor_](boost::system::error_code error, std::size_t got) {
            if (error == asio::error::operation_aborted || successor_ != pid) {
                return;
            }
            if (!error) {
                said_.append(hearing_.data(), std::min(got, kSuccessorWords - said_.size()));
                if (said_.starts_with(kReadyWord)) {
                    handOver();
                    return;
                }
                if (said_.size() < kSuccessorWords) {
                    hearSuccessor();
                    return;
                }
            }
            // It gave up before it served: its end, and its status, come to
            // the reaper; one that does not end is ended.
            successorFailed_ = true;
            successorDeadline_.expires_after(kSuccessorExit);
            successorDeadline_.async_wait([this, pid](boost::system::error_code expired) {
                if (!expired && successor_ == pid) {
                    kill(pid, SIGKILL);
                }
            });
        });
}

// A successor that said nothing in time, or came when the server was
// stopped: it has taken nobody yet, and goes.
void Server::abandonUpgrade(const std::string& why) {
    logLine("upgrade failed, serving on: the new server (pid " + std::to_string(successor_) + ") " +
            why + "; it is stopped");
    successorFailed_ = true;
    successorAbandoned_ = true;
    kill(successor_, SIGKILL);
}

void Server::takeRecordingsBack() {
    if (const std::string problem = recordings_->relock(); !problem.empty()) {
        logLine(problem);
    }
}

void Server::successorEnded(pid_t pid, int status) {
    if (pid == handedTo_) {
        logLine("the new server (pid " + std::to_string(pid) + ") " + endedHow(status) +
                " after it took over");
        handedTo_ = -1;
        return;
    }
    if (pid != successor_) {
        return;
    }
    takeRecordingsBack();
    if (successorAbandoned_) {
        successor_ = -1;
        successorSays_.reset();
        successorDeadline_.cancel();
        return;  // its failure said already
    }
    // Whatever it said before it ended is in its pipe by now.
    boost::system::error_code error;
    successorSays_->non_blocking(true, error);
    while (!error && said_.size() < kSuccessorWords) {
        const std::size_t got = successorSays_->read_some(asio::buffer(hearing_), error);
        said_.append(hearing_.data(), std::min(got, kSuccessorWords - said_.size()));
    }
    std::string why = said_.substr(0, said_.find('\n'));
    if (const std::string_view ours = "hexbrawl-serve: "; why.starts_with(ours)) {
        why.erase(0, ours.size());
    }
    if (said_.starts_with(kReadyWord)) {
        why.clear();
    }
    logLine("upgrade failed, serving on: the new server (pid " + std::to_string(pid) + ") " +
            endedHow(status) + " before it served" + (why.empty() ? "" : ": " + escaped(why)));
    successor_ = -1;
    successorSays_.reset();
    successorDeadline_.cancel();
}

// The successor serves: from now on it takes every player, and those
// already taken here, at the door or in a game, are served here to the
// end. The listening sockets stay open in the successor, with whoever
// waits in their queue.
void Server::handOver() {
    handedTo_ = successor_;
    successor_ = -1;
    successorSays_.reset();
    successorDeadline_.cancel();
    logLine("upgrade: the new server (pid " + std::to_string(handedTo_) +
            ") serves; this one takes no new players");
    // systemd follows the service's main process to the successor.
    notifySystemd("MAINPID=" + std::to_string(handedTo_) + "\nREADY=1");
    for (const auto& door : listeners_) {
        door.listener->stop();
    }
    if (metricsDoor_) {
        metricsDoor_->close();
    }
    drain("the handover");
}

// SIGUSR1 and SIGUSR2 would end the process by default, so they are caught, logged and waited for
// again. sigabbrev_np gives the name without its prefix: "USR1" becomes "SIGUSR1".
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
        if (successor_ > 0 && !successorFailed_) {
            abandonUpgrade("came before SIGTERM");
        }
        if (draining_ || settings_.drain == 0) {
            stop();
            return;
        }
        drain("SIGTERM");
        waitTerm();
    });
}

// The games in play go on to their own end, and every player who would
// start one now is told to come back; the server goes once the last has
// ended, or stops the rest at --drain. /readyz says so at once, so that a
// balancer sends new players elsewhere.
void Server::drain(const std::string& cause) {
    draining_ = true;
    drainCause_ = cause;
    drainedFrom_ = Clock::now();
    metrics_.draining();
    if (handedTo_ > 0) {
        logLine("draining: " + std::to_string(games_.size()) +
                " games left to end by themselves and " + std::to_string(caps_->atDoor()) +
                " players at the door to let in, new players to the new server; the rest end in " +
                std::to_string(settings_.drain) + " s (--drain), or at SIGINT or SIGTERM");
    } else {
        door_->drain();
        logLine("draining: " + std::to_string(games_.size()) +
                " games left to end by themselves, new players told to come back; the rest end " +
                "in " + std::to_string(settings_.drain) +
                " s (--drain), or at SIGINT or another SIGTERM");
    }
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
    // Handed over, the players taken here and still at the door are
    // let in here too.
    if (handedTo_ > 0 && !stopping_ && caps_->atDoor() > 0) {
        return;
    }
    if (draining_ && !stopping_) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - drainedFrom_).count();
        logLine("drained: the last game ended " + std::to_string(seconds) + " s after " +
                drainCause_);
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
    if (successor_ > 0 && !successorFailed_) {
        abandonUpgrade("came before the stop");
    }
    drainDeadline_.cancel();
    reloadDue_.cancel();  // no new generation for a server that goes
    for (const auto& door : listeners_) {
        door.listener->stop();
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
