#include "jail/Jail.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "jail/JailSteps.h"

namespace serve {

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
    close(ends[1]);
    std::string listed;
    std::array<char, 4096> chunk{};
    ssize_t got = 0;
    // Read to its end through any signal that comes meanwhile: a list cut
    // short would leave libraries out of the games' root.
    while ((got = read(ends[0], chunk.data(), chunk.size())) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            listed.append(chunk.data(), static_cast<std::size_t>(got));
        }
    }
    close(ends[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Lines such as "libc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x...)"
    // and "/lib64/ld-linux-x86-64.so.2 (0x...)": every absolute path.
    std::vector<std::string> paths;
    std::size_t at = 0;
    while ((at = listed.find('/', at)) != std::string::npos) {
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
            plan.landlock = jail::landlockAbi();
            if (plan.landlock == 0 && !plan.noLandlock) {
                return "this kernel has no Landlock, which keeps each game under --jail none "
                       "from the host's files, the log and the other players' recordings: use "
                       "--jail namespaces, or say --no-landlock to serve without it";
            }
            return {};
    }
    return {};
}

std::string renewJail(JailPlan& next) {
    if (next.kind != JailKind::namespaces) {
        return {};
    }
    if (std::string problem = jail::prepareNamespaces(next); !problem.empty()) {
        return problem;
    }
    // Low in the table, where a start's own table of a few keeps them.
    bool low = holdLow(next.server);
    for (int& fd : next.shared) {
        low = low && holdLow(fd);
    }
    if (!low) {
        releaseJail(next);
        return "the games of too many flags or programs are still in play; the next SIGHUP "
               "once they have ended";
    }
    return {};
}

void releaseJail(JailPlan& plan) {
    for (int& fd : plan.shared) {
        closeLow(fd);
        fd = -1;
    }
    closeLow(plan.server);
    plan.server = -1;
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
    // Not dumpable either way: none reads another's memory or input.
    return "none, and no Landlock in this kernel (--no-landlock): each game may read "
           "whatever its user may";
}

pid_t startGame(const JailPlan& plan, int input, int output, int errors, JailFailure& failure) {
    failure = {};
    const jail::LentStreams lent(input, output, errors);
    switch (plan.kind) {
        case JailKind::namespaces:
            return jail::startNamespaced(plan, input, output, errors, failure);
        case JailKind::bubblewrap:
            return jail::startBubblewrap(plan, input, output, errors, failure);
        case JailKind::none:
            break;
    }
    return jail::startUnjailed(plan, input, output, errors, failure);
}

pid_t startGame(const JailPlan& plan, int input, int output, int errors) {
    JailFailure ignored;
    return startGame(plan, input, output, errors, ignored);
}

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

// --jail none as root: the user each running game has, and where the
// search for the next free one starts.
// Games start on the helpers' threads and are reaped on the relay's: held
// under the lock.
struct GameUsers {
    std::mutex lock;
    std::unordered_map<pid_t, uid_t> ofGames;
    std::unordered_set<uid_t> taken;
    uid_t next = 0;
};

GameUsers& gameUsers() {
    static GameUsers users;
    return users;
}

// A user of the range no running game has; the range holds more users
// than --max-sessions allows games, so one is always free. 0 if not.
uid_t freeUser(const JailPlan& plan) {
    GameUsers& users = gameUsers();
    for (uid_t tried = 0; tried < plan.users; ++tried) {
        const uid_t uid = plan.firstUid + (users.next + tried) % plan.users;
        if (!users.taken.contains(uid)) {
            users.next = (users.next + tried + 1) % plan.users;
            return uid;
        }
    }
    return 0;
}

}  // namespace

// In the server's memory until its exec (spawnSharing), as under
// namespaces: as the server's user, or as root a user of the game's own,
// in flag.txt's folder, held there by Landlock where there is one.
pid_t startUnjailed(const JailPlan& plan, int input, int output, int errors, JailFailure& failure) {
    // The user is taken before the start and given back if it fails, so
    // that no two games starting at once have the same.
    uid_t uid = plan.uid;
    if (plan.users > 0) {
        const std::lock_guard held(gameUsers().lock);
        uid = freeUser(plan);
        if (uid != 0) {
            gameUsers().taken.insert(uid);
        }
    }
    if (plan.changeUser && uid == 0) {
        errno = EAGAIN;  // never root, and never a user another game has
        return -1;
    }
    char* argv[] = {kGameName, nullptr};
    Spawned spawned{gameChild(plan, input, output, errors), {}, 0};
    Child& child = spawned.child;
    child.dropGroups = child.setIds = plan.changeUser;
    child.uid = uid;
    child.gid = plan.gid;
    child.folder = plan.workdir.c_str();
    child.program = plan.program.c_str();
    child.landlock = plan.landlock > 0 ? &plan : nullptr;
    child.landlockAbi = plan.landlock;
    child.filter = &plan.filter;
    child.argv = argv;
    const pid_t game = spawnSharing(runChild, spawned, SIGCHLD | tableFlags(child));
    failure = spawned.failure;
    if (plan.users > 0) {
        const int error = errno;
        const std::lock_guard held(gameUsers().lock);
        if (game > 0) {
            gameUsers().ofGames[game] = uid;
        } else {
            gameUsers().taken.erase(uid);
        }
        errno = error;
    }
    return game;
}

}  // namespace jail

void gameReaped(pid_t pid) {
    jail::GameUsers& users = jail::gameUsers();
    const std::lock_guard held(users.lock);
    if (const auto game = users.ofGames.find(pid); game != users.ofGames.end()) {
        users.taken.erase(game->second);
        users.ofGames.erase(game);
    }
}

}  // namespace serve
