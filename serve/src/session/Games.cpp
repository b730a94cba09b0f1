#include "session/Games.h"

#include <sys/wait.h>

#include <boost/asio/post.hpp>
#include <csignal>
#include <utility>
#include <vector>

#include "jail/Jail.h"
#include "session/Session.h"

namespace serve {

Games::Games(Shared shared, std::shared_ptr<const Generation> first)
    : shared_(std::move(shared)),
      current_(std::move(first)),
      wakes_(shared_.io, [this](std::uint64_t id, Clock::time_point now) {
          // Each session says when it wants looking at next, if ever.
          if (const auto found = sessions_.find(id); found != sessions_.end()) {
              found->second->tick(now);
          }
      }) {}

Games::~Games() {
    // Games still running when the loop ends go now, not at their leisure.
    for (const auto& [pid, id] : byPid_) {
        kill(pid, SIGKILL);
    }
}

void Games::start(const std::shared_ptr<Player>& player, const Peer& peer, Ticket place) {
    const std::uint64_t id = nextId_++;
    auto session = std::make_shared<Session>(*this, id, player, peer, std::move(place));
    sessions_.emplace(id, session);
    starting_.insert(id);
    shared_.errors->holdStrangers(id);
    session->start();
}

void Games::startOver(std::uint64_t id) {
    starting_.erase(id);
    const std::uint64_t oldest = starting_.empty() ? nextId_ : *starting_.begin();
    std::erase_if(early_, [oldest](const auto& pair) { return pair.second.newest < oldest; });
    shared_.errors->forgetStrangersBefore(oldest);
    if (starting_.empty()) {
        shared_.errors->holdStrangers(0);
    }
}

void Games::started(std::uint64_t id, pid_t pid) {
    const auto early = early_.find(pid);
    const auto session = sessions_.find(id);
    if (early == early_.end()) {
        byPid_.emplace(pid, id);
    } else if (session != sessions_.end()) {
        // Ended before its start had returned: its user is free now.
        gameReaped(pid);
        const int status = early->second.status;
        early_.erase(early);
        shared_.errors->drain();
        session->second->exited(status);
    }
    startOver(id);
}

void Games::startFailed(std::uint64_t id) {
    startOver(id);
    forget(id);
    boost::asio::post(shared_.io, [this, id] { closed(id); });
}

void Games::reap() {
    int status = 0;
    pid_t pid = 0;
    std::vector<std::pair<std::shared_ptr<Session>, int>> ended;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        gameReaped(pid);
        const auto found = byPid_.find(pid);
        if (found != byPid_.end()) {
            if (const auto session = sessions_.find(found->second); session != sessions_.end()) {
                ended.emplace_back(session->second, status);
            }
            byPid_.erase(found);
        } else {
            // The server's own child (its successor), or a game whose start
            // has not yet said so, or a starter.
            other_(pid, status);
            if (!starting_.empty()) {
                early_[pid] = {status, *starting_.rbegin()};
            }
        }
    }
    // What these games wrote to standard error before they ended is read
    // now, while no other game can have their IDs.
    if (!ended.empty()) {
        shared_.errors->drain();
    }
    for (const auto& [session, how] : ended) {
        session->exited(how);
    }
}

void Games::stopAll() {
    std::vector<std::shared_ptr<Session>> all;
    all.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) {
        all.push_back(session);
    }
    for (const auto& session : all) {
        session->stop();
    }
}

void Games::closed(std::uint64_t id) {
    wakes_.forget(id);
    sessions_.erase(id);
    if (sessions_.empty()) {
        empty_();
    }
}

}  // namespace serve
