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
    for (unsigned i = 0; i < count_; ++i) {
        starters_.push_back(std::make_unique<Starter>());
        threads_.emplace_back([this, starter = starters_.back().get()] { serve(*starter); });
    }
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
}

Helpers::~Helpers() { stop(); }

void Helpers::run(std::function<void()> work) {
    if (count_ == 0) {
        work();
        return;
    }
    std::unique_lock held(lock_);
    if (idle_.empty()) {
        queued_.push_back(std::move(work));
        return;
    }
    Starter* starter = idle_.back();
    idle_.pop_back();
    starter->work = std::move(work);
    held.unlock();
    starter->wake.notify_one();
}

void Helpers::serve(Starter& self) {
    std::unique_lock held(lock_);
    for (;;) {
        if (!queued_.empty()) {
            self.work = std::move(queued_.front());
            queued_.pop_front();
        } else if (!self.work) {
            if (stopping_) {
                return;
            }
            idle_.push_back(&self);
            self.wake.wait(held, [&] { return self.work || stopping_; });
            if (!self.work) {
                std::erase(idle_, &self);
                continue;
            }
        }
        std::function<void()> work = std::move(self.work);
        self.work = nullptr;
        held.unlock();
        work();
        work = nullptr;  // what it held goes here, before the next
        held.lock();
    }
}

boost::asio::any_io_executor Helpers::strand(const boost::asio::any_io_executor& relay) {
    if (!pool_) {
        return relay;
    }
    return boost::asio::make_strand(pool_->get_executor());
}

void Helpers::stop() {
    {
        const std::lock_guard held(lock_);
        stopping_ = true;
    }
    for (const auto& starter : starters_) {
        starter->wake.notify_one();
    }
    for (std::thread& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    // A handshake's read, still awaited on the stopped loop, counts as the
    // pool's work: stopped, not awaited.
    if (pool_) {
        pool_->stop();
        pool_->join();
    }
}

unsigned defaultThreads() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int count = 0;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        count = CPU_COUNT(&cores);
    }
    return std::max(6U, static_cast<unsigned>(count));
}

}  // namespace serve
