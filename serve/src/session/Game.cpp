#include "session/Game.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <csignal>

#include "ops/Log.h"

namespace serve {
namespace {

namespace asio = boost::asio;

}  // namespace

Game::Game(asio::io_context& io, std::shared_ptr<ErrorChannel> errors, std::string who,
           std::string key)
    : io_(io),
      errors_(std::move(errors)),
      who_(std::move(who)),
      key_(std::move(key)),
      streams_(io) {}

Game::~Game() {
    if (gameEnd_ >= 0) {
        ::close(gameEnd_);
    }
    kill();
    if (listened_) {
        errors_->remove(pid_);
    }
    if (ownErrors_) {
        ownErrors_->close();
    }
}

void Game::start(const JailPlan& plan, Helpers& helpers, Started started) {
    // One socket for both ways: the game has its end as descriptors 0 and 1.
    std::array<int, 2> ends{-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        started(-1, errno);
        return;
    }
    // Under bubblewrap the writer is a grandchild, which nothing may name
    // once it has gone: a channel of the game's own.
    if (plan.kind == JailKind::bubblewrap) {
        ownErrors_ = std::make_shared<ErrorChannel>(io_);
        if (!ownErrors_->open(this)) {
            const int failure = errno;
            ownErrors_.reset();
            ::close(ends[0]);
            ::close(ends[1]);
            started(-1, failure);
            return;
        }
    }
    gameEnd_ = ends[1];
    streams_.assign(ends[0]);
    const int errors = ownErrors_ ? ownErrors_->gameEnd() : errors_->gameEnd();
    // The helper touches nothing of the game's but the descriptors it
    // hands the jail, and hands the game itself on to the relay's thread:
    // moved, so that the game is never let go on the helper's.
    helpers.run([self = shared_from_this(), &plan, input = gameEnd_, errors,
                 started = std::move(started)]() mutable {
        JailFailure failed;
        const pid_t pid = startGame(plan, input, input, errors, failed);
        const int error = errno;
        asio::io_context& io = self->io_;
        asio::post(io, [self = std::move(self), pid, error, failed,
                        started = std::move(started)]() mutable {
            self->ran(pid, error, failed, started);
        });
    });
}

void Game::ran(pid_t pid, int error, const JailFailure& failed, const Started& started) {
    if (failed.step != JailStep::none) {
        logFrom(key_, jailFailureLine(failed, who_));
    }
    ::close(gameEnd_);
    gameEnd_ = -1;
    if (ownErrors_) {
        ownErrors_->closeGameEnd();
    }
    pid_ = pid;
    if (pid_ < 0) {
        started(-1, error);
        return;
    }
    if (!ownErrors_) {
        errors_->add(pid_, this);
        listened_ = true;
    }
    inputOpen_ = true;
    boost::system::error_code ignored;
    streams_.non_blocking(true, ignored);
    started(pid_, 0);
}

void Game::closeInput() {
    if (inputOpen_ && streams_.is_open()) {
        ::shutdown(streams_.native_handle(), SHUT_WR);
    }
    inputOpen_ = false;
}

void Game::kill() const {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
    }
}

void Game::exited(int status) {
    reaped_ = true;
    status_ = status;
    if (listened_) {
        errors_->remove(pid_);
        listened_ = false;
    }
    // The group's ID is not reused while any of it lives.
    ::kill(-pid_, SIGKILL);
}

void Game::heard(const char* bytes, std::size_t kept, std::size_t sent) {
    const std::size_t room = kErrorCap > errorBytes_ ? kErrorCap - errorBytes_ : 0;
    errorLine_.append(bytes, std::min(room, kept));
    errorBytes_ += sent;
    logLines(false);
}

void Game::logLines(bool all) {
    std::size_t end = 0;
    while ((end = errorLine_.find('\n')) != std::string::npos) {
        logFrom(key_,
                "stderr " + who_ + ": " + escaped(std::string_view(errorLine_).substr(0, end)));
        errorLine_.erase(0, end + 1);
    }
    if (all && !errorLine_.empty()) {
        logFrom(key_, "stderr " + who_ + ": " + escaped(errorLine_));
        errorLine_.clear();
    }
}

void Game::endErrors() {
    // What the game wrote before it ended has come: the server drains the
    // shared channel as it reaps, and a game's own is drained here.
    if (ownErrors_) {
        ownErrors_->drain();
        ownErrors_->close();
    }
    logLines(true);
    if (errorBytes_ > kErrorCap) {
        logFrom(key_, "stderr " + who_ + ": " + std::to_string(errorBytes_ - kErrorCap) +
                          " more bytes dropped");
    }
    boost::system::error_code ignored;
    streams_.close(ignored);
}

}  // namespace serve
