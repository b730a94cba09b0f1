// --jail namespaces: the server's own jail, one process a game.
//
// At start a keeper makes the namespaces every game shares: a user namespace
// mapping one user (the games' user outside, 65534 inside), a mount
// namespace whose root holds the game, its libraries and flag.txt and
// nothing else, all read-only, and IPC, UTS, network and cgroup namespaces
// with nothing in them. The server keeps them open and the keeper goes.
//
// Where the server is root, it clones each game into a process namespace of
// its own, and the game joins the shared namespaces itself. Elsewhere the server
// may not make a process namespace outside them: it starts a starter, which
// joins them and clones the game into one as the server's own child
// (CLONE_PARENT), and leaves. The game, PID 1 of its namespace and the only
// process in it, drops its groups, ids and every capability, takes its
// limits, no new privileges and the filter, and is exec'd. It (and the
// starter) run in the server's memory until then, as posix_spawn's child
// does.
//
// What games share holds nothing a game could change: the root is read-only,
// they hold no capability, and the filter forbids SysV IPC, sockets, host
// names and mounts. Joining namespaces made once is what keeps a game's
// start close to a bare fork's: making a mount namespace and its root costs
// more than the rest of the start, and a network namespace as much again.
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "jail/JailSteps.h"
#include "jail/Root.h"

