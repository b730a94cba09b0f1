// hexbrawl-serve: serves Hexbrawl to many players at once, over TCP or, with
// --web, to browsers. See --help.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Server.h"
#include "door/Caps.h"
#include "jail/Jail.h"
#include "ops/Log.h"
#include "ops/Options.h"
#include "ops/Startup.h"

namespace {

namespace fs = std::filesystem;
using serve::Settings;

constexpr int kBadSetting = 2;

int refuse(const std::string& why) {
    static_cast<void>(std::fprintf(stderr, "hexbrawl-serve: %s\n", why.c_str()));
    return kBadSetting;
}

fs::path here() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path();
}

// The flag as the game reads it: its first word. A flag the game would cut
// short, or none at all, is refused rather than served.
std::string readFlag(const std::string& path, std::string& why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot read the flag file " + path + ": " + std::strerror(errno);
        return {};
    }
    std::string bytes(serve::kFlagLimit + 1, '\0');
    std::size_t got = 0;
    ssize_t chunk = 0;
    while (got < bytes.size() && (chunk = read(fd, bytes.data() + got, bytes.size() - got)) > 0) {
        got += static_cast<std::size_t>(chunk);
    }
    close(fd);
    bytes.resize(got);
    if (chunk < 0) {
        why = "cannot read the flag file " + path + ": " + std::strerror(errno);
        return {};
    }
    why = serve::flagProblem(path, bytes);
    return why.empty() ? bytes : std::string();
}

