// One game's process, as the server sees it: started in its jail with its
// standard input and output on one socket, its standard error on the
// channel every game shares (under bubblewrap, one of its own: ErrorChannel.h),
// logged and capped, killed when the session says so, and reaped through
// the server. Nobody else touches its
// pid: the server reaps its own children, so the pid is the game's until
// then.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "Helpers.h"
#include "jail/Jail.h"
#include "session/ErrorChannel.h"

namespace serve {

class Game final : public std::enable_shared_from_this<Game>, private ErrorSink {
public:
    // What the log keeps of a game's standard error; the rest is counted
    // and thrown away without being copied.
    static constexpr std::size_t kErrorCap = ErrorChannel::kKept;

    // who names the player in the log, key is their address's, to which
    // the game's standard error is charged.
    Game(boost::asio::io_context& io, std::shared_ptr<ErrorChannel> errors, std::string who,
         std::string key);
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;
    Game(Game&&) = delete;
    Game& operator=(Game&&) = delete;
    ~Game() override;

    // What a start says, on the relay's thread: the game's process ID, or
    // -1 and the errno of why it cannot be had.
    using Started = std::function<void(pid_t pid, int error)>;
    // Makes the game's streams here and starts it in its jail on a helper,
    // whose thread waits for its exec; started hears how it went.
    void start(const JailPlan& plan, Helpers& helpers, Started started);
    pid_t pid() const { return pid_; }

    // The game's standard input and output, one socket: what is written to
    // it the game reads, what the game writes is read from it.
    boost::asio::posix::stream_descriptor& streams() { return streams_; }
    bool inputOpen() const { return inputOpen_; }
    // The end of the game's input; its output goes on.
    void closeInput();

    // SIGKILL, unless it has been reaped already.
    void kill() const;
    // The reaper's word: the game's process ended with this wait status.
    // Whatever it left in its process group goes with it, and whatever it
    // sends to standard error from now on is nobody's.
    void exited(int status);
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    // The rest of its standard error to the log, and how much was dropped.
    void endErrors();

private:
    void heard(const char* bytes, std::size_t kept, std::size_t sent) override;
    void ran(pid_t pid, int error, const JailFailure& failed, const Started& started);
    void logLines(bool all);

    boost::asio::io_context& io_;
    std::shared_ptr<ErrorChannel> errors_;
    std::shared_ptr<ErrorChannel> ownErrors_;  // under bubblewrap
    std::string who_;
    std::string key_;
    boost::asio::posix::stream_descriptor streams_;
    int gameEnd_ = -1;  // the game's end of its streams, until its start is over
    bool inputOpen_ = false;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool listened_ = false;  // its pid is known to the channel
    int status_ = 0;
    std::string errorLine_;  // the standard error not yet logged
    std::size_t errorBytes_ = 0;
};

}  // namespace serve
