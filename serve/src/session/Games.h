// The games in play: each player's session from the moment its game is
// started until the player has been let go. It starts them, hears of each
// game's end from the reaper, looks at each session when its clocks say,
// and ends them all when the server stops.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "Helpers.h"
#include "door/Address.h"
#include "door/Caps.h"
#include "jail/Jail.h"
#include "ops/Ledger.h"
#include "ops/Options.h"
#include "session/ErrorChannel.h"
#include "session/Generation.h"
#include "session/Player.h"
#include "session/Recordings.h"
#include "session/Wakes.h"

namespace serve {

class Session;

class Games {
public:
    // What every game shares: the settings, the helpers that start the
    // games, the log and counts, the recordings and the channel of the
    // games' standard error.
    struct Shared {
        boost::asio::io_context& io;
        const Settings& settings;
        Helpers& helpers;
        Ledger& ledger;
        std::shared_ptr<Recordings> recordings;
        std::shared_ptr<ErrorChannel> errors;
    };

    // first: the flag and program of the games to start, until renew.
    Games(Shared shared, std::shared_ptr<const Generation> first);
    ~Games();
    Games(const Games&) = delete;
    Games& operator=(const Games&) = delete;
    Games(Games&&) = delete;
    Games& operator=(Games&&) = delete;

    // A game for a player, in its place in the caps, started on a helper.
    // A game that cannot be started tells its player so.
    void start(const std::shared_ptr<Player>& player, const Peer& peer, Ticket place);
    // The session's game runs as pid: reaped from now on, or at once if
    // the reaper has had it already.
    void started(std::uint64_t id, pid_t pid);
    // Its game could not be started: the session goes.
    void startFailed(std::uint64_t id);
    // The reaper's round: every game that has ended, and the status it
    // ended with.
    void reap();
    // The server is stopping: every game ends now.
    void stopAll();
    // Whenever the last session goes.
    void whenEmpty(std::function<void()> empty) { empty_ = std::move(empty); }
    // Whenever the reaper finds a child that is no game (the server's
    // successor), with its status.
    void whenOtherEnds(std::function<void(pid_t, int)> other) { other_ = std::move(other); }

    std::size_t size() const { return sessions_.size(); }
    bool empty() const { return sessions_.empty(); }
    // Whether the jail held the last game that ended: the readiness probe's.
    bool jailWorks() const { return jailWorked_; }

    // What a session asks of the games it is one of.
    const Shared& shared() const { return shared_; }
    Ledger& ledger() { return shared_.ledger; }
    // The flag and program new games get; each game keeps the one it
    // started with.
    const std::shared_ptr<const Generation>& current() const { return current_; }
    void renew(std::shared_ptr<const Generation> next) { current_ = std::move(next); }
    void wakeAt(std::uint64_t id, Clock::time_point when) { wakes_.at(id, when); }
    void jailWorked(bool worked) { jailWorked_ = worked; }
    // The session has ended: its clocks are no longer looked at.
    void forget(std::uint64_t id) { wakes_.forget(id); }
    // The session has let its player go.
    void closed(std::uint64_t id);

private:
    void startOver(std::uint64_t id);

    Shared shared_;
    std::shared_ptr<const Generation> current_;
    Wakes wakes_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<Session>> sessions_;
    std::unordered_map<pid_t, std::uint64_t> byPid_;
    // The sessions whose games are starting, and what the reaper had
    // meanwhile that no session claimed yet: each with the last session
    // started before it, so that it goes once every start that may claim
    // it is over (a starter of the namespaces jail is one such child).
    std::set<std::uint64_t> starting_;
    struct Early {
        int status;
        std::uint64_t newest;
    };
    std::unordered_map<pid_t, Early> early_;
    bool jailWorked_ = true;  // the check at start said so
    std::function<void(pid_t, int)> other_ = [](pid_t, int) {};
    std::function<void()> empty_ = [] {};
};

}  // namespace serve
