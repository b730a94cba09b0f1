#include "session/ErrorChannel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

namespace serve {
namespace {

namespace asio = boost::asio;

// Datagrams a system call takes, and a turn takes before the rest of the
// server has its turn: a flood is drained as fast as it comes, and never
// holds up a start or a relay for longer than a turn.
constexpr std::size_t kBatch = 32;
constexpr std::size_t kTurn = 16 * kBatch;
// What games may have written and the server not yet read, in all; the
// kernel doubles it. A game that writes past it waits, as at a full pipe.
constexpr int kSendBuffer = 1024 * 1024;
// The smallest a datagram can weigh against that, and a little more:
// the kernel counts each at least 768 bytes.
constexpr std::size_t kLeastWeight = 512;
// The sender's credentials, and room for descriptors no game may send
// (the filter forbids sendmsg) but which would be closed at once: those
// that do not fit the kernel never gives.
constexpr std::size_t kControl = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int));

// Where a batch is read, for every channel: the server has one thread, and
// a game's own channel costs no more than its socket.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::array<std::array<char, ErrorChannel::kKept>, kBatch> buffers;
alignas(cmsghdr) std::array<std::array<char, kControl>, kBatch> controls;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

ErrorChannel::ErrorChannel(asio::io_context& io) : serverEnd_(io) {}

ErrorChannel::~ErrorChannel() { closeGameEnd(); }

void ErrorChannel::closeGameEnd() {
    if (gameEnd_ >= 0) {
        ::close(gameEnd_);
        gameEnd_ = -1;
    }
}

void ErrorChannel::close() {
    only_ = nullptr;
    sinks_.clear();
    held_.clear();
    closeGameEnd();
    boost::system::error_code ignored;
    serverEnd_.close(ignored);
}

bool ErrorChannel::open(ErrorSink* only) {
    only_ = only;
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return false;
    }
    const int on = 1;
    // Nothing ever goes to the games' end: a game reading it reads its end.
    if (setsockopt(ends[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        shutdown(ends[0], SHUT_WR) != 0 || shutdown(ends[1], SHUT_RD) != 0) {
        const int failure = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = failure;
        return false;
    }
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
    int buffer = 0;
    socklen_t size = sizeof buffer;
    getsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, &size);
    // Its last datagram may go past the buffer: a little more.
    mostQueued_ = static_cast<std::size_t>(buffer) / kLeastWeight + kBatch;
    gameEnd_ = ends[1];
    serverEnd_.assign(ends[0]);
    boost::system::error_code ignored;
    serverEnd_.non_blocking(true, ignored);
    wait();
    return true;
}

void ErrorChannel::add(pid_t pid, ErrorSink* sink) {
    sinks_[pid] = sink;
    if (const auto held = held_.find(pid); held != held_.end()) {
        const Held before = std::move(held->second);
        held_.erase(held);
        sink->heard(before.bytes.data(), before.bytes.size(), before.sent);
    }
}

void ErrorChannel::forgetStrangersBefore(std::uint64_t oldest) {
    std::erase_if(held_, [oldest](const auto& pair) { return pair.second.newest < oldest; });
}

void ErrorChannel::remove(pid_t pid) { sinks_.erase(pid); }

void ErrorChannel::drain() {
    // The socket holds at most mostQueued_: whatever was there as this
    // began has been read by the end, however fast others write.
    if (!serverEnd_.is_open()) {
        return;
    }
    for (std::size_t read = 0; read < mostQueued_; read += kBatch) {
        if (receive(kBatch)) {
            break;
        }
    }
}

void ErrorChannel::wait() {
    serverEnd_.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](boost::system::error_code error) {
                              if (!error) {
                                  self->turn();
                              }
                          });
}

void ErrorChannel::turn() {
    if (receive(kTurn)) {
        wait();
        return;
    }
    // More is waiting: after everyone else's turn.
    asio::post(serverEnd_.get_executor(), [self = shared_from_this()] {
        if (self->serverEnd_.is_open()) {
            self->turn();
        }
    });
}

bool ErrorChannel::receive(std::size_t most) {
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> data{};
    for (std::size_t got = 0; got < most;) {
        const std::size_t asked = std::min(kBatch, most - got);
        for (std::size_t i = 0; i < asked; ++i) {
            data[i] = {buffers[i].data(), kKept};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &data[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].data();
            messages[i].msg_hdr.msg_controllen = kControl;
        }
        // MSG_TRUNC: each datagram's whole length, though only kKept of it
        // is copied.
        const int count =
            recvmmsg(serverEnd_.native_handle(), messages.data(), static_cast<unsigned>(asked),
                     MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC, nullptr);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return true;  // none left (EAGAIN), or none to be had
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
            msghdr& message = messages[i].msg_hdr;
            pid_t sender = 0;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
                 header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET) {
                    continue;
                }
                if (header->cmsg_type == SCM_CREDENTIALS &&
                    header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                    ucred credentials{};
                    std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                    sender = credentials.pid;
                } else if (header->cmsg_type == SCM_RIGHTS) {
                    const std::size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t fd = 0; fd < fds; ++fd) {
                        int passed = -1;
                        std::memcpy(&passed, CMSG_DATA(header) + fd * sizeof(int), sizeof passed);
                        ::close(passed);
                    }
                }
            }
            ErrorSink* sink = sender > 0 || only_ != nullptr ? senderOf(sender) : nullptr;
            const std::size_t sent = messages[i].msg_len;
            if (sink != nullptr) {
                sink->heard(buffers[i].data(), std::min(sent, kKept), sent);
            } else if (holding_ != 0 && sender > 0 &&
                       (held_.contains(sender) || held_.size() < kMostHeld)) {
                Held& held = held_[sender];
                const std::size_t room = kKept - held.bytes.size();
                held.bytes.append(buffers[i].data(), std::min({sent, kKept, room}));
                held.sent += sent;
                held.newest = holding_;
            }
        }
        got += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < asked) {
            return true;
        }
    }
    return false;
}

// The game a process writes for, if it plays still; on a game's own
// channel, whoever writes is the game.
ErrorSink* ErrorChannel::senderOf(pid_t pid) const {
    if (only_ != nullptr) {
        return only_;
    }
    const auto found = sinks_.find(pid);
    return found != sinks_.end() ? found->second : nullptr;
}

}  // namespace serve
