// One player's game: the jailed process, the relay between it and the
// player, the session's clocks, and the line that tells the player why it
// ended.
#pragma once

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>

#include "Player.h"
#include "Recording.h"
#include "Server.h"

namespace serve {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, std::unique_ptr<Player> player, std::string who, std::string key);

    // Starts the game; false if it could not be started (the player has
    // then been told).
    bool start();
    pid_t pid() const { return pid_; }
    const std::string& key() const { return key_; }

    // The game's process has ended with this wait status.
    void exited(int status);
    // The server's timer: whatever is due now.
    void tick(Clock::time_point now);
    // The server is stopping.
    void stop();

private:
    enum class End { none, idle, wall, cpu, stopping, left, stalled };

    void readPlayer();
    void readGame();
    void readErrors();
    void endGame(End end);
    void maybeFinish();
    void logErrors(bool all);
    Clock::time_point due() const;
    std::string reason(std::string& told) const;

    Server& server_;
    std::unique_ptr<Player> player_;
    std::unique_ptr<Recording> recording_;
    std::string who_;
    std::string key_;
    boost::asio::posix::stream_descriptor toGame_;
    boost::asio::posix::stream_descriptor fromGame_;
    boost::asio::posix::stream_descriptor errors_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    bool outputDone_ = false;
    bool errorsDone_ = false;
    bool writing_ = false;      // a write to the player is under way
    bool inputClosed_ = false;  // the player closed their side
    bool playerGone_ = false;
    bool finished_ = false;
    bool spoke_ = false;          // the game has written something
    bool lastWasLineEnd_ = true;  // of what the player was sent
    End end_ = End::none;
    Clock::time_point started_;
    Clock::time_point lastLine_;    // the player's last whole answer
    Clock::time_point lastOutput_;  // the game's last bytes
    Clock::time_point writingSince_;
    Clock::time_point inputClosedAt_;
    std::string errorLine_;  // the game's standard error, this far
    std::size_t errorBytes_ = 0;
    std::array<char, 4096> fromPlayer_{};
    std::array<char, 4096> toPlayer_{};
    std::array<char, 1024> errorChunk_{};
};

}  // namespace serve
