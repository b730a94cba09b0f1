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
#include "ops/Successor.h"
#include "ops/Systemd.h"
#include "session/Generation.h"

namespace {

namespace fs = std::filesystem;
using serve::Settings;

constexpr int kBadSetting = 2;

// Standard error's line, and the same to the server that started this
// one by SIGUSR2, if one did: it goes on serving and logs why.
int refuse(const std::string& why, int& predecessor, int status = kBadSetting) {
    static_cast<void>(std::fprintf(stderr, "hexbrawl-serve: %s\n", why.c_str()));
    serve::tellPredecessor(predecessor, "hexbrawl-serve: " + why + "\n");
    return status;
}

// A folder of the server's own for the games' files: a copy of the game,
// which no change at its path reaches before a reload, and, without a jail
// of their own, flag.txt. What a server killed without warning left there
// goes at the next start.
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
    const int pidFd =
        open((made + "/server.pid").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool wrote =
        pidFd >= 0 && write(pidFd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    if (pidFd >= 0) {
        close(pidFd);
    }
    if (!wrote || !serve::fillFolder(made, flag, plan)) {
        why = "cannot copy the game into " + made + ": " + std::strerror(errno);
        fs::remove_all(made, error);
        return {};
    }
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
                      const std::string& gamesAs, serve::Inherited inherited) {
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
    int predecessor = inherited.ready;
    serve::Server server(io, helpers, settings, plan, std::move(inherited));
    bool portTaken = false;
    if (const std::string problem = server.listen(portTaken); !problem.empty()) {
        if (!settings.log.empty()) {
            serve::logLine(problem);
        }
        return refuse(problem, predecessor, portTaken ? 1 : kBadSetting);
    }
    const serve::Serving serving{program, serve::describeJail(plan), gamesAs, server.tls(),
                                 std::string(serve::flagShown(serve::flagWord(plan.flag)))};
    for (const std::string& line : serve::startLines(settings, server.settings(), serving)) {
        serve::logLine(line);
    }
    serve::logLine(server.generationLine());
    server.run();
    // The lines the log's budgets held back are counted before the last.
    serve::flushLog(std::chrono::steady_clock::now());
    serve::logLine("stopped");
    return 0;
}

}  // namespace

// Everything the server does, and a word on whatever it did not expect.
int main(int argc, char** argv) try {
    // The sockets systemd, or the server before this one, handed over.
    serve::Inherited inherited = serve::takeInherited();
    Settings settings;
    switch (serve::parseSettings(argc, argv, settings)) {
        case serve::Parsed::exitOk:
            return 0;
        case serve::Parsed::exitBad:
            return kBadSetting;
        case serve::Parsed::run:
            break;
    }
    settings.command = serve::ownCommand(argc, argv);
    hardenSelf();
    std::string why = serve::descriptorProblem(settings, serve::descriptorLimit());
    serve::JailPlan plan;
    if (why.empty()) {
        plan.flag = serve::readFlag(settings.flag, settings.allowShortFlag, why);
    }
    if (why.empty()) {
        plan.program = serve::findProgram(settings, why);
    }
    std::string gamesAs;
    if (why.empty()) {
        gamesAs = chooseUser(settings, plan, why);
    }
    if (why.empty()) {
        why = prepareJail(settings, plan);
    }
    if (settings.web && settings.page.empty()) {
        const fs::path installed = serve::serverFolder() / "../share/hexbrawl/web";
        settings.page = fs::is_directory(installed) ? installed.string() : HEXBRAWL_SOURCE_PAGE;
    }
    if (why.empty()) {
        why = serve::openLog(settings.log);
    }
    const std::string program = plan.program;
    if (why.empty()) {
        plan.workdir = makeWorkdir(plan.flag, plan, why);
    }
    if (!why.empty()) {
        return refuse(why, inherited.ready);
    }
    const int status = serveUntilStopped(settings, plan, program, gamesAs, std::move(inherited));
    if (!plan.workdir.empty()) {
        std::error_code error;
        fs::remove_all(plan.workdir, error);
    }
    return status;
} catch (const std::exception& error) {
    static_cast<void>(std::fprintf(stderr, "hexbrawl-serve: %s\n", error.what()));
    return 1;
}
