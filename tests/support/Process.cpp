/*
 * Runs a program as a child process in a throwaway directory and gathers its output, exit and
 * trace. run() prepares the directory, has launch() fork and exec, then serves the three pipes
 * from one poll loop until both output pipes close, the deadline passes or poll fails. Only then
 * does it reap the child and read the trace, which has to happen before the TempDir goes out of
 * scope and deletes the file.
 */
#include "Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Text.h"

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hexbrawl-XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so pattern must be writable and holds the
    // real name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream file(dir + "/" + name, std::ios::binary);
    file << content;
}

namespace {

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A figure of the process's memory from /proc, in KiB: unlike the rusage of
// a forked child, these count nothing from before the exec.
long statusKiB(pid_t pid, const std::string& field) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // The colon keeps a longer field name with the same beginning from matching. strtol then skips
    // the padding and stops before the unit, so "VmHWM:   1234 kB" gives 1234; a missing field or
    // unreadable status gives 0.
    const std::size_t at = status.find(field + ":");
    return at == std::string::npos
               ? 0
               : std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

}  // namespace

Launched launch(const std::string& program, const std::string& workdir, Request::Input input,
                bool ignoreBrokenPipe,
                const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2];
    int out[2];
    int err[2];
    // O_CLOEXEC leaves the program only the copies dup2 makes. Otherwise it would hold a write end
    // of its own input and never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        switch (input) {
            case Request::Input::Pipe:
                dup2(in[0], 0);
                break;
            case Request::Input::Closed:
                close(0);
                break;
            case Request::Input::DevNull: {
                const int null = open("/dev/null", O_RDONLY);
                dup2(null, 0);
                close(null);
                break;
            }
        }
        dup2(out[1], 1);
        dup2(err[1], 2);
        // An ignored signal stays ignored across exec, and run() ignores SIGPIPE in the parent, so
        // the default has to be put back explicitly.
        signal(SIGPIPE, ignoreBrokenPipe ? SIG_IGN : SIG_DFL);
        if (chdir(workdir.c_str()) != 0) {
            // _exit skips the exit handlers and stdio buffers copied from the parent. The caller
            // sees 126 for a failed chdir and 127 for a failed exec as ordinary exit statuses.
            _exit(126);
        }
        for (const auto& [name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While the parent held out[1] or err[1], its reads would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    return {pid, in[1], out[0], err[0]};
}

Outcome run(const Request& request) {
    TempDir work;
    switch (request.flag.kind) {
        case FlagFile::Kind::Missing:
            break;
        case FlagFile::Kind::File:
            work.write("flag.txt", request.flag.content);
            break;
        case FlagFile::Kind::Directory:
            mkdir((work.path() + "/flag.txt").c_str(), 0755);
            break;
    }
    const std::string tracePath = work.path() + "/trace";
    // A game that stops reading early must not take the test down with it.
    signal(SIGPIPE, SIG_IGN);

    const Launched child =
        launch(request.program, work.path(), request.inputKind, request.ignoreBrokenPipe,
               {{"HEXBRAWL_SEED", std::to_string(request.seed)}, {"HEXBRAWL_TRACE", tracePath}});
    // A blocking write to a full input pipe could deadlock with a child that is itself stuck on a
    // full output pipe.
    setNonBlocking(child.in);
    setNonBlocking(child.out);
    setNonBlocking(child.err);

    Outcome outcome;
    std::size_t written = 0;
    int inFd = child.in;
    if (request.input.empty()) {
        // With nothing to send, the child sees the end of input at once, and no measurement takes
        // place because inputDone stays false.
        close(inFd);
        inFd = -1;
    }
    int outFd = child.out;
    int errFd = child.err;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(request.timeoutSeconds);
    char buffer[65536];
    bool inputDone = false;  // all input written; held open for a measurement
    auto lastOutput = std::chrono::steady_clock::now();
    while (outFd >= 0 || errFd >= 0) {
        if (inputDone && inFd >= 0) {
            int unread = 0;
            ioctl(inFd, FIONREAD, &unread);
            const bool quiet =
                std::chrono::steady_clock::now() - lastOutput > std::chrono::milliseconds(100);
            // Three signs together mean the child is waiting: the pipe is drained, no output came
            // for 100 ms, and the output ends with the prompt.
            if (unread == 0 && quiet && endsWith(outcome.out, request.measureAt)) {
                // The figures are read while the child still waits, since closing its input lets
                // it run on and perhaps exit, taking them with it.
                outcome.peakKiB = statusKiB(child.pid, "VmHWM");
                outcome.anonymousKiB = statusKiB(child.pid, "RssAnon");
                close(inFd);
                inFd = -1;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timedOut = true;
            kill(child.pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors, so a closed stream keeps its slot and the indexes stay
        // valid. After inputDone the input is left out too, because a drained pipe is writable and
        // would wake poll at once.
        pollfd fds[3] = {
            {outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inputDone ? -1 : inFd, POLLOUT, 0}};
        // The 20 ms tick repeats the waiting check even when no stream has anything to report.
        const int wait = inputDone ? 20 : static_cast<int>(left.count());
        if (poll(fds, 3, wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            // We can watch it no longer: end it, or the wait below never returns.
            kill(child.pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    (i == 0 ? outcome.out : outcome.err)
                        .append(buffer, static_cast<std::size_t>(got));
                    lastOutput = std::chrono::steady_clock::now();
                } else if (got == 0 || errno != EAGAIN) {
                    // Zero means that no writer is left; EAGAIN keeps the stream open for the next
                    // round.
                    close(fds[i].fd);
                    (i == 0 ? outFd : errFd) = -1;
                }
            }
        }
        if (!inputDone && inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t sent =
                write(inFd, request.input.data() + written, request.input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
            if (sent < 0 && errno != EAGAIN) {
                // With SIGPIPE ignored, a closed reader shows up as a failed write; counting the
                // rest as sent takes the same path as finished input.
                written = request.input.size();  // the game has stopped reading
            }
            if (written == request.input.size()) {
                if (request.measureAt.empty()) {
                    close(inFd);
                    inFd = -1;
                } else {
                    inputDone = true;
                }
            }
        }
    }
    for (int fd : {inFd, outFd, errFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (WIFEXITED(status)) {
        outcome.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    // The child has been reaped by now, so its trace is complete; a run that wrote none gives an
    // empty string.
    outcome.trace = readFile(tracePath);
    return outcome;
}

}  // namespace testing_support
