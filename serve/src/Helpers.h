// The threads beside the one that relays every game: they start the games
// and do the TLS handshakes' cryptography, so that a player's relay never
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
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

namespace serve {

class Helpers {
public:
    // count threads beside the relay's; 0 for none. They take no signal:
    // every signal comes to the relay's thread.
    explicit Helpers(unsigned count);
    ~Helpers();
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    Helpers(Helpers&&) = delete;
    Helpers& operator=(Helpers&&) = delete;

    unsigned count() const { return count_; }

    // Runs work on a helper, or at once here where there is none. work may
    // block (a game's start waits for its child's exec), and hands its
    // result back to the relay's thread itself.
    template <class Work>
    void run(Work&& work) {
        if (!pool_) {
            std::forward<Work>(work)();
            return;
        }
        {
            const std::lock_guard held(lock_);
            ++running_;
        }
        boost::asio::post(*pool_, [this, work = std::forward<Work>(work)]() mutable {
            work();
            ran();
        });
    }

    // Where one connection's TLS handshake computes: a strand of the
    // helpers, or relay itself where there are none.
    boost::asio::any_io_executor strand(const boost::asio::any_io_executor& relay);

    // The helpers finish the work run() gave them and go, leaving the
    // handshakes where they are (main.cpp: the loop outlives this).
    void stop();

private:
    void ran();

    unsigned count_;
    std::mutex lock_;
    std::condition_variable done_;
    std::size_t running_ = 0;  // work of run()'s not yet done
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

// The threads in all by default: one for each core this process may run
// on, and at least two, so that a start never holds up a relay.
unsigned defaultThreads();

}  // namespace serve
