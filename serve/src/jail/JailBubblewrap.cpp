// --jail bubblewrap: bubblewrap makes the namespaces and the view, and its
// first process in the jail waits for the game.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "jail/JailSteps.h"

extern char** environ;  // NOLINT: the process's environment, as POSIX gives it

namespace serve::jail {
namespace {

std::string onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= directories.size()) {
        const std::size_t end = std::min(directories.find(':', start), directories.size());
        std::string candidate = directories.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// Runs a command with no input or output; its exit status.
int quietly(const std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));  // NOLINT: exec's own signature
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    pid_t child = 0;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed != 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string prepareBubblewrap(JailPlan& plan) {
    plan.bwrap = onPath("bwrap");
    if (plan.bwrap.empty()) {
        return "bubblewrap is not installed (apt-get install bubblewrap), or say --jail none";
    }
    if (quietly({plan.bwrap, "--unshare-user", "--unshare-pid", "--unshare-net", "--ro-bind", "/",
                 "/", "true"}) != 0) {
        return "bubblewrap cannot make namespaces here; say --jail none where the host is the jail";
    }
    return {};
}

pid_t startBubblewrap(const JailPlan& plan, int input, int output, int errors,
                      JailFailure& failure) {
    // The argument vector is made before the clone. No --new-session: the
    // child below is a session of its own already, without a terminal, and
    // bubblewrap's processes stay in its group, which the server kills as
    // the session ends (Game::exited), however far bubblewrap had got; a
    // session of their own would leave them only --die-with-parent, which
    // a process not yet there to take it misses.
    constexpr int kFilterFd = 3;
    constexpr int kFlagFd = 4;
    std::vector<std::string> words = {plan.bwrap,
                                      "--unshare-user",
                                      "--unshare-pid",
                                      "--unshare-net",
                                      "--unshare-ipc",
                                      "--unshare-uts",
                                      "--unshare-cgroup-try",
                                      "--uid",
                                      "65534",
                                      "--gid",
                                      "65534",
                                      "--hostname",
                                      "hexbrawl",
                                      "--die-with-parent",
                                      "--clearenv",
                                      "--ro-bind",
                                      plan.program,
                                      "/game"};
    for (const std::string& library : plan.libraries) {
        words.insert(words.end(), {"--ro-bind", library, library});
    }
    words.insert(words.end(),
                 {"--ro-bind-data", std::to_string(kFlagFd), "/play/flag.txt", "--chdir", "/play",
                  "--remount-ro", "/", "--seccomp", std::to_string(kFilterFd), "--", "/game"});
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // bubblewrap as the server's user, or as root the games' user, takes
    // its filter and the flag from pipes and loads the filter itself.
    // bubblewrap writes the flag into the view's memory, so the files that
    // may grow are the flag's size.
    Spawned spawned{gameChild(plan, input, output, errors), {}, 0};
    Child& child = spawned.child;
    child.dropGroups = child.setIds = plan.changeUser;
    child.uid = plan.uid;
    child.gid = plan.gid;
    child.fileSize = plan.flag.size();
    child.data = {Data{plan.filter.data(), plan.filter.size(), kFilterFd},
                  Data{plan.flag.data(), plan.flag.size(), kFlagFd}};
    child.path = argv[0];
    child.argv = argv.data();
    const pid_t game = spawnSharing(runChild, spawned, SIGCHLD | tableFlags(spawned.child));
    failure = spawned.failure;
    return game;
}

}  // namespace serve::jail
