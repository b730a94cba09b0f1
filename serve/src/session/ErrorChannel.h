// Every game's standard error, on one socket pair made at start: each game
// gets the same sending end as its descriptor 2, and writes datagrams on
// it; the server's end asks the kernel to name each sender's process
// (SO_PASSCRED), which names the game. Two descriptors for all the games,
// where a pipe each cost the server one a game.
//
// Under bubblewrap the game is a grandchild of the process the server
// starts, and may have ended, and been reaped by bubblewrap's init, before
// its last datagram is read: nothing then names its game. There each game
// has a channel of its own, whose every datagram is that game's.
//
// Judged as an attacker's: what a sender claims is never believed but its
// process as the kernel names it; a datagram from a process that plays no
// more is dropped; every descriptor that comes is closed; and the server
// drains the socket a bounded turn at a time, so that a flood holds up no
// other game. Nothing is ever sent to the games' end, so a game reading it
// hears nothing.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace serve {

// Whoever a game's standard error goes to.
class ErrorSink {
public:
    ErrorSink() = default;
    ErrorSink(const ErrorSink&) = delete;
    ErrorSink& operator=(const ErrorSink&) = delete;
    ErrorSink(ErrorSink&&) = delete;
    ErrorSink& operator=(ErrorSink&&) = delete;
    virtual ~ErrorSink() = default;

    // One datagram: kept of its bytes are here, of sent in all; the rest
    // was never copied.
    virtual void heard(const char* bytes, std::size_t kept, std::size_t sent) = 0;
};

class ErrorChannel : public std::enable_shared_from_this<ErrorChannel> {
public:
    // What one datagram may leave to be read: a game's whole share of the
    // log (Game::kErrorCap).
    static constexpr std::size_t kKept = 4096;

    explicit ErrorChannel(boost::asio::io_context& io);
    ~ErrorChannel();
    ErrorChannel(const ErrorChannel&) = delete;
    ErrorChannel& operator=(const ErrorChannel&) = delete;
    ErrorChannel(ErrorChannel&&) = delete;
    ErrorChannel& operator=(ErrorChannel&&) = delete;

    // Makes the pair and starts listening; false, errno set, if it cannot.
    // With only, the channel is that one game's: whoever sends is heard as
    // it, and the games' end is closed once its game has it.
    bool open(ErrorSink* only = nullptr);
    // The end every game gets as its standard error.
    int gameEnd() const { return gameEnd_; }
    void closeGameEnd();
    // Nothing more is heard.
    void close();

    // Whatever pid sends goes to sink from now on, and what it sent before
    // while held as a stranger's.
    void add(pid_t pid, ErrorSink* sink);
    // While games are starting, a game may write before its start has
    // said who it is: what comes from a process no game is known as is
    // held, up to a game's share, marked with newest, the last start begun;
    // 0 holds nothing more.
    void holdStrangers(std::uint64_t newest) { holding_ = newest; }
    // Every start up to oldest is over: what was held before it is nobody's.
    void forgetStrangersBefore(std::uint64_t oldest);
    // Whatever that process sends from now on is dropped.
    void remove(pid_t pid);
    // Everything waiting now, at once. Called as games are reaped: what a
    // game wrote before it ended is its own before its process ID can be
    // another game's.
    void drain();

private:
    // Up to most datagrams; true if the socket has none left.
    bool receive(std::size_t most);
    ErrorSink* senderOf(pid_t pid) const;
    void wait();
    void turn();

    boost::asio::posix::stream_descriptor serverEnd_;
    int gameEnd_ = -1;
    ErrorSink* only_ = nullptr;
    std::size_t mostQueued_ = 0;  // datagrams the socket can hold at once
    std::unordered_map<pid_t, ErrorSink*> sinks_;
    struct Held {
        std::string bytes;
        std::size_t sent = 0;
        std::uint64_t newest = 0;
    };
    // The most strangers held at once: more than games start at once.
    static constexpr std::size_t kMostHeld = 256;
    std::uint64_t holding_ = 0;
    std::unordered_map<pid_t, Held> held_;
};

}  // namespace serve
