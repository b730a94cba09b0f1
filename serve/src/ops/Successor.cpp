/*
 * Starts a command as a child process and hands it listening sockets while the caller runs on. One
 * function makes argv a command that can be run again later; the other prepares descriptors,
 * environment and arguments, then forks, and the child only moves descriptors, resets signals and
 * execs. The two processes share a pipe: its write end goes to the child as the last handed
 * descriptor, its read end to the caller. Failures up to the fork come back as text, a failed exec
 * as a line on the pipe.
 */
#include "ops/Successor.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace serve {
namespace {

namespace fs = std::filesystem;

// The signals the server answers: back to their defaults in the child
// before it may receive one, so that none reaches the server's handlers.
constexpr std::array kAnswered = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};

bool startsWith(const char* entry, std::string_view prefix) {
    return std::strncmp(entry, prefix.data(), prefix.size()) == 0;
}

// The pid's digits into text, from the child, where nothing may allocate.
void writeNumber(char* text, long number) {
    // Division yields the lowest digit first, so 407 is held as 7, 0, 4 and copied out backwards.
    // The do loop gives 0 its one digit.
    std::array<char, 24> digits{};
    std::size_t count = 0;
    do {
        digits.at(count++) = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && count < digits.size());
    for (std::size_t i = 0; i < count; ++i) {
        text[i] =
            digits.at(count - 1 - i);  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    }
    text[count] = '\0';  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
}

}  // namespace

std::vector<std::string> ownCommand(int argc, char** argv) {
    std::vector<std::string> command(argv, argv + argc);
    if (command.empty()) {
        command.emplace_back();
    }
    std::error_code error;
    std::string& program = command.front();
    if (program.find('/') != std::string::npos) {
        // Only the text is tidied here: a symbolic link in the path stays one, and is followed
        // anew at each start.
        program = fs::absolute(program, error).lexically_normal().string();
        return command;
    }
    const char* path = std::getenv("PATH");
    std::string_view left = path != nullptr ? path : "";
    while (!left.empty()) {
        const std::size_t colon = left.find(':');
        const fs::path candidate = fs::path(left.substr(0, colon)) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            program = fs::absolute(candidate, error).lexically_normal().string();
            return command;
        }
        left.remove_prefix(colon == std::string_view::npos ? left.size() : colon + 1);
    }
    program = fs::read_symlink("/proc/self/exe", error).string();
    return command;
}

Successor startSuccessor(const std::vector<std::string>& command,
                         const std::vector<HandedSocket>& sockets) {
    Successor started;
    if (command.empty() || access(command.front().c_str(), X_OK) != 0) {
        started.problem = "cannot run " + (command.empty() ? std::string() : command.front()) +
                          ": " + std::strerror(errno);
        return started;
    }
    std::array<int, 2> ready{};
    if (pipe2(ready.data(), O_CLOEXEC) != 0) {
        started.problem = std::string("cannot make its pipe: ") + std::strerror(errno);
        return started;
    }
    // Everything the child needs, made here: after fork it only copies.
    std::vector<int> handed;
    // Sockets "tcp" and "web" give "tcp:web:ready" and LISTEN_FDS=3. The names must keep the order
    // of handed, for the reader pairs them by position.
    std::string names;
    for (const HandedSocket& socket : sockets) {
        handed.push_back(socket.fd);
        names += socket.name + ":";
    }
    handed.push_back(ready[1]);
    names += kReadyName;
    const int count = static_cast<int>(handed.size());
    std::vector<std::string> added = {"LISTEN_FDS=" + std::to_string(count),
                                      "LISTEN_FDNAMES=" + names,
                                      "LISTEN_PID=" + std::string(24, '\0')};
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {  // NOLINT: environ is an array
        if (!startsWith(*entry, "LISTEN_PID=") && !startsWith(*entry, "LISTEN_FDS=") &&
            !startsWith(*entry, "LISTEN_FDNAMES=")) {
            environment.push_back(*entry);
        }
    }
    for (std::string& entry : added) {
        environment.push_back(entry.data());
    }
    environment.push_back(nullptr);
    // Points into the last string of added, so LISTEN_PID must stay last and added must not change
    // from here on.
    char* pidText = added.back().data() + std::strlen("LISTEN_PID=");
    std::vector<std::string> words = command;
    std::vector<char*> arguments;
    arguments.reserve(words.size() + 1);
    for (std::string& word : words) {
        arguments.push_back(word.data());
    }
    arguments.push_back(nullptr);

    sigset_t all{};
    sigset_t before{};
    // The child inherits this full mask, so a signal sent to it waits until the handlers are
    // reset.
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        // Out of the way of 3 to 3+count first, then into place; every
        // other descriptor (the players', the log's) closes.
        std::vector<int>& moved = handed;
        for (int& fd : moved) {
            // With count 3 the copies land at 6 or above, so filling 3, 4 and 5 cannot overwrite
            // one still to be moved. The copies close at exec, but what dup2 makes of them stays
            // open.
            fd = fcntl(fd, F_DUPFD_CLOEXEC, 3 + count);
        }
        for (int i = 0; i < count; ++i) {
            if (moved[static_cast<std::size_t>(i)] < 0 ||
                dup2(moved[static_cast<std::size_t>(i)], 3 + i) < 0) {
                _exit(127);
            }
        }
        syscall(SYS_close_range, 3 + count, ~0U, 0);
        for (const int number : kAnswered) {
            static_cast<void>(std::signal(number, SIG_DFL));
        }
        // A signal mask outlives execve: without this the new program would start with its signals
        // blocked.
        sigset_t none{};
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        writeNumber(pidText, syscall(SYS_getpid));
        execve(arguments.front(), arguments.data(), environment.data());
        constexpr std::string_view kCannot = "hexbrawl-serve: the new program would not start\n";
        // Reached only when execve fails; this descriptor is the pipe's write end, 5 for a count
        // of 3.
        static_cast<void>(write(3 + count - 1, kCannot.data(), kCannot.size()));
        _exit(127);
    }
    // Saved at once, as the calls below may change errno.
    const int forkError = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // While this process held a write end, its reader would never see the pipe end if the child
    // died.
    close(ready[1]);
    if (pid < 0) {
        close(ready[0]);
        started.problem = std::string("cannot fork: ") + std::strerror(forkError);
        return started;
    }
    started.pid = pid;
    started.says = ready[0];
    return started;
}

}  // namespace serve
