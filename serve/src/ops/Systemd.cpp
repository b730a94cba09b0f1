/*
 * Takes over descriptors passed through the environment, and sends word back to whoever passed
 * them. At start the LISTEN_ variables are read once and removed, and the descriptors sorted into
 * sockets and at most one reply pipe. That pipe later carries a line to the predecessor, while a
 * separate datagram tells systemd of the server's state.
 */
#include "ops/Systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace serve {
namespace {

constexpr int kFirstHanded = 3;
// More than any server has doors: a count past it is not ours to trust.
constexpr int kMostHanded = 64;

std::vector<std::string> namesIn(const char* names) {
    std::vector<std::string> split;
    if (names == nullptr) {
        return split;
    }
    std::string_view left(names);
    while (true) {
        // Empty names are kept, so that later ones hold their place: "tcp::web" gives "tcp", ""
        // and "web".
        const std::size_t colon = left.find(':');
        split.emplace_back(left.substr(0, colon));
        if (colon == std::string_view::npos) {
            break;
        }
        left.remove_prefix(colon + 1);
    }
    return split;
}

}  // namespace

Inherited takeInherited() {
    Inherited handed;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    const bool ours = pid != nullptr && count != nullptr && std::to_string(getpid()) == pid;
    const std::vector<std::string> names = namesIn(ours ? std::getenv("LISTEN_FDNAMES") : nullptr);
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours) {
        return handed;
    }
    char* end = nullptr;
    const long many = std::strtol(count, &end, 10);
    // The whole text must be a number from 1 to 64; "3x", "0" and "65" hand over nothing.
    if (end == count || *end != '\0' || many <= 0 || many > kMostHanded) {
        return handed;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(many); ++i) {
        const int fd = kFirstHanded + static_cast<int>(i);
        // Marks the descriptor and tests it in one call. A closed one is skipped, yet the next
        // still takes the name at its own index.
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            continue;  // not open after all
        }
        std::string name = i < names.size() ? names[i] : std::string();
        if (name == kReadyName && handed.ready < 0) {
            handed.ready = fd;
        } else {
            handed.sockets.push_back({std::move(name), fd});
        }
    }
    return handed;
}

void tellPredecessor(int& fd, std::string_view line) {
    if (fd < 0) {
        return;
    }
    while (!line.empty()) {
        // A pipe may take only part of the line, so the rest is tried again; any error but an
        // interruption gives up.
        const ssize_t wrote = write(fd, line.data(), line.size());
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        line.remove_prefix(static_cast<std::size_t>(wrote));
    }
    close(fd);
    fd = -1;
}

void notifySystemd(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) {
        return;
    }
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof where.sun_path) {
        return;
    }
    std::memcpy(where.sun_path, path, length);
    if (path[0] == '@') {
        where.sun_path[0] = '\0';  // an abstract socket
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // The size counts just the name's bytes: in an abstract address trailing zeros would be part
    // of the name, and name another socket.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    static_cast<void>(
        sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
               // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
               reinterpret_cast<const sockaddr*>(&where), size));
    close(fd);
}

}  // namespace serve