namespace serve::jail {
namespace {

// In the order they are joined: the user namespace first, for the
// capabilities that joining the others takes.
constexpr std::array<const char*, 6> kNames = {"user", "mnt", "ipc", "uts", "net", "cgroup"};
constexpr int kShared =
    CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET | CLONE_NEWCGROUP;

// What the keeper tells the server, once its namespaces are made and once
// the games' root is built.
struct Report {
    int error;
    char what[240];
};

void send(int channel, int error, const std::string& what, const int* fds = nullptr) {
    Report report{error, {}};
    what.copy(report.what, sizeof report.what - 1);
    iovec data{&report, sizeof report};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    std::array<char, CMSG_SPACE(sizeof(int) * kNames.size())> control{};
    if (fds != nullptr) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * kNames.size());
        std::memcpy(CMSG_DATA(header), fds, sizeof(int) * kNames.size());
    }
    while (sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The keeper's next report, with the namespaces when it sends them; false
// if it has gone. A signal that comes meanwhile (a game's SIGCHLD, the
// host's next SIGHUP) is no reason to give up on it.
bool receive(int channel, Report& report, std::array<int, 6>* fds) {
    iovec data{&report, sizeof report};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    std::array<char, CMSG_SPACE(sizeof(int) * kNames.size())> control{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t got = 0;
    while ((got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof report)) {
        return false;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header != nullptr && header->cmsg_type == SCM_RIGHTS && fds != nullptr &&
        header->cmsg_len == CMSG_LEN(sizeof(int) * kNames.size())) {
        std::memcpy(fds->data(), CMSG_DATA(header), sizeof(int) * kNames.size());
    }
    report.what[sizeof report.what - 1] = '\0';
    return true;
}

bool writeFile(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool wrote =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) {
        close(fd);
    }
    return wrote;
}

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// The keeper: makes the namespaces, tells the server, and once the server
// has them, goes.
[[noreturn]] void keep(const JailPlan& plan, int channel) {
    if (dup2(channel, 3) != 3 || syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
        _exit(1);
    }
    channel = 3;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Asked before the new user namespace, where they read as unmapped.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const bool root = uid == 0;
    if (!root) {
        // Only a dumpable process may write its own uid_map, here for the
        // moment it takes.
        prctl(PR_SET_DUMPABLE, 1);
    }
    if (unshare(kShared) != 0) {
        send(channel, errno, "unshare");
        _exit(0);
    }
    std::array<int, 6> namespaces{};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        namespaces[i] = open((std::string("/proc/self/ns/") + kNames[i]).c_str(), O_RDONLY);
    }
    send(channel, 0, "");
    Report mapped{};
    if (!receive(channel, mapped, nullptr) || mapped.error != 0) {
        _exit(0);
    }
    const std::string inside = std::to_string(kInsideId) + " ";
    if (!root && (!writeFile("/proc/self/setgroups", "deny") ||
                  !writeFile("/proc/self/uid_map", inside + std::to_string(uid) + " 1") ||
                  !writeFile("/proc/self/gid_map", inside + std::to_string(gid) + " 1"))) {
        send(channel, errno, failed("cannot map the games' user"));
        _exit(0);
    }
    prctl(PR_SET_DUMPABLE, 0);
    std::string problem = buildRoot(plan);
    // A name of its own, where the host lets it be set: a game cannot ask
    // for it (uname is not among its calls), and podman's own seccomp
    // profile refuses sethostname to a container without CAP_SYS_ADMIN.
    if (problem.empty() && sethostname("hexbrawl", 8) != 0 && errno != EPERM) {
        problem = failed("cannot name the games' host");
    }
    for (const int fd : namespaces) {
        if (problem.empty() && fd < 0) {
            problem = "cannot hold the games' namespaces open";
        }
    }
    send(channel, problem.empty() ? 0 : EPERM, problem,
         problem.empty() ? namespaces.data() : nullptr);
    Report done{};
    receive(channel, done, nullptr);  // until the server closes its end
    _exit(0);
}

int readNumber(const char* path) {
    std::ifstream file(path);
    int value = -1;
    file >> value;
    return file ? value : -1;
}

// The one line for a kernel that will not make user namespaces, naming the
// setting that forbids them where there is one.
std::string forbidden(int error) {
    std::string why;
    if (readNumber("/proc/sys/user/max_user_namespaces") == 0) {
        why = "sysctl user.max_user_namespaces is 0";
    } else if (readNumber("/proc/sys/kernel/unprivileged_userns_clone") == 0) {
        why = "sysctl kernel.unprivileged_userns_clone is 0";
    } else if (readNumber("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == 1) {
        why = "sysctl kernel.apparmor_restrict_unprivileged_userns is 1";
    } else if (error == EINVAL || error == ENOSYS) {
        why = "this kernel is built without them";
    } else {
        why = std::string(std::strerror(error)) +
              ": a seccomp profile or a security module refuses them, as a container's does";
    }
    return "the kernel forbids user namespaces here (" + why +
           "), which --jail namespaces needs: say --jail none where the host's container is the "
           "jail";
}

// Whether a game cloned by the server into a process namespace of its own
// can join the shared ones (below).
bool gamesMayStartDirectly(const JailPlan& plan);

}  // namespace

std::string prepareNamespaces(JailPlan& plan) {
    std::array<int, 2> ends{};
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return failed("cannot start the jail's keeper");
    }
    const pid_t keeper = forkAlone();
    if (keeper == 0) {
        keep(plan, ends[1]);
    }
    close(ends[1]);
    std::string problem;
    Report report{};
    if (keeper < 0) {
        problem = failed("cannot start the jail's keeper");
    } else if (!receive(ends[0], report, nullptr)) {
        problem = "the jail's keeper ended before it made the namespaces";
    } else if (report.error != 0) {
        problem = forbidden(report.error);
    } else {
        // Only root may map a user other than its own: the games' user.
        const std::string inside = std::to_string(kInsideId) + " ";
        const std::string proc = "/proc/" + std::to_string(keeper) + "/";
        if (geteuid() == 0 &&
            (!writeFile(proc + "uid_map", inside + std::to_string(plan.uid) + " 1") ||
             !writeFile(proc + "gid_map", inside + std::to_string(plan.gid) + " 1"))) {
            problem = failed("cannot map the games' user");
        }
        send(ends[0], problem.empty() ? 0 : EPERM, "");
        if (problem.empty() && !receive(ends[0], report, &plan.shared)) {
            problem = "the jail's keeper ended before it built the games' root";
        } else if (problem.empty() && report.error != 0) {
            problem = report.what;
        }
    }
    close(ends[0]);
    if (keeper > 0) {
        while (waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (!problem.empty()) {
        return problem;
    }
    plan.server = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    if (plan.server < 0) {
        return failed("cannot hold a pidfd of the server");
    }
    plan.direct = gamesMayStartDirectly(plan);
    return {};
}

namespace {

// What the server hands the game, or its starter, and what comes back: both
// run in the server's memory until the game's exec, so this is the
// server's own. The game, PID 1 of its process namespace, joins the shared
// namespaces where the server cloned it (start.child.shared), becomes the
// games' user inside them, and drops every capability; PID 1 ignores
// SIGXCPU, so the CPU limit kills at once (gameStatus).
Spawned gameSpawned(const JailPlan& plan, int input, int output, int errors, char** argv) {
    Spawned start{gameChild(plan, input, output, errors), {}, 0};
    Child& child = start.child;
    child.shared = &plan.shared;
    child.ownNetwork = plan.networkPerGame;
    // Inside the user namespace the ids are the mapped ones. Where the
    // server is root the groups it had go; elsewhere the kernel keeps them
    // (setgroups is denied in the namespace), and they reach nothing here.
    child.dropGroups = plan.changeUser;
    child.setIds = true;
    child.uid = kInsideId;
    child.gid = kInsideId;
    // The parent has no ID in the game's process namespace: the server's
    // pidfd says whether it went before the parent-death signal was asked.
    child.serverPidfd = plan.server;
    child.program = "/game";
    child.dropCapabilities = true;
    child.cpuHard = child.cpuSoft;
    child.filter = &plan.filter;
    child.argv = argv;
    return start;
}

// Whether the step that failed came before the game's own: the game was
// not started, and the server is told so at once.
bool beforeTheGame(JailStep step) {
    return step == JailStep::table || step == JailStep::join || step == JailStep::play ||
           step == JailStep::ownNetwork || step == JailStep::clone;
}

int tryJoining(void* given) {
    auto& start = *static_cast<Spawned*>(given);
    start.failure = joinShared(start.child);
    kernel::leave(start.failure.step == JailStep::none ? 0 : 1);
}

// Where the server may make a process namespace itself (root, or any
// holder of CAP_SYS_ADMIN in its own user namespace): the game, cloned by
// the server into a new process namespace, joins the shared ones and plays.
// Joining the user namespace first leaves every capability the server had
// outside it behind, for good; the process namespace stays owned by the
// server's user namespace, where the game has none.
bool gamesMayStartDirectly(const JailPlan& plan) {
    Spawned trial = gameSpawned(plan, -1, -1, -1, nullptr);
    const pid_t child = spawnSharing(tryJoining, trial, SIGCHLD | CLONE_NEWPID);
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
    return child > 0 && trial.failure.step == JailStep::none;
}

// Elsewhere a starter joins the shared namespaces, and clones the game
// beside itself, as the server's child, into a process namespace owned by
// the games' user namespace, then goes. The game takes the rest of the
// steps, and its word on a step that failed comes back in start as the
// starter's would.
int startInNamespaces(void* given) {
    auto& start = *static_cast<Spawned*>(given);
    start.failure = joinShared(start.child);
    if (start.failure.step != JailStep::none) {
        kernel::leave(0);
    }
    start.child.shared = nullptr;  // joined
    const int flags = CLONE_PARENT | CLONE_NEWPID | CLONE_FILES | CLONE_PARENT_SETTID;
    if (spawnFromChild(runChild, &start, flags, &start.game) < 0) {
        start.failure = {JailStep::clone, errno};
    }
    kernel::leave(0);
}

}  // namespace

// The game, and the starter where there is one, run in the server's memory
// until the game's exec (spawnSharing): no page tables are copied, and the
// server's descriptor table once.
pid_t startNamespaced(const JailPlan& plan, int input, int output, int errors,
                      JailFailure& failure) {
    char* argv[] = {kGameName, nullptr};
    Spawned start = gameSpawned(plan, input, output, errors, argv);
    pid_t game = -1;
    if (plan.direct) {
        game = spawnSharing(runChild, start, SIGCHLD | CLONE_NEWPID | tableFlags(start.child));
    } else {
        const pid_t starter =
            spawnSharing(startInNamespaces, start, SIGCHLD | tableFlags(start.child));
        game = starter < 0 ? starter : start.game > 0 ? start.game : 0;
    }
    failure = start.failure;
    if (game < 0) {
        return -1;
    }
    // A game that could not join is a child that has gone, which the
    // server reaps as it reaps every child; so is the starter.
    if (beforeTheGame(failure.step) || game == 0) {
        errno = failure.step != JailStep::none ? failure.error : ECHILD;
        return -1;
    }
    return game;
}

}  // namespace serve::jail