// A copy of the game that its players may run and never read: the kernel
// makes a process whose program it cannot read undumpable, so no game,
// though one user with the next, reads another's memory or takes its
// input through /proc.
bool copyUnreadable(const std::string& program, const std::string& copy, bool ownedByRoot) {
    const int from = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    struct stat info {};
    bool copied = from >= 0 && to >= 0 && fstat(from, &info) == 0;
    for (off_t left = copied ? info.st_size : 0; copied && left > 0;) {
        const ssize_t moved = sendfile(to, from, nullptr, static_cast<std::size_t>(left));
        copied = moved > 0;
        left -= moved;
    }
    // Root's copy for the games' users to run; the server's own user's
    // with the reading bit off, which binds its owner too.
    copied = copied && fchmod(to, ownedByRoot ? 0711 : 0100) == 0;
    for (const int fd : {from, to}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return copied;
}

// Without a jail of their own the games need flag.txt in a directory of their own.
// What a server killed without warning left there goes at the next start.
std::string makeWorkdir(const std::string& flag, serve::JailPlan& plan, std::string& why) {
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        const std::string name = entry.path().filename().string();
        struct stat info {};
        if (name.rfind("hexbrawl-serve.", 0) != 0 || lstat(entry.path().c_str(), &info) != 0 ||
            !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
            continue;
        }
        std::ifstream pidFile(entry.path() / "server.pid");
        long pid = 0;
        if (!(pidFile >> pid)) {
            pid = 0;
        }
        if (pid <= 0 || pid > INT_MAX ||
            (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
            fs::remove_all(entry.path(), error);
        }
    }
    std::string made = (base / "hexbrawl-serve.XXXXXX").string();
    if (mkdtemp(made.data()) == nullptr) {
        why = "cannot make a directory in " + base.string() + ": " + std::strerror(errno);
        return {};
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    const std::string flagCopy = made + "/flag.txt";
    const int pidFd =
        open((made + "/server.pid").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int flagFd = open(flagCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
    const bool wrote = pidFd >= 0 && flagFd >= 0 &&
                       write(pidFd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size()) &&
                       write(flagFd, flag.data(), flag.size()) == static_cast<ssize_t>(flag.size());
    bool owned = true;
    if (wrote && plan.users > 0) {
        // Only the games' group may read the copy, and nobody may list it.
        owned = fchown(flagFd, geteuid(), plan.gid) == 0 && fchmod(flagFd, 0440) == 0 &&
                chmod(made.c_str(), 0711) == 0;
    } else if (wrote && plan.changeUser) {
        // Only the games' user may read the copy, and nobody may list it.
        owned = fchown(flagFd, plan.uid, plan.gid) == 0 && chmod(made.c_str(), 0711) == 0;
    }
    const std::string program = made + "/game";
    owned = owned && copyUnreadable(plan.program, program, plan.changeUser);
    for (const int fd : {pidFd, flagFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!wrote || !owned) {
        why = "cannot copy the flag and the game into " + made + ": " + std::strerror(errno);
        fs::remove_all(made, error);
        return {};
    }
    plan.program = program;
    return made;
}

// The server's own process: no core dumps and no ptrace by its own user
// (its memory holds the flag), no SIGPIPE (a write to a player who has gone
// fails instead), and every descriptor the system lets it have.
void hardenSelf() {
    prctl(PR_SET_DUMPABLE, 0);
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

// The game's real path: a bare name is one of ours, installed beside this.
std::string findProgram(const Settings& settings, std::string& why) {
    fs::path program = settings.program;
    if (settings.program.find('/') == std::string::npos) {
        program = here() / settings.program;
    }
    std::error_code error;
    program = fs::canonical(program, error);
    if (error || !fs::is_regular_file(program) || access(program.c_str(), X_OK) != 0) {
        why = "no game program at " + settings.program + " (--program names it)";
        return {};
    }
    return program.string();
}

// The ids this process's user namespace maps, from /proc/self/uid_map or
// gid_map: a rootless container's root maps only its share.
bool mapsAllIn(const char* path, unsigned long first, unsigned long count, std::string& mapped) {
    std::ifstream map(path);
    const std::string text{std::istreambuf_iterator<char>(map), std::istreambuf_iterator<char>()};
    return serve::mapsAll(text, first, count, mapped);
}

// Whom the games run as: the server's own user, or --user when it is root.
std::string chooseUser(const Settings& settings, serve::JailPlan& plan, std::string& why) {
    std::string gamesAs;
    if (const passwd* me = getpwuid(geteuid()); me != nullptr) {
        gamesAs = me->pw_name;
    }
    if (geteuid() != 0) {
        return gamesAs;
    }
    const passwd* user = getpwnam(settings.user.c_str());
    if (user == nullptr) {
        why = "no such user: " + settings.user + " (--user)";
        return {};
    }
    if (user->pw_uid == 0) {
        why = "games never run as root: name another --user";
        return {};
    }
    plan.changeUser = true;
    plan.uid = user->pw_uid;
    plan.gid = user->pw_gid;
    if (settings.jail != "none") {
        return settings.user;
    }
    // Without namespaces, a user each keeps every game from the others'
    // processes and files whatever else the kernel lacks.
    const unsigned long users = settings.lastUid - settings.firstUid + 1;
    if (users < static_cast<unsigned long>(settings.maxSessions)) {
        why = "--uids " + std::to_string(settings.firstUid) + "-" +
              std::to_string(settings.lastUid) + " holds fewer users than --max-sessions " +
              std::to_string(settings.maxSessions) + " games";
        return {};
    }
    std::string mapped;
    if (!mapsAllIn("/proc/self/uid_map", settings.firstUid, users, mapped)) {
        why = "--uids " + std::to_string(settings.firstUid) + "-" +
              std::to_string(settings.lastUid) +
              " are not all users in this user namespace, which maps " + mapped +
              ": name a range of --uids within it, clear of every user of the host";
        return {};
    }
    mapped.clear();
    if (!mapsAllIn("/proc/self/gid_map", plan.gid, 1, mapped)) {
        why = settings.user + "'s group " + std::to_string(plan.gid) +
              " is no group in this user namespace, which maps " + mapped + ": name another --user";
        return {};
    }
    plan.firstUid = static_cast<uid_t>(settings.firstUid);
    plan.users = static_cast<uid_t>(users);
    return "users " + std::to_string(settings.firstUid) + " to " +
           std::to_string(settings.lastUid) + ", one a game, in " + settings.user + "'s group";
}

// The jail the settings name, checked here before any player comes.
std::string prepareJail(const Settings& settings, serve::JailPlan& plan) {
    plan.kind = serve::jailNamed(settings.jail);
    plan.cpuSeconds = settings.cpu;
    plan.memoryMiB = settings.memory;
    plan.noLandlock = settings.noLandlock;
    if (std::string problem = serve::prepareJail(plan); !problem.empty()) {
        return problem;
    }
    std::string why;
    plan.filter = serve::compileFilter(plan.kind == serve::JailKind::bubblewrap, why);
    return why;
}

// Serves until stopped; the exit status.
int serveUntilStopped(Settings settings, const serve::JailPlan& plan, const std::string& program,
                      const std::string& gamesAs) {
    if (settings.threads <= 0) {
        settings.threads = static_cast<int>(serve::defaultThreads());
    }
    // The loop and the helpers each hold the other's work at the end: a
    // handshake left at the stop waits on the loop with its strand of the
    // helpers, and the helpers hold its next step, which holds the loop.
    // So the loop is never taken down: the helpers go first, leaving their
    // handlers to a loop that is still there, and the process ends with it.
    // Kept, and reachable, for the process's life.
    // NOLINTBEGIN(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
    static auto& io =
        *new boost::asio::io_context(settings.threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_SAFE);
    // NOLINTEND(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
    serve::Helpers helpers(static_cast<unsigned>(settings.threads) - 1);
    serve::Server server(io, helpers, settings, plan);
    bool portTaken = false;
    if (const std::string problem = server.listen(portTaken); !problem.empty()) {
        static_cast<void>(std::fprintf(stderr, "hexbrawl-serve: %s\n", problem.c_str()));
        if (!settings.log.empty()) {
            serve::logLine(problem);
        }
        return portTaken ? 1 : kBadSetting;
    }
    const serve::Serving serving{program, serve::describeJail(plan), gamesAs, server.tls()};
    for (const std::string& line : serve::startLines(settings, server.settings(), serving)) {
        serve::logLine(line);
    }
    server.run();
    // The lines the log's budgets held back are counted before the last.
    serve::flushLog(std::chrono::steady_clock::now());
    serve::logLine("stopped");
    return 0;
}

}  // namespace

// Everything the server does, and a word on whatever it did not expect.
int main(int argc, char** argv) try {
    Settings settings;
    switch (serve::parseSettings(argc, argv, settings)) {
        case serve::Parsed::exitOk:
            return 0;
        case serve::Parsed::exitBad:
            return kBadSetting;
        case serve::Parsed::run:
            break;
    }
    hardenSelf();
    std::string why = serve::descriptorProblem(settings, serve::descriptorLimit());
    serve::JailPlan plan;
    if (why.empty()) {
        plan.flag = readFlag(settings.flag, why);
    }
    if (why.empty()) {
        plan.program = findProgram(settings, why);
    }
    std::string gamesAs;
    if (why.empty()) {
        gamesAs = chooseUser(settings, plan, why);
    }
    if (why.empty()) {
        why = prepareJail(settings, plan);
    }
    if (settings.web && settings.page.empty()) {
        const fs::path installed = here() / "../share/hexbrawl/web";
        settings.page = fs::is_directory(installed) ? installed.string() : HEXBRAWL_SOURCE_PAGE;
    }
    if (why.empty()) {
        why = serve::openLog(settings.log);
    }
    const std::string program = plan.program;
    if (why.empty() && plan.kind == serve::JailKind::none) {
        plan.workdir = makeWorkdir(plan.flag, plan, why);
    }
    if (!why.empty()) {
        return refuse(why);
    }
    const int status = serveUntilStopped(settings, plan, program, gamesAs);
    if (!plan.workdir.empty()) {
        std::error_code error;
        fs::remove_all(plan.workdir, error);
    }
    return status;
} catch (const std::exception& error) {
    static_cast<void>(std::fprintf(stderr, "hexbrawl-serve: %s\n", error.what()));
    return 1;
}
