#include "Helpers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <csignal>

namespace serve {

Helpers::Helpers(unsigned count) : count_(count) {
    if (count_ == 0) {
        return;
    }
    // A thread takes the mask of the one that made it: every signal blocked
    // in the helpers, so that the relay's thread hears each one.
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
    pool_ = std::make_unique<boost::asio::thread_pool>(count_);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

Helpers::~Helpers() { stop(); }

boost::asio::any_io_executor Helpers::strand(const boost::asio::any_io_executor& relay) {
    if (!pool_) {
        return relay;
    }
    return boost::asio::make_strand(pool_->get_executor());
}

void Helpers::ran() {
    const std::lock_guard held(lock_);
    if (--running_ == 0) {
        done_.notify_all();
    }
}

void Helpers::stop() {
    if (!pool_) {
        return;
    }
    {
        std::unique_lock held(lock_);
        done_.wait(held, [this] { return running_ == 0; });
    }
    // A handshake's read, still awaited on the stopped loop, counts as the
    // pool's work: stopped, not awaited.
    pool_->stop();
    pool_->join();
}

unsigned defaultThreads() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int count = 0;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        count = CPU_COUNT(&cores);
    }
    return std::max(2U, static_cast<unsigned>(count));
}

}  // namespace serve
