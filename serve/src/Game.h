// One game's process, as the server sees it: started in its jail with its
// standard streams on pipes, its standard error logged and capped, killed
// when the session says so, and reaped through the server. Nobody else
// touches its pid.
#pragma once

#include <sys/types.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <string>

#include "Jail.h"

namespace serve {

class Game : public std::enable_shared_from_this<Game> {
public:
    // What the log keeps of a game's standard error; the rest is counted
    // and thrown away without being copied.
    static constexpr std::size_t kErrorCap = 4096;

    // who names the player in the log, key is their address's, to which
    // the game's standard error is charged.
    Game(boost::asio::io_context& io, std::string who, std::string key);
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;
    Game(Game&&) = delete;
    Game& operator=(Game&&) = delete;
    ~Game();

    // Forks and execs the game; false (errno set) when it cannot be had.
    bool start(const JailPlan& plan);
    pid_t pid() const { return pid_; }

    boost::asio::posix::stream_descriptor& input() { return input_; }
    boost::asio::posix::stream_descriptor& output() { return output_; }
    void closeInput();

    // SIGKILL, unless it has been reaped already.
    void kill() const;
    // The reaper's word: the game's process ended with this wait status.
    // Whatever it left in its process group goes with it.
    void exited(int status);
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    // The rest of its standard error to the log, and how much was dropped.
    void endErrors();

private:
    void readErrors();
    void discardErrors();
    void logLines(bool all);

    std::string who_;
    std::string key_;
    boost::asio::posix::stream_descriptor input_;
    boost::asio::posix::stream_descriptor output_;
    boost::asio::posix::stream_descriptor errors_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    int devNull_ = -1;
    std::string errorLine_;  // the standard error not yet logged
    std::size_t errorBytes_ = 0;
    std::array<char, 1024> errorChunk_{};
};

}  // namespace serve
