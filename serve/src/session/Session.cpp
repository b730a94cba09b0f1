#include "session/Session.h"

#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "door/ProxyHeader.h"
#include "ops/Log.h"

namespace serve {
namespace {

namespace asio = boost::asio;

// How long a session waits for the game's output to end once its process
// has gone, and for a player to take the last line.
constexpr auto kLinger = std::chrono::seconds(2);
// At a stop, the same, within the server's own deadline (Server::stop).
constexpr auto kStopLinger = std::chrono::seconds(1);

}  // namespace

Session::Session(Games& games, std::uint64_t id, std::shared_ptr<Player> player, Peer peer,
                 Ticket ticket)
    : games_(games),
      generation_(games.current()),
      id_(id),
      player_(std::move(player)),
      game_(std::make_shared<Game>(games.shared().io, games.shared().errors, peer.who, peer.key)),
      peer_(std::move(peer)),
      ticket_(std::move(ticket)),
      started_(Clock::now()),
      lastLine_(started_),
      lastOutput_(started_) {}

void Session::start() {
    game_->start(generation_->plan(), games_.shared().helpers,
                 [self = shared_from_this()](pid_t pid, int error) { self->began(pid, error); });
}

void Session::began(pid_t pid, int error) {
    if (pid < 0) {
        logFrom(peer_.key, "cannot start a game for " + peer_.who + ": " + std::strerror(error));
        finished_ = true;
        ticket_.release();
        games_.startFailed(id_);
        player_->finish(
            "hexbrawl-serve: the server cannot start a game just now; try again in a minute.",
            [] {});
        return;
    }
    readPlayer();
    readGame();
    games_.wakeAt(id_, due());
    // The reaper may have heard of its end already; and a server that
    // stopped meanwhile ends it now.
    games_.started(id_, pid);
    if (decided_) {
        game_->kill();
    }
}

// A connection still there when the game's first bytes go out to it, or
// that says something first, is a player: from then on its session is
// logged, counted and recorded. One gone before that only knocked (nc -z,
// a load balancer's or Kubernetes' TCP probe), and leaves no trace but a
// count.
void Session::count() {
    if (counted_ || finished_) {
        return;
    }
    counted_ = true;
    logFrom(peer_.key, "start " + peer_.who);
    games_.ledger().metrics().started();
    if (games_.shared().recordings->on()) {
        recording_ =
            std::make_unique<Recording>(games_.shared().recordings, peer_.who, peer_.key, started_);
    }
}

void Session::record(char kind, const char* bytes, std::size_t size) {
    if (!recording_) {
        return;
    }
    if (kind == 'i') {
        recording_->input(bytes, size);
    } else {
        recording_->output(bytes, size);
    }
}

void Session::readPlayer() {
    player_->read(asio::buffer(fromPlayer_),
                  [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
                      self->onPlayer(error, got);
                  });
}

void Session::onPlayer(boost::system::error_code error, std::size_t got) {
    if (error) {
        if (finished_) {
            player_->drop();  // the player has read the last line and gone
        } else if (error == asio::error::eof && !playerGone_ && counted_) {
            playerClosedInput();
        } else {
            decide(Ending::left);
        }
        return;
    }
    if (finished_ || !game_->inputOpen()) {
        readPlayer();  // after the game: read and forget
        return;
    }
    if (!heard_ && looksLikeProxyHeader(std::string_view(fromPlayer_.data(), got))) {
        // Only a proxy the host trusts may say where a player comes from.
        games_.ledger().refused(peer_, Refusal::proxy, "a PROXY header from a sender not trusted");
    }
    heard_ = true;
    count();
    record('i', fromPlayer_.data(), got);
    if (std::memchr(fromPlayer_.data(), '\n', got) != nullptr) {
        lastLine_ = Clock::now();  // only a whole answer counts as being there
    }
    asio::async_write(game_->streams(), asio::buffer(fromPlayer_.data(), got),
                      [self = shared_from_this()](boost::system::error_code failed, std::size_t) {
                          if (failed) {
                              // The game has gone; what the player sends now goes nowhere.
                              self->game_->closeInput();
                          }
                          self->readPlayer();
                      });
}

// A half-close: the game reads the end of its input, and may still say
// something the player will read.
void Session::playerClosedInput() {
    inputClosed_ = true;
    inputClosedAt_ = Clock::now();
    game_->closeInput();
    games_.wakeAt(id_, due());
}

void Session::readGame() {
    game_->streams().async_read_some(
        asio::buffer(toPlayer_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
            self->onGame(error, got);
        });
}

void Session::onGame(boost::system::error_code error, std::size_t got) {
    if (error) {
        outputDone_ = true;
        maybeFinish();
        return;
    }
    lastOutput_ = Clock::now();
    spoke_ = true;
    watchForWin(toPlayer_.data(), got);
    if (!counted_ && !playerGone_ && player_->leftUnheard()) {
        // Closed or reset before the game first spoke, whichever the
        // server happened to hear first: a probe all the same.
        decide(Ending::left);
    }
    if (playerGone_ || finished_) {
        readGame();
        return;
    }
    count();
    record('o', toPlayer_.data(), got);
    lastWasLineEnd_ = toPlayer_[got - 1] == '\n';
    writing_ = true;
    writingSince_ = lastOutput_;
    games_.wakeAt(id_, writingSince_ + std::chrono::seconds(games_.shared().settings.grace));
    player_->write(asio::buffer(toPlayer_.data(), got),
                   [self = shared_from_this()](boost::system::error_code failed, std::size_t) {
                       self->writing_ = false;
                       if (failed) {
                           self->decide(Ending::left);
                       }
                       self->readGame();
                   });
}

// A won game is counted the moment it shows the flag, whatever happens to
// the session after.
void Session::watchForWin(const char* bytes, std::size_t size) {
    const std::string& win = generation_->winText();
    if (won_ || win.empty()) {
        return;
    }
    shown_.append(bytes, size);
    if (shown_.find(win) != std::string::npos) {
        won_ = true;
        shown_.clear();
        games_.ledger().metrics().solved();
        logFrom(peer_.key, "won " + peer_.who);
        return;
    }
    if (shown_.size() >= win.size()) {
        shown_.erase(0, shown_.size() - (win.size() - 1));
    }
}

void Session::exited(int status) {
    game_->exited(status);
    games_.wakeAt(id_, Clock::now() + kLinger);
    maybeFinish();
}

// The first decision holds; the game is killed, and a player who has gone
// or stopped reading is let go at once.
void Session::decide(Ending ending) {
    if (finished_) {
        return;
    }
    if (!decided_) {
        decided_ = ending;
    }
    if (ending == Ending::left || ending == Ending::stalled) {
        letPlayerGo();
    }
    game_->kill();
    maybeFinish();
}

// The server gives its games a second and a half to end: a player whose
// last words have not gone in a second is let go then, so that the end is
// logged before the server goes.
void Session::stop() {
    decide(Ending::stopping);
    if (!finished_) {
        games_.wakeAt(id_, Clock::now() + kStopLinger);
    }
}

void Session::letPlayerGo() {
    if (!playerGone_) {
        playerGone_ = true;
        player_->drop();
    }
}

Clock::time_point Session::due() const {
    if (finished_) {
        return Clock::time_point::max();
    }
    const auto& settings = games_.shared().settings;
    Clock::time_point when = started_ + std::chrono::seconds(settings.wall);
    if (!game_->reaped() && !decided_) {
        when =
            std::min(when, std::max(lastLine_, lastOutput_) + std::chrono::seconds(settings.idle));
    }
    if (inputClosed_) {
        when = std::min(when, inputClosedAt_ + std::chrono::seconds(settings.grace));
    }
    if (writing_) {
        when = std::min(when, writingSince_ + std::chrono::seconds(settings.grace));
    }
    if (game_->reaped() || decided_) {
        when = std::min(when, Clock::now() + kLinger);
    }
    return when;
}

void Session::tick(Clock::time_point now) {
    if (finished_) {
        return;
    }
    const auto& settings = games_.shared().settings;
    if (decided_ || game_->reaped()) {
        // The game has gone and its output has not ended, or the player
        // has not taken it: let go. A player still not reading is told
        // nothing more.
        if (writing_) {
            letPlayerGo();
        }
        outputDone_ = true;
        writing_ = false;
        if (game_->reaped()) {
            maybeFinish();
        }
        return;  // else SIGKILL has been sent, and the reaper finishes it
    }
    if (now >= started_ + std::chrono::seconds(settings.wall)) {
        decide(Ending::wall);
    } else if (writing_ && now >= writingSince_ + std::chrono::seconds(settings.grace)) {
        decide(Ending::stalled);
    } else if (inputClosed_ && now >= inputClosedAt_ + std::chrono::seconds(settings.grace)) {
        decide(Ending::left);
    } else if (now >= std::max(lastLine_, lastOutput_) + std::chrono::seconds(settings.idle)) {
        decide(Ending::idle);
    }
    games_.wakeAt(id_, due());
}

void Session::maybeFinish() {
    if (finished_ || !game_->reaped() || !(outputDone_ || playerGone_) ||
        (writing_ && !playerGone_)) {
        return;
    }
    if (!counted_ && (playerGone_ || decided_ == Ending::left)) {
        // A probe: the player was gone before it was one.
        finished_ = true;
        game_->endErrors();
        games_.ledger().metrics().probed();
        games_.forget(id_);
        ticket_.release();
        asio::post(games_.shared().io,
                   [self = shared_from_this()] { self->games_.closed(self->id_); });
        return;
    }
    count();
    finished_ = true;
    game_->endErrors();
    const auto& settings = games_.shared().settings;
    // The status as the jail reports it; in namespaces of our own, the CPU
    // limit's kill comes as a SIGKILL nobody here sent.
    int waitStatus = game_->status();
    const int status = gameStatus(generation_->plan(), waitStatus, decided_.has_value());
    if (WIFSIGNALED(waitStatus) && status == 128 + SIGXCPU) {
        waitStatus = SIGXCPU;
    }
    const Ending ending = endingOf(
        decided_.has_value(), decided_.value_or(Ending::over),
        {waitStatus, spoke_, inputClosed_, generation_->plan().kind == JailKind::bubblewrap});
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count() /
        100;
    games_.ledger().metrics().ended(ending, static_cast<double>(tenths) / 10);
    if (ending == Ending::jailFailed || spoke_) {
        games_.jailWorked(ending != Ending::jailFailed);
    }
    const std::string words =
        ending == Ending::failed
            ? failureWords(waitStatus, generation_->plan().kind == JailKind::bubblewrap)
            : logWords(ending, settings);
    games_.ledger().summariseLater();
    logFrom(peer_.key, "end " + peer_.who + " after " + std::to_string(tenths / 10) + "." +
                           std::to_string(tenths % 10) + " s: status " + std::to_string(status) +
                           ", " + endWords(ending, words, won_));
    games_.forget(id_);
    ticket_.release();
    // Weakly: the games hold the session until then, and a server that
    // stops meanwhile must not leave the session and its player holding
    // each other.
    auto closed = [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->games_.closed(self->id_);
        }
    };
    const std::string told = playerLine(ending, settings);
    if (playerGone_) {
        recording_.reset();
        asio::post(games_.shared().io, closed);
        return;
    }
    const std::string last = told.empty() ? told : (lastWasLineEnd_ ? "" : "\n") + told + "\n";
    if (recording_) {
        recording_->output(last.data(), last.size());
        recording_.reset();
    }
    player_->finish(last, closed);
}

}  // namespace serve
