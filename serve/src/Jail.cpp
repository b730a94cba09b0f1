#include "Jail.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>

#include "JailSteps.h"

namespace serve {

// Any name but the other two gives namespaces, a misspelt one included.
JailKind jailNamed(const std::string& name) {
    if (name == "bubblewrap") {
        return JailKind::bubblewrap;
    }
    return name == "none" ? JailKind::none : JailKind::namespaces;
}

std::vector<std::string> librariesOf(const std::string& program) {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return {};
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execlp("ldd", "ldd", program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // While this copy of the write end is open, the reads below cannot see end of file.
    close(ends[1]);
    std::string listed;
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    // Reading to the end comes before waiting for the child: a listing larger than the pipe would
    // block ldd, and waitpid would then never return.
    while ((got = read(ends[0], chunk.data(), chunk.size())) > 0) {
        listed.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Lines such as "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)"
    // and "/lib64/ld-linux-x86-64.so.2 (0x...)": every absolute path.
    std::vector<std::string> paths;
    std::size_t at = 0;
    while ((at = listed.find('/', at)) != std::string::npos) {
        // A slash counts only at the start of a word. In "a/b => /lib/c.so (0x1)" the first one is
        // skipped along with its word, and "/lib/c.so" is kept.
        if (at > 0 && listed[at - 1] != ' ' && listed[at - 1] != '\t') {
            at = listed.find_first_of(" \n", at);
            continue;
        }
        const std::size_t end = listed.find_first_of(" \n", at);
        paths.push_back(listed.substr(at, end - at));
        at = end;
    }
    return paths;
}

std::string prepareJail(JailPlan& plan) {
    plan.libraries = librariesOf(plan.program);
    switch (plan.kind) {
        case JailKind::namespaces:
            return jail::prepareNamespaces(plan);
        case JailKind::bubblewrap:
            return jail::prepareBubblewrap(plan);
        case JailKind::none:
            // A kernel without Landlock is no failure here: the ABI is 0, describeJail says so,
            // and startUnjailed skips the confinement.
            plan.landlock = jail::landlockAbi();
            return {};
    }
    return {};
}

std::string describeJail(const JailPlan& plan) {
    switch (plan.kind) {
        case JailKind::namespaces:
            return "namespaces";
        case JailKind::bubblewrap:
            return "bubblewrap";
        case JailKind::none:
            break;
    }
    if (plan.landlock > 0) {
        return "none, each game held to its own files by Landlock (ABI " +
               std::to_string(plan.landlock) + ")";
    }
    return "none, and no Landlock in this kernel: games of one user may read each other's "
           "memory and input through /proc, and the host's files";
}

pid_t startGame(const JailPlan& plan, int input, int output, int errors) {
    switch (plan.kind) {
        case JailKind::namespaces:
            return jail::startNamespaced(plan, input, output, errors);
        case JailKind::bubblewrap:
            return jail::startBubblewrap(plan, input, output, errors);
        case JailKind::none:
            break;
    }
    return jail::startUnjailed(plan, input, output, errors);
}

// A SIGKILL that the server did not send reads as 152 (128 + 24) under namespaces and as 137 under
// the other jails.
int gameStatus(const JailPlan& plan, int waitStatus, bool endedByServer) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    const int signal = WTERMSIG(waitStatus);
    // Short of root or the OOM killer, which a game held to 64 MiB does not
    // wake, nothing else sends it.
    if (plan.kind == JailKind::namespaces && signal == SIGKILL && !endedByServer) {
        return 128 + SIGXCPU;
    }
    return 128 + signal;
}

namespace jail {
namespace {

char kGameName[] = "hexbrawl";  // NOLINT: exec's argv is not const

struct Unjailed {
    const JailPlan* plan;
    pid_t server;
    int input;
    int output;
    int errors;
};

int playUnjailed(void* given) {
    const Unjailed& it = *static_cast<Unjailed*>(given);
    const JailPlan& plan = *it.plan;
    takeStreams(it.input, it.output, it.errors);
    closeTheRest();
    defaultSignals();
    setsid();
    if (plan.changeUser) {
        becomeUser(plan.uid, plan.gid, true);
    }
    // After the change of user, which would clear it: the game goes with
    // the server, however the server ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != it.server || chdir(plan.workdir.c_str()) != 0) {
        giveUp();
    }
    programAt(plan.program.c_str());
    if (plan.landlock > 0 && !confineToGameFiles(plan, plan.landlock)) {
        giveUp();
    }
    // The soft CPU limit sends SIGXCPU, which the log tells from a kill; the
    // hard one a second later ends a game that ignores it.
    setLimits(plan, static_cast<rlim_t>(plan.cpuSeconds) + 1, 0);
    char* argv[] = {kGameName, nullptr};
    startProgram(plan, argv);
}

}  // namespace

// In the server's memory until its exec (spawnSharing), as under
// namespaces.
pid_t startUnjailed(const JailPlan& plan, int input, int output, int errors) {
    Unjailed unjailed{&plan, getpid(), input, output, errors};
    return spawnSharing(playUnjailed, &unjailed, SIGCHLD);
}

}  // namespace jail
}  // namespace serve
