/*
 * Runs one game process over three pipes and drains its standard error under a cap. start gives
 * the game its ends, keeps the others non-blocking and begins a chain of reads that logs whole
 * lines, then turns to discarding once kErrorCap bytes have come. exited records the wait status,
 * and endErrors empties the pipe, logs the remainder and closes everything. The pending handler
 * holds a shared pointer, so a Game must be owned by one before start and outlives its last read.
 */
#include "Game.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "Log.h"

namespace serve {
namespace {

namespace asio = boost::asio;

// A flood is thrown away a pipe's worth at a time.
constexpr int kErrorPipeSize = 1024 * 1024;

void closeAll(const std::array<int, 6>& fds) {
    for (const int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace

Game::Game(asio::io_context& io, std::string who, std::string key)
    : who_(std::move(who)), key_(std::move(key)), input_(io), output_(io), errors_(io) {}

Game::~Game() {
    kill();
    if (devNull_ >= 0) {
        ::close(devNull_);
    }
}

bool Game::start(const JailPlan& plan) {
    std::array<int, 6> fds{-1, -1, -1, -1, -1, -1};
    // Even places are read ends and odd ones write ends: 0 and 1 carry input, 2 and 3 output, 4
    // and 5 errors. O_CLOEXEC keeps them out of other programs the server starts, where a stray
    // write end would put off end of file.
    if (pipe2(fds.data(), O_CLOEXEC) != 0 || pipe2(fds.data() + 2, O_CLOEXEC) != 0 ||
        pipe2(fds.data() + 4, O_CLOEXEC) != 0) {
        const int failure = errno;
        closeAll(fds);
        errno = failure;
        return false;
    }
    pid_ = startGame(plan, fds[0], fds[3], fds[5]);
    // Saved now, as the closes may change errno. The server has to drop its copies of the game's
    // ends, or output and errors would never reach end of file.
    const int failure = errno;
    ::close(fds[0]);
    ::close(fds[3]);
    ::close(fds[5]);
    input_.assign(fds[1]);
    output_.assign(fds[2]);
    errors_.assign(fds[4]);
    if (pid_ < 0) {
        errno = failure;
        return false;
    }
    fcntl(fds[4], F_SETPIPE_SZ, kErrorPipeSize);
    boost::system::error_code ignored;
    input_.non_blocking(true, ignored);
    output_.non_blocking(true, ignored);
    errors_.non_blocking(true, ignored);
    readErrors();
    return true;
}

void Game::closeInput() {
    boost::system::error_code ignored;
    input_.close(ignored);
}

// Without both tests the signal could hit other processes: pid_ is -1 before a start, which kill
// takes as every process it may signal, and a reaped number can be reused.
void Game::kill() const {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
    }
}

void Game::exited(int status) {
    reaped_ = true;
    status_ = status;
    // The group's ID is not reused while any of it lives.
    ::kill(-pid_, SIGKILL);
}

void Game::readErrors() {
    errors_.async_read_some(
        asio::buffer(errorChunk_),
        [self = shared_from_this()](boost::system::error_code error, std::size_t got) {
            if (error) {
                return;
            }
            // With 4000 bytes counted and 1024 just read, room is 96: 96 bytes are kept and the
            // count goes to 5024, of which endErrors reports 928 as dropped if nothing more comes.
            const std::size_t room =
                kErrorCap > self->errorBytes_ ? kErrorCap - self->errorBytes_ : 0;
            self->errorLine_.append(self->errorChunk_.data(), std::min(room, got));
            self->errorBytes_ += got;
            self->logLines(false);
            if (self->errorBytes_ >= kErrorCap) {
                self->discardErrors();
            } else {
                self->readErrors();
            }
        });
}

// Past the cap the bytes go straight from the pipe to /dev/null: the server
// counts them and copies none.
void Game::discardErrors() {
    if (devNull_ < 0) {
        devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    errors_.async_wait(asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this()](boost::system::error_code error) {
                           if (error) {
                               return;
                           }
                           for (;;) {
                               const ssize_t moved =
                                   splice(self->errors_.native_handle(), nullptr, self->devNull_,
                                          nullptr, kErrorPipeSize, SPLICE_F_NONBLOCK);
                               if (moved > 0) {
                                   self->errorBytes_ += static_cast<std::size_t>(moved);
                                   continue;
                               }
                               // EAGAIN means the pipe is empty for now, so wait again; a result
                               // of 0 means every write end is closed.
                               if (moved < 0 && (errno == EAGAIN || errno == EINTR)) {
                                   self->discardErrors();
                               }
                               return;  // the end of it, or a pipe gone
                           }
                       });
}

void Game::logLines(bool all) {
    std::size_t end = 0;
    while ((end = errorLine_.find('\n')) != std::string::npos) {
        logFrom(key_,
                "stderr " + who_ + ": " + escaped(std::string_view(errorLine_).substr(0, end)));
        errorLine_.erase(0, end + 1);
    }
    // A last line without a newline, or one cut at the cap, goes out only here.
    if (all && !errorLine_.empty()) {
        logFrom(key_, "stderr " + who_ + ": " + escaped(errorLine_));
        errorLine_.clear();
    }
}

// Does in one go what the handlers do in turns, and does not wait: on a non-blocking pipe an empty
// read ends the loop even if some process still holds the write end.
void Game::endErrors() {
    // What is still in the pipe came before the game ended.
    for (;;) {
        if (errorBytes_ >= kErrorCap) {
            if (devNull_ < 0) {
                devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            }
            const ssize_t moved = splice(errors_.native_handle(), nullptr, devNull_, nullptr,
                                         kErrorPipeSize, SPLICE_F_NONBLOCK);
            if (moved <= 0) {
                break;
            }
            errorBytes_ += static_cast<std::size_t>(moved);
            continue;
        }
        boost::system::error_code error;
        const std::size_t got = errors_.read_some(asio::buffer(errorChunk_), error);
        if (error || got == 0) {
            break;
        }
        errorLine_.append(errorChunk_.data(), std::min(kErrorCap - errorBytes_, got));
        errorBytes_ += got;
    }
    logLines(true);
    if (errorBytes_ > kErrorCap) {
        logFrom(key_, "stderr " + who_ + ": " + std::to_string(errorBytes_ - kErrorCap) +
                          " more bytes dropped");
    }
    // Closing ends a pending read or wait with an error, and its handler then lets go of the Game.
    boost::system::error_code ignored;
    input_.close(ignored);
    output_.close(ignored);
    errors_.close(ignored);
}

}  // namespace serve
