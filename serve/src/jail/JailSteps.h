// Inside the jail's files: each jail's own start-up check and start, and the
// steps a game's process takes between its clone and its exec, written once
// for every jail. The steps are system calls and nothing that allocates.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include "jail/Jail.h"

namespace serve::jail {

// The system calls a child makes between its clone and its exec, straight
// to the kernel: the child is no thread glibc knows, and a sanitizer's
// wrappers would take locks that another thread of the server may have
// held at the clone, and wait on them for ever.
namespace kernel {
inline long call(long number, auto... arguments) { return syscall(number, arguments...); }
inline int open(const char* path, int flags) {
    return static_cast<int>(call(SYS_openat, AT_FDCWD, path, flags, 0));
}
inline int close(int fd) { return static_cast<int>(call(SYS_close, fd)); }
// fd onto to, which are never the same here.
inline int dup3(int fd, int to, int flags) {
    return static_cast<int>(call(SYS_dup3, fd, to, flags));
}
inline bool prctl(int option, unsigned long first, unsigned long second = 0) {
    return call(SYS_prctl, option, first, second, 0UL, 0UL) == 0;
}
// Whether fd reads as ready at once.
inline int pollNow(int fd) {
    pollfd one{fd, POLLIN, 0};
    const timespec now{};
    return static_cast<int>(call(SYS_ppoll, &one, 1, &now, nullptr, 0));
}
inline bool limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    return call(SYS_prlimit64, 0, resource, &value, nullptr) == 0;
}
// The default action for signal, and nothing blocked.
inline bool defaultAction(int signal) {
    struct {
        void* handler = nullptr;  // SIG_DFL
        unsigned long flags = 0;
        void* restorer = nullptr;
        unsigned long mask = 0;
    } action;
    return call(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask) == 0;
}
inline bool unblockAll() {
    const unsigned long none = 0;
    return call(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) == 0;
}
[[noreturn]] inline void leave(int status) {
    call(SYS_exit_group, status);
    __builtin_unreachable();
}
}  // namespace kernel

// Each jail's check at start and its way of starting a game (see Jail.h).
std::string prepareBubblewrap(JailPlan& plan);
pid_t startBubblewrap(const JailPlan& plan, int input, int output, int errors,
                      JailFailure& failure);
std::string prepareNamespaces(JailPlan& plan);
pid_t startNamespaced(const JailPlan& plan, int input, int output, int errors,
                      JailFailure& failure);
pid_t startUnjailed(const JailPlan& plan, int input, int output, int errors, JailFailure& failure);

// Landlock's ABI here, 0 where the kernel has none or it is off.
int landlockAbi();
// Confines this process, already without new privileges, to reading the
// game, its libraries and flag.txt (the only files it may open), with no TCP
// and signals and abstract sockets kept to itself, as far as abi allows.
bool confineToGameFiles(const JailPlan& plan, int abi);

// The name a game's process runs under, its argv[0], whichever jail starts
// it.
inline char kGameName[] = "hexbrawl";  // NOLINT: exec's argv is not const

// The uid and gid a game has inside the namespaces jail, mapped to the
// games' user outside.
constexpr uid_t kInsideId = 65534;

// Bytes a step leaves on a descriptor of the child's, in a pipe whose
// other end is closed: bubblewrap reads its filter and the flag so.
struct Data {
    const void* bytes = nullptr;
    std::size_t size = 0;
    int at = -1;
};

