#include "session/Game.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    kill();
    if (listened_) {
        errors_->remove(pid_);
    }
    if (ownErrors_) {
        ownErrors_->close();
    }
}

bool Game::start(const JailPlan& plan) {
    // One socket for both ways: the game has its end as descriptors 0 and 1.
    std::array<int, 2> ends{-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return false;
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
            errno = failure;
            return false;
        }
    }
    JailFailure failed;
    pid_ = startGame(plan, ends[1], ends[1],
                     ownErrors_ ? ownErrors_->gameEnd() : errors_->gameEnd(), failed);
    const int failure = errno;
    if (failed.step != JailStep::none) {
        logFrom(key_, jailFailureLine(failed, who_));
    }
    ::close(ends[1]);
    streams_.assign(ends[0]);
    if (ownErrors_) {
        ownErrors_->closeGameEnd();
    }
    if (pid_ < 0) {
        errno = failure;
        return false;
    }
    if (!ownErrors_) {
        errors_->add(pid_, this);
        listened_ = true;
    }
    inputOpen_ = true;
    boost::system::error_code ignored;
    streams_.non_blocking(true, ignored);
    return true;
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
