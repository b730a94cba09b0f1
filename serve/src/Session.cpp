/*
 * Runs one game as a child process on three pipes and relays its bytes on the server's event loop.
 * readPlayer fills the game's input, readGame passes its output to the player, and readErrors puts
 * its standard error in the log; each starts its next read only when it has dealt with the last.
 * due works out the next deadline, the server wakes the session then, and tick acts on what has
 * passed. endGame notes the first cause and kills the process, exited takes its wait status, and
 * maybeFinish closes the session once process, output and last write are done.
 */
#include "Session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>

#include "Log.h"

namespace serve {
namespace {

namespace asio = boost::asio;

// What the log keeps of a game's standard error; the rest is counted.
constexpr std::size_t kErrorCap = 4096;
// How long a session waits for the game's output to end once its process
// has gone, and for a player to take the last line.
constexpr auto kLinger = std::chrono::seconds(2);

std::string seconds(int count) { return std::to_string(count) + " s"; }

}  // namespace

// The idle clock runs from the start, before anyone has said a thing. lastLine_ and lastOutput_
// copy started_, so started_ has to stay declared before them in the class: members are
// initialised in that order, not in the order of this list.
Session::Session(Server& server, std::unique_ptr<Player> player, std::string who, std::string key)
    : server_(server),
      player_(std::move(player)),
      who_(std::move(who)),
      key_(std::move(key)),
      toGame_(server.io()),
      fromGame_(server.io()),
      errors_(server.io()),
      started_(Clock::now()),
      lastLine_(started_),
      lastOutput_(started_) {}

bool Session::start() {
    std::array<int, 2> input{};
    std::array<int, 2> output{};
    std::array<int, 2> errors{};
    // O_CLOEXEC keeps these ends out of the other programs the server starts; a copy held
    // elsewhere would keep a pipe open after its game had gone. The arrays begin as zeros, so
    // after a failure a zero marks an end that was never opened.
    if (pipe2(input.data(), O_CLOEXEC) != 0 || pipe2(output.data(), O_CLOEXEC) != 0 ||
        pipe2(errors.data(), O_CLOEXEC) != 0) {
        for (const int fd : {input[0], input[1], output[0], output[1], errors[0], errors[1]}) {
            if (fd > 0) {
                close(fd);
            }
        }
        logLine("cannot start a game for " + who_ + ": " + std::strerror(errno));
        player_->finish(
            "hexbrawl-serve: the server cannot start a game just now; try again in a minute.",
            [] {});
        return false;
    }
    pid_ = startGame(server_.plan(), input[0], output[1], errors[1]);
    // Saved at once, since the calls that follow may change errno before it is logged.
    const int failure = errno;
    // The server lets go of the game's ends. If it kept the writing end of the output, readGame
    // would never see that output end, even with the game gone.
    close(input[0]);
    close(output[1]);
    close(errors[1]);
    // From here the descriptors own the server's ends and close them when the session goes, also
    // on the failure path just below.
    toGame_.assign(input[1]);
    fromGame_.assign(output[0]);
    errors_.assign(errors[0]);
    if (pid_ < 0) {
        logLine("cannot start a game for " + who_ + ": " + std::strerror(failure));
        player_->finish(
            "hexbrawl-serve: the server cannot start a game just now; try again in a minute.",
            [] {});
        return false;
    }
    toGame_.non_blocking(true);
    fromGame_.non_blocking(true);
    errors_.non_blocking(true);
    logLine("start " + who_);
    server_.metrics().started();
    if (server_.recordings().on()) {
        recording_ = std::make_unique<Recording>(server_.recordings(), who_);
    }
    readPlayer();
    readGame();
    readErrors();
    server_.wakeAt(this, due());
    return true;
}

void Session::readPlayer() {
    player_->read(asio::buffer(fromPlayer_), [self = shared_from_this()](
                                                 boost::system::error_code error, std::size_t got) {
        if (error) {
            if (self->finished_) {
                self->player_->drop();  // the player has read the last line and gone
                return;
            }
            if (error == asio::error::eof && !self->playerGone_) {
                // A half-close: the game reads the end of its input, and
                // may still say something the player will read.
                self->inputClosed_ = true;
                // The game now has the grace period to finish by itself. This deadline may come
                // before the one the server knows, so it is given the new one. No further read is
                // started on the player here; a failed write is what shows later that they have
                // gone.
                self->inputClosedAt_ = Clock::now();
                boost::system::error_code ignored;
                self->toGame_.close(ignored);
                self->server_.wakeAt(self.get(), self->due());
            } else {
                self->endGame(End::left);
            }
            return;
        }
        // Reading goes on although the bytes are of no use, because a read that fails is how the
        // session learns that the player has left.
        if (self->finished_ || !self->toGame_.is_open()) {
            self->readPlayer();  // after the game: read and forget
            return;
        }
        if (self->recording_) {
            self->recording_->input(self->fromPlayer_.data(), got);
        }
        if (std::memchr(self->fromPlayer_.data(), '\n', got) != nullptr) {
            // Bytes without a newline leave the idle clock alone: "12" changes nothing, "12\n"
            // sets it back.
            self->lastLine_ = Clock::now();  // only a whole answer counts as being there
        }
        // The next read waits for this write, as both use fromPlayer_. It also slows the player to
        // the game's pace: while the game's pipe is full, nothing more is taken from the
        // connection.
        asio::async_write(self->toGame_, asio::buffer(self->fromPlayer_.data(), got),
                          [self](boost::system::error_code failed, std::size_t) {
                              if (failed) {
                                  // The game has gone; what the player sends
                                  // now goes nowhere.
                                  boost::system::error_code ignored;
                                  self->toGame_.close(ignored);
                              }
                              self->readPlayer();
                          });
    });
}

void Session::readGame() {
    fromGame_.async_read_some(asio::buffer(toPlayer_), [self = shared_from_this()](
                                                           boost::system::error_code error,
                                                           std::size_t got) {
        if (error) {
            self->outputDone_ = true;
            self->maybeFinish();
            return;
        }
        self->lastOutput_ = Clock::now();
        self->spoke_ = true;
        // With the player gone the output is still read and thrown away, until the pipe ends and
        // outputDone_ is set.
        if (self->playerGone_) {
            self->readGame();
            return;
        }
        if (self->recording_) {
            self->recording_->output(self->toPlayer_.data(), got);
        }
        self->lastWasLineEnd_ = self->toPlayer_[got - 1] == '\n';
        self->writing_ = true;
        self->writingSince_ = self->lastOutput_;
        // A write that has not completed within the grace period counts as a player who has
        // stopped reading; tick then ends the game as stalled.
        self->server_.wakeAt(
            self.get(), self->writingSince_ + std::chrono::seconds(self->server_.settings().grace));
        self->player_->write(asio::buffer(self->toPlayer_.data(), got),
                             [self](boost::system::error_code failed, std::size_t) {
                                 // writing_ falls before anything else, so that maybeFinish is not
                                 // held back by a write that is over. Reading goes on even after a
                                 // failure, and it is the next read that finds the end of the
                                 // output.
                                 self->writing_ = false;
                                 if (failed) {
                                     self->endGame(End::left);
                                 }
                                 self->readGame();
                             });
    });
}

void Session::readErrors() {
    errors_.async_read_some(
        asio::buffer(errorChunk_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
            if (error) {
                self->errorsDone_ = true;
                return;
            }
            // Room is what remains of the cap. With 4000 bytes seen and 500 arriving, 96 are kept
            // and errorBytes_ becomes 4500, so 404 are later reported as dropped. Reading
            // continues past the cap, or the game could block on a full pipe.
            const std::size_t room =
                kErrorCap > self->errorBytes_ ? kErrorCap - self->errorBytes_ : 0;
            self->errorLine_.append(self->errorChunk_.data(), std::min(room, got));
            self->errorBytes_ += got;
            self->logErrors(false);
            self->readErrors();
        });
}

// The game's standard error, a log line per line; with all, what is left
// too, and how much was dropped.
void Session::logErrors(bool all) {
    std::size_t end = 0;
    while ((end = errorLine_.find('\n')) != std::string::npos) {
        logLine("stderr " + who_ + ": " + escaped(std::string_view(errorLine_).substr(0, end)));
        errorLine_.erase(0, end + 1);
    }
    if (!all) {
        return;
    }
    if (!errorLine_.empty()) {
        logLine("stderr " + who_ + ": " + escaped(errorLine_));
        errorLine_.clear();
    }
    if (errorBytes_ > kErrorCap) {
        logLine("stderr " + who_ + ": " + std::to_string(errorBytes_ - kErrorCap) +
                " more bytes dropped");
    }
}

void Session::exited(int status) {
    reaped_ = true;
    status_ = status;
    // Nothing of the session outlives its game: the game's process group
    // goes with it (the group's ID is not reused while any of it lives).
    kill(-pid_, SIGKILL);
    // Output written just before the end may still be in the pipe, and readGame goes on fetching
    // it. The wake bounds that wait: after kLinger, tick gives up on the rest.
    server_.wakeAt(this, Clock::now() + kLinger);
    maybeFinish();
}

void Session::endGame(End end) {
    // The first cause stands. A player who leaves while a game is being ended for idleness does
    // not change the reason logged, though they are still dropped below.
    if (end_ == End::none && !finished_) {
        end_ = end;
    }
    if (end == End::left || end == End::stalled) {
        if (!playerGone_) {
            playerGone_ = true;
            player_->drop();
        }
    }
    // Once the process has been reaped its ID may belong to another, so no signal is sent to it
    // any more.
    if (!reaped_) {
        kill(pid_, SIGKILL);
    }
    maybeFinish();
}

void Session::stop() { endGame(End::stopping); }

// The earliest of the deadlines that apply now. With a wall of 3600 s, an idle limit of 300 s and
// the last sign of life from either side at 100 s, it is 400 s after the start. A finished session
// has none, hence max().
Clock::time_point Session::due() const {
    if (finished_) {
        return Clock::time_point::max();
    }
    const auto& settings = server_.settings();
    Clock::time_point when = started_ + std::chrono::seconds(settings.wall);
    if (!reaped_ && end_ == End::none) {
        when =
            std::min(when, std::max(lastLine_, lastOutput_) + std::chrono::seconds(settings.idle));
    }
    if (inputClosed_) {
        when = std::min(when, inputClosedAt_ + std::chrono::seconds(settings.grace));
    }
    if (writing_) {
        when = std::min(when, writingSince_ + std::chrono::seconds(settings.grace));
    }
    if (reaped_ || end_ != End::none) {
        when = std::min(when, Clock::now() + kLinger);
    }
    return when;
}

void Session::tick(Clock::time_point now) {
    if (finished_) {
        return;
    }
    const auto& settings = server_.settings();
    if (end_ != End::none || reaped_) {
        // The game has gone and its output has not ended, or the player
        // has not taken it: let go.
        if (!playerGone_) {
            playerGone_ = writing_;  // a player still not reading is told nothing more
            if (playerGone_) {
                player_->drop();
            }
        }
        // Neither the output nor a write is waited for any longer. Only the reaping may still be
        // missing, and then exited calls maybeFinish, which goes straight through.
        outputDone_ = true;
        writing_ = false;
        if (!reaped_) {
            return;  // SIGKILL has been sent; the reaper finishes it
        }
        maybeFinish();
        return;
    }
    // The order decides the reason when several limits have passed: the wall comes first and
    // idleness last, so a player who stopped reading is logged as such and not as idle.
    if (now >= started_ + std::chrono::seconds(settings.wall)) {
        endGame(End::wall);
    } else if (writing_ && now >= writingSince_ + std::chrono::seconds(settings.grace)) {
        endGame(End::stalled);
    } else if (inputClosed_ && now >= inputClosedAt_ + std::chrono::seconds(settings.grace)) {
        endGame(End::left);
    } else if (now >= std::max(lastLine_, lastOutput_) + std::chrono::seconds(settings.idle)) {
        endGame(End::idle);
    }
    server_.wakeAt(this, due());
}

// The log's word for how the game ended, and the line that tells the player.
std::string Session::reason(std::string& told) const {
    const auto& settings = server_.settings();
    // Compared below as a shell would give it: 128 plus the number for a death by signal, so 137
    // reads as SIGKILL. The causes in end_ come first, because the SIGKILL sent by endGame says
    // nothing about why.
    const int status = gameStatus(server_.plan(), status_, end_ != End::none);
    const bool cpu = status == 128 + SIGXCPU;
    switch (end_) {
        case End::idle:
            told = "hexbrawl-serve: nothing came from you for " + seconds(settings.idle) +
                   "; goodbye.";
            return "idle for " + seconds(settings.idle);
        case End::wall:
            told = "hexbrawl-serve: a game lasts at most " + seconds(settings.wall) +
                   ", and this one has; goodbye.";
            return "wall of " + seconds(settings.wall);
        case End::stopping:
            told = "hexbrawl-serve: the server is stopping; goodbye.";
            return "server stopping";
        case End::left:
            // told stays empty here and for a stalled player: endGame has dropped both, and nobody
            // is there to read it.
            return "player left";
        case End::stalled:
            return "player stopped reading";
        case End::cpu:
        case End::none:
            break;
    }
    if (cpu) {
        told = "hexbrawl-serve: the game used all its " + seconds(settings.cpu) +
               " of CPU time; goodbye.";
        return "CPU limit of " + seconds(settings.cpu);
    }
    if (status == 0) {
        told = "hexbrawl-serve: the game is over; thank you for playing.";
        return "gave up or died";
    }
    if (status == 1 && !spoke_) {
        // Every game greets its player first: a game that said nothing never
        // started, and bubblewrap says why on standard error.
        told = "hexbrawl-serve: the game could not be started; sorry.";
        return "jail failed";
    }
    // Asked before the bad answer, since both end with status 1 and only inputClosed_ tells them
    // apart.
    if (status == 1 && inputClosed_) {
        told = "hexbrawl-serve: your side of the connection closed, so the game ended.";
        return "input closed";
    }
    if (status == 1) {
        told =
            "hexbrawl-serve: the game ended on an answer it cannot take: answers are whole numbers "
            "only, "
            "one of those offered.";
        return "bad answer";
    }
    told = "hexbrawl-serve: the game failed; sorry.";
    if (status == 126) {
        return "jail failed";
    }
    if (status > 128) {
        const char* name = sigabbrev_np(status - 128);
        return std::string("killed by SIG") +
               (name != nullptr ? name : std::to_string(status - 128));
    }
    return "exited with " + std::to_string(status);
}

void Session::maybeFinish() {
    // Four things hold the end back: it has been done already, the process is not reaped, a player
    // still there may get more output, or a write to them is under way. The last line must not
    // overtake that write. Every event that changes one of these calls here again, directly or
    // through the next read.
    if (finished_ || !reaped_ || !(outputDone_ || playerGone_) || (writing_ && !playerGone_)) {
        return;
    }
    finished_ = true;
    logErrors(true);
    std::string told;
    const std::string why = reason(told);
    const int status = gameStatus(server_.plan(), status_, end_ != End::none);
    // Whole tenths, cut and not rounded: 12345 ms gives 123, logged as 12.3 s.
    const auto tenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count() /
        100;
    server_.metrics().ended(why, static_cast<double>(tenths) / 10);
    logLine("end " + who_ + " after " + std::to_string(tenths / 10) + "." +
            std::to_string(tenths % 10) + " s: status " + std::to_string(status) + ", " + why);
    boost::system::error_code ignored;
    toGame_.close(ignored);
    fromGame_.close(ignored);
    errors_.close(ignored);
    server_.forget(this);
    auto self = shared_from_this();
    // The callback holds the session until the player is done with, which may be well after this
    // method returns.
    auto closed = [self] { self->server_.closed(self.get()); };
    if (playerGone_) {
        recording_.reset();
        // Posted rather than called, so that the server hears of it from the loop and not in the
        // middle of the endGame, tick or exited that led here.
        asio::post(server_.io(), closed);
        return;
    }
    // If the game stopped in the middle of a line, such as at a prompt, a newline goes first so
    // that the server's words get a line of their own.
    const std::string last = told.empty() ? told : (lastWasLineEnd_ ? "" : "\n") + told + "\n";
    if (recording_) {
        recording_->output(last.data(), last.size());
        recording_.reset();
    }
    player_->finish(last, closed);
}

}  // namespace serve