// What one jail's child is to do, decided by the server before the clone;
// every field is read by one step of kSteps (JailChild.cpp), and a step
// with nothing to do is done. Plain data, pointing into the server's
// memory, which the child shares (or has a copy of) until its exec.
struct Child {
    // Where set, the child shares the server's descriptor table from its
    // clone (CLONE_FILES) and its first step takes a table of its own of
    // the descriptors below this one alone: its streams were lent low
    // numbers (LentStreams), so the cost of a start is the same however
    // many descriptors the server holds.
    int below = 0;
    // --jail namespaces: the namespaces to join (none if null) and
    // whether the game has a network namespace of its own besides.
    const std::array<int, 6>* shared = nullptr;
    bool ownNetwork = false;
    bool dropGroups = false;
    bool setIds = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Whether the server has gone: a pidfd of it, or else its ID, which
    // the child's parent still has.
    int serverPidfd = -1;
    pid_t server = 0;
    int input = -1;
    int output = -1;
    int errors = -1;
    const char* folder = nullptr;   // entered, where set
    const char* program = nullptr;  // opened at kProgramDescriptor, where set
    const JailPlan* landlock = nullptr;
    int landlockAbi = 0;
    bool dropCapabilities = false;
    rlim_t cpuSoft = 0;
    rlim_t cpuHard = 0;
    rlim_t memory = 0;
    rlim_t fileSize = 0;
    std::array<Data, 2> data{};
    // No new privileges and this filter, where set (bubblewrap loads the
    // filter itself).
    const std::vector<std::uint8_t>* filter = nullptr;
    // The program run by its path, or else from kProgramDescriptor, with
    // an empty environment.
    const char* path = nullptr;
    char* const* argv = nullptr;
};

// What every jail's child does with plan, taking these three streams: the
// server checked by its ID, the limits, the CPU's hard limit a second past
// the soft one, whose SIGXCPU the log tells from a kill, and no file that
// may grow. Each jail adds its own.
Child gameChild(const JailPlan& plan, int input, int output, int errors);

// What spawnSharing hands a jail's child, and what comes back: the step
// that failed, and where a starter clones the game, the game's ID.
struct Spawned {
    Child child;
    JailFailure failure;
    pid_t game = 0;
};

// CLONE_FILES where child shares the server's table until its first step.
inline int tableFlags(const Child& child) { return child.below > 0 ? CLONE_FILES : 0; }

// For one start on this thread: the game's streams on two descriptors of
// the few reserved at start (reserveStartSlots), low in the table, and
// given back as it goes; where none is free, or the kernel cannot take a
// table of a few descriptors alone, the streams as they were.
class LentStreams {
public:
    LentStreams(int& input, int& output, int& errors);
    ~LentStreams();
    LentStreams(const LentStreams&) = delete;
    LentStreams& operator=(const LentStreams&) = delete;
    LentStreams(LentStreams&&) = delete;
    LentStreams& operator=(LentStreams&&) = delete;

private:
    int slot_ = -1;
};

// One step: done (true), or failed with errno set.
struct StepCall {
    JailStep step;
    bool (*run)(const Child&);
};

// Takes count steps from first, in order, up to the first that fails:
// that step and its errno, or JailStep::none.
JailFailure runSteps(const StepCall* first, std::size_t count, const Child& child);

// Every jail's steps, from joining the shared namespaces to the exec, which
// returns only if it fails: the step that failed.
JailFailure setUp(const Child& child);
// Only the first steps of setUp, up to the game's own: the namespaces
// joined and /play entered, for a starter that clones the game after.
JailFailure joinShared(const Child& child);

// The child's whole life under spawnSharing(runChild, Spawned&): setUp,
// then, if a step failed, its word in the Spawned and status 126.
int runChild(void* spawned);

// Runs step(argument) in a child that shares this process's memory until it
// execs or exits, as posix_spawn's child does, with every signal blocked and
// this process waiting meanwhile: no page table is copied. flags are
// clone's, beside CLONE_VM and CLONE_VFORK. What the child writes in its
// argument is there for this process once it returns. Returns the child's
// ID, or -1 with errno.
pid_t spawnSharing(int (*step)(void*), void* argument, std::size_t size, int flags);
template <typename Argument>
pid_t spawnSharing(int (*step)(void*), Argument& argument, int flags) {
    static_assert(std::is_trivially_copyable_v<Argument>);
    return spawnSharing(step, &argument, sizeof argument, flags);
}

// fork(), for a child that must stay one thread: ThreadSanitizer gives
// fork's child a thread of its own, which unshare(CLONE_NEWUSER) refuses,
// so there the kernel's clone is asked directly.
pid_t forkAlone();

// From a child of spawnSharing, before its exec: runs step(argument) in a
// grandchild as spawnSharing does, cloned with flags beside CLONE_VM and
// CLONE_VFORK, its ID written at *id as the kernel clones it. One at a time.
pid_t spawnFromChild(int (*step)(void*), void* argument, int flags, pid_t* id);

}  // namespace serve::jail
