// One player's game: the relay between the player and the game's process,
// the session's clocks, and the line that tells the player why it ended.
//
// A session runs in steps: start the game; relay both ways (the player's
// whole lines in, the game's bytes out as they come); watch the clocks;
// decide how it ends (the first decision holds); and, once the game has
// been reaped and its output has ended or nobody reads it, finish: one log
// line, one count, and the player's last line.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "door/Address.h"
#include "door/Caps.h"
#include "session/Ending.h"
#include "session/Game.h"
#include "session/Games.h"
#include "session/Generation.h"
#include "session/Player.h"
#include "session/Recording.h"

namespace serve {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Games& games, std::uint64_t id, std::shared_ptr<Player> player, Peer peer,
            Ticket ticket);

    // Starts the game on a helper; the relay begins once it runs. One that
    // cannot be started tells its player so, and the session goes.
    void start();
    pid_t pid() const { return game_->pid(); }

    // The reaper's word: the game's process ended with this wait status.
    void exited(int status);
    // The session's clocks: whatever is due now.
    void tick(Clock::time_point now);
    // The server is stopping.
    void stop();

private:
    void began(pid_t pid, int error);
    void readPlayer();
    void onPlayer(boost::system::error_code error, std::size_t got);
    void readGame();
    void count();
    void record(char kind, const char* bytes, std::size_t size);
    void watchForWin(const char* bytes, std::size_t size);
    void onGame(boost::system::error_code error, std::size_t got);
    void playerClosedInput();
    void decide(Ending ending);
    void letPlayerGo();
    void maybeFinish();
    Clock::time_point due() const;

    Games& games_;
    // The flag and program this game started with, whatever comes after.
    std::shared_ptr<const Generation> generation_;
    std::uint64_t id_;  // among the games
    std::shared_ptr<Player> player_;
    std::shared_ptr<Game> game_;
    std::unique_ptr<Recording> recording_;
    Peer peer_;
    Ticket ticket_;  // the game's place in the caps, given back as the session goes

    std::optional<Ending> decided_;  // by the session, before the game ended by itself
    bool outputDone_ = false;        // the game's output has ended, or is no longer awaited
    bool writing_ = false;           // a write to the player is under way
    bool inputClosed_ = false;       // the player closed their side
    bool playerGone_ = false;        // nothing more goes to the player
    bool finished_ = false;
    bool spoke_ = false;    // the game has written something
    bool heard_ = false;    // the player has sent something
    bool won_ = false;      // the game has shown the whole flag
    bool counted_ = false;  // a session, not a probe: logged and counted

    std::string shown_;           // the game's last bytes, as long as the win's text
    bool lastWasLineEnd_ = true;  // of what the player was sent

    Clock::time_point started_;
    Clock::time_point lastLine_;    // the player's last whole answer
    Clock::time_point lastOutput_;  // the game's last bytes
    Clock::time_point writingSince_;
    Clock::time_point inputClosedAt_;
    std::array<char, 4096> fromPlayer_{};
    std::array<char, 4096> toPlayer_{};
};

}  // namespace serve
