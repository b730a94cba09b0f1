// The threads beside the one that relays every game: starters start the
// games, and a pool does the TLS handshakes' cryptography, so that a player's relay never
// waits behind another connection's start or handshake. They touch nothing
// the relay's thread owns: each piece of work hands its result back to that
// thread, where everything else happens.
//
// With none (--threads 1) the relay's thread does it all, as a server with
// one thread does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace serve {

class Helpers {
public:
    // count threads of each kind beside the relay's, starters and the
    // handshakes' pool; 0 for none. They take no signal: every signal
    // comes to the relay's thread.
    explicit Helpers(unsigned count);
    ~Helpers();
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    Helpers(Helpers&&) = delete;
    Helpers& operator=(Helpers&&) = delete;

    unsigned count() const { return count_; }

    // Runs work on a starter, or at once here where there is none. work may
    // block (a game's start waits for its child's exec), and hands its
    // result back to the relay's thread itself. The starter that went idle
    // last takes it, so that one player after another keeps one thread,
    // its core and its caches warm, and more spread only as more come at once.
    void run(std::function<void()> work);

    // Where one connection's TLS handshake computes: a strand of the
    // handshakes' pool, or relay itself where there are none.
    boost::asio::any_io_executor strand(const boost::asio::any_io_executor& relay);

    // The starters finish the work run() gave them and go, and the pool
    // goes, leaving the handshakes where they are (main.cpp: the loop
    // outlives this).
    void stop();

private:
    struct Starter {
        std::condition_variable wake;
        std::function<void()> work;
    };
    void serve(Starter& self);

    unsigned count_;
    std::mutex lock_;
    bool stopping_ = false;
    std::deque<std::function<void()>> queued_;  // while every starter is busy
    std::vector<Starter*> idle_;                // the last to go idle at the back
    std::vector<std::unique_ptr<Starter>> starters_;
    std::vector<std::thread> threads_;
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

// The threads in all by default: one for each core this process may run
// on, and at least six, so that a start never holds up a relay. A starter
// spends a start waiting, through the child's set-up until its exec, not
// computing: on two cores a lone starter fell behind at 2 000 new games a
// second with the cores a third idle, where five kept up.
unsigned defaultThreads();

}  // namespace serve
