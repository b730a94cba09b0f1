// How a game is started: its jail, its limits, its user and its system-call
// filter. Three jails: namespaces made here (the default), bubblewrap around
// the game, or none, where the host's container is the jail already and
// Landlock keeps each game to its own files.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace serve {

enum class JailKind { namespaces, bubblewrap, none };

struct JailPlan {
    JailKind kind = JailKind::namespaces;
    std::string program;                 // the game's real path
    std::string bwrap;                   // bubblewrap's path
    std::vector<std::string> libraries;  // what the game loads, shown in the jail
    std::string flag;                    // the flag file's bytes
    // The server's own folder for the games' files: a copy of the game
    // (program) that no host's change at its path reaches, and under
    // --jail none flag.txt.
    std::string workdir;
    bool changeUser = false;  // the server runs as root
    uid_t uid = 0;
    gid_t gid = 0;
    int cpuSeconds = 10;
    int memoryMiB = 64;
    std::vector<std::uint8_t> filter;  // compiled seccomp program

    // --jail namespaces, made by prepareJail: the user, mount (the games'
    // root), IPC, UTS, network and cgroup namespaces every game joins, held
    // open, and a pidfd of the server.
    std::array<int, 6> shared{-1, -1, -1, -1, -1, -1};
    int server = -1;
    // Whether the server may clone each game into its process namespace
    // itself (root, with CAP_SYS_ADMIN in its own user namespace), the game
    // joining the rest; else a starter that joins them clones it.
    bool direct = false;
    // A network namespace for each game instead of the one shared: only
    // bench/jails sets it, to measure what it would cost.
    bool networkPerGame = false;

    // --jail none: the Landlock ABI found at start, 0 where there is none,
    // and whether the host has said to serve without it.
    int landlock = 0;
    bool noLandlock = false;
    // --jail none as root: each game a user of its own from firstUid on,
    // in group gid; 0 users for one user (uid) for all.
    uid_t firstUid = 0;
    uid_t users = 0;
};

// Reserves, while the server's descriptors are few, the low descriptors
// on which starts lend their game's streams: starts at once for count.
void reserveStartSlots(unsigned count);
// A descriptor a jail made after start holds for its games' starts, moved
// down among those reserved so that a start's own table keeps it: false
// when none is free (fd left as it was). closeLow closes one, giving its
// place back.
bool holdLow(int& fd);
void closeLow(int fd);

// The game that was pid has been reaped: under --jail none as root its
// user may serve the next game. Said again once the start that made pid
// has returned, where the reaper came first.
void gameReaped(pid_t pid);

// The jail named by --jail (namespaces, bubblewrap or none).
JailKind jailNamed(const std::string& name);

// Checks at start that the chosen jail works here and makes what its games
// share: the libraries to show them, bubblewrap's path, the namespaces or
// the Landlock ABI. Returns one line saying what is wrong and what to say
// instead, or an empty string.
std::string prepareJail(JailPlan& plan);

// Makes again what the games of next will share, next being a copy of a
// prepared plan with another flag or program (and the libraries and the
// folder to match): a root of its own under namespaces. One line saying
// what failed, or "".
std::string renewJail(JailPlan& next);

// Closes what prepareJail held open for plan's games: the namespaces and
// the server's pidfd. Once no game of plan runs, and none will start with
// it again.
void releaseJail(JailPlan& plan);

// The jail as the start-up log names it, with what holds the games apart.
std::string describeJail(const JailPlan& plan);

// The system calls a game makes, found by tracing both programs through
// whole games; everything else fails with EPERM. Opening is for reading
// only, and a program can be started only as the jail starts it.
std::vector<std::uint8_t> compileFilter(bool bubblewrap, std::string& error);

// The shared libraries program loads, asked of ldd once.
std::vector<std::string> librariesOf(const std::string& program);

// The steps a game's process takes between its clone and its exec, in
// every jail, in the order they are taken (kSteps, jail/JailChild.cpp),
// the starter's clone of the game after the first three; none where
// every step was taken.
enum class JailStep : std::uint8_t {
    none,
    table,       // a descriptor table of its own, where it shared the server's
    join,        // the namespaces every game shares (namespaces)
    play,        // into /play, once joined
    ownNetwork,  // a network namespace of its own (bench/jails alone)
    clone,       // the starter's clone of the game
    dropGroups,
    setIds,
    parentDeath,  // the game goes with the server
    serverCheck,  // the server had not gone before that
    streams,
    closeFds,
    signals,
    session,
    folder,  // --jail none: into the folder of flag.txt
    program,
    descriptors,  // bubblewrap's filter and flag, on the descriptors it reads
    landlock,
    capabilities,
    limits,
    noNewPrivs,
    filter,
    exec,
};

// The step as the log names it, such as "set ids".
const char* jailStepName(JailStep step);

// The word a failing start hands back to the server: the step that failed
// and the kernel's errno for it.
struct JailFailure {
    JailStep step = JailStep::none;
    int error = 0;
};

// The log's line for a failed start of who's game: "the jail failed at
// STEP for WHO: what errno says".
std::string jailFailureLine(const JailFailure& failure, const std::string& who);

// Starts one game with standard input, output and error on the given
// descriptors. Returns the game's process ID, a child of this process, or
// -1 with errno. Several threads may start games at once, each waiting
// until its own game has exec'd (the child, a child of this process, runs
// in its memory until then); the reaper may hear of the game's end before
// its starter returns. Where a step of
// the jail failed, failure says which: before the game was cloned, -1 is
// returned; after, the game's process ends with status 126 unstarted.
pid_t startGame(const JailPlan& plan, int input, int output, int errors, JailFailure& failure);
pid_t startGame(const JailPlan& plan, int input, int output, int errors);

// The status the log shows for a game's wait status: its exit status, or 128
// and the signal that ended it. A game that is PID 1 of its namespace cannot
// die of SIGXCPU, so there the CPU limit's kill, the only SIGKILL the server
// did not send (endedByServer false), shows as SIGXCPU, as in the other jails.
int gameStatus(const JailPlan& plan, int waitStatus, bool endedByServer);

// The number of a descriptor above every limit a game has, where the game's
// program waits to be started without a path.
constexpr int kProgramDescriptor = 1000;

}  // namespace serve
