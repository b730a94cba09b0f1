// The steps every jail's game takes between its clone and its exec, as one
// list, and how a step that fails says so to the server.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "jail/JailSteps.h"

// Under AddressSanitizer or ThreadSanitizer a child starts as fork does
// (spawnSharing).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HEXBRAWL_SANITIZED_SPAWN
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HEXBRAWL_SANITIZED_SPAWN
#endif
#endif

namespace serve {

const char* jailStepName(JailStep step) {
    switch (step) {
        case JailStep::none:
            return "nothing";
        case JailStep::table:
            return "own descriptor table";
        case JailStep::join:
            return "join namespaces";
        case JailStep::play:
            return "enter /play";
        case JailStep::ownNetwork:
            return "own network namespace";
        case JailStep::clone:
            return "clone the game";
        case JailStep::dropGroups:
            return "drop groups";
        case JailStep::setIds:
            return "set ids";
        case JailStep::parentDeath:
            return "parent-death signal";
        case JailStep::serverCheck:
            return "server check";
        case JailStep::streams:
            return "streams";
        case JailStep::closeFds:
            return "close descriptors";
        case JailStep::signals:
            return "default signals";
        case JailStep::session:
            return "new session";
        case JailStep::folder:
            return "working folder";
        case JailStep::program:
            return "open program";
        case JailStep::descriptors:
            return "bubblewrap's descriptors";
        case JailStep::landlock:
            return "landlock";
        case JailStep::capabilities:
            return "drop capabilities";
        case JailStep::limits:
            return "limits";
        case JailStep::noNewPrivs:
            return "no_new_privs";
        case JailStep::filter:
            return "filter";
        case JailStep::exec:
            return "exec";
    }
    return "an unknown step";
}

std::string jailFailureLine(const JailFailure& failure, const std::string& who) {
    return std::string("the jail failed at ") + jailStepName(failure.step) + " for " + who + ": " +
           std::strerror(failure.error);
}

namespace jail {
namespace {

// Each step below is done, or has nothing to do for this child (true), or
// fails with errno set (false). The system calls themselves where glibc's
// wrappers would do more: a child that shares its starter's memory is not a
// thread of the process glibc knows.

// The descriptors below child.below alone, in a table of the child's own:
// until then it shares the server's, and touches none of it.
bool ownTable(const Child& child) {
    return child.below <= 0 || syscall(SYS_close_range, static_cast<unsigned>(child.below), ~0U,
                                       CLOSE_RANGE_UNSHARE) == 0;
}

bool joinNamespaces(const Child& child) {
    // The user namespace first, for the capabilities joining the others
    // takes. Joining it leaves every capability the server had outside it
    // behind, for good.
    if (child.shared != nullptr) {
        for (const int fd : *child.shared) {
            if (kernel::call(SYS_setns, fd, 0) != 0) {
                return false;
            }
        }
    }
    return true;
}

bool enterPlay(const Child& child) {
    return child.shared == nullptr || kernel::call(SYS_chdir, "/play") == 0;
}

bool ownNetwork(const Child& child) {
    return child.shared == nullptr || !child.ownNetwork ||
           kernel::call(SYS_unshare, CLONE_NEWNET) == 0;
}

bool dropGroups(const Child& child) {
    return !child.dropGroups || syscall(SYS_setgroups, 0, nullptr) == 0;
}

bool setIds(const Child& child) {
    return !child.setIds || (syscall(SYS_setresgid, child.gid, child.gid, child.gid) == 0 &&
                             syscall(SYS_setresuid, child.uid, child.uid, child.uid) == 0);
}

// After the change of ids, which would clear it: the game goes with the
// server, however the server ends.
bool parentDeath(const Child& /*child*/) { return kernel::prctl(PR_SET_PDEATHSIG, SIGKILL); }

// And the server had not gone before the signal was asked for: its pidfd
// (in a process namespace of its own the parent has no ID) or its ID.
bool serverCheck(const Child& child) {
    bool there = false;
    if (child.serverPidfd >= 0) {
        there = kernel::pollNow(child.serverPidfd) == 0;
    } else {
        there = kernel::call(SYS_getppid) == child.server;
    }
    errno = there ? errno : ESRCH;
    return there;
}

bool streams(const Child& child) {
    return kernel::dup3(child.input, STDIN_FILENO, 0) >= 0 &&
           kernel::dup3(child.output, STDOUT_FILENO, 0) >= 0 &&
           kernel::dup3(child.errors, STDERR_FILENO, 0) >= 0;
}

bool closeFds(const Child& /*child*/) {
    // Unsharing as it closes: a game that shared its starter's descriptors
    // takes a table of its three alone, which then grows to hold the
    // program's descriptor without waiting on the other's.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) != 0 &&
        syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            kernel::close(fd);
        }
    }
    return true;
}

// Every signal handled by its default, and none blocked: in a child that
// shares the server's memory no handler of the server's may ever run.
bool defaultSignals(const Child& /*child*/) {
    // Handlers first, while every signal is still blocked; and the server
    // ignores SIGPIPE, which would stay ignored through an exec. SIGKILL
    // and SIGSTOP refuse, and have no handler.
    for (int number = 1; number < NSIG; ++number) {
        static_cast<void>(kernel::defaultAction(number));
    }
    return kernel::unblockAll();
}

bool newSession(const Child& /*child*/) { return kernel::call(SYS_setsid) >= 0; }

bool folder(const Child& child) {
    return child.folder == nullptr || kernel::call(SYS_chdir, child.folder) == 0;
}

// The game's program, opened where only the exec finds it.
bool openProgram(const Child& child) {
    if (child.program == nullptr) {
        return true;
    }
    const int game = kernel::open(child.program, O_PATH | O_CLOEXEC);
    if (game < 0) {
        return false;
    }
    const bool moved = kernel::dup3(game, kProgramDescriptor, O_CLOEXEC) == kProgramDescriptor;
    kernel::close(game);
    return moved;
}

bool landlock(const Child& child) {
    return child.landlock == nullptr || confineToGameFiles(*child.landlock, child.landlockAbi);
}

// Every capability gone: effective, permitted, inheritable, ambient and the
// bounding set, and no way back through an exec as root.
bool dropCapabilities(const Child& child) {
    if (!child.dropCapabilities) {
        return true;
    }
    // The bounding set first, while CAP_SETPCAP is still there to drop it.
    for (unsigned long cap = 0; cap <= 63; ++cap) {
        if (!kernel::prctl(PR_CAPBSET_DROP, cap) && errno == EINVAL) {
            break;  // past the last capability this kernel knows
        }
    }
    if (!kernel::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL) && errno != EINVAL) {
        return false;
    }
    // uid 0 gains nothing at an exec, and a change of uid never keeps any.
    // Without CAP_SETPCAP there is nothing to lock.
    kernel::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED |
                                         SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                         SECBIT_NO_CAP_AMBIENT_RAISE |
                                         SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

// CPU, address space, the files that may grow, no core, and 32
// descriptors, the last step that opens one: bubblewrap opens a handful
// to build the view; a game needs its three streams, flag.txt and its
// libraries.
bool limits(const Child& child) {
    return kernel::limit(RLIMIT_CPU, child.cpuSoft, child.cpuHard) &&
           kernel::limit(RLIMIT_AS, child.memory, child.memory) &&
           kernel::limit(RLIMIT_FSIZE, child.fileSize, child.fileSize) &&
           kernel::limit(RLIMIT_CORE, 0, 0) && kernel::limit(RLIMIT_NOFILE, 32, 32);
}

// Each of child.data in a pipe holding it, its other end closed, moved to
// its descriptor.
bool descriptors(const Child& child) {
    for (const Data& data : child.data) {
        if (data.at < 0) {
            continue;
        }
        std::array<int, 2> ends{};
        if (kernel::call(SYS_pipe2, ends.data(), 0) != 0 ||
            kernel::call(SYS_write, ends[1], data.bytes, data.size) !=
                static_cast<long>(data.size)) {
            return false;
        }
        kernel::close(ends[1]);
        if (ends[0] != data.at &&
            (kernel::dup3(ends[0], data.at, 0) != data.at || kernel::close(ends[0]) != 0)) {
            return false;
        }
    }
    return true;
}

bool noNewPrivs(const Child& child) {
    return child.filter == nullptr || kernel::prctl(PR_SET_NO_NEW_PRIVS, 1);
}

bool filter(const Child& child) {
    if (child.filter == nullptr) {
        return true;
    }
    // The kernel's own type for the filter's bytes.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-type-const-cast)
    sock_fprog program{
        static_cast<unsigned short>(child.filter->size() / sizeof(sock_filter)),
        reinterpret_cast<sock_filter*>(const_cast<std::uint8_t*>(child.filter->data()))};
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-type-const-cast)
    return kernel::call(SYS_prctl, PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0UL, 0UL) == 0;
}

// Returns only if the exec failed.
bool exec(const Child& child) {
    char* noEnvironment[] = {nullptr};
    if (child.path != nullptr) {
        kernel::call(SYS_execve, child.path, child.argv, noEnvironment);
    } else {
        kernel::call(SYS_execveat, kProgramDescriptor, "", child.argv, noEnvironment,
                     AT_EMPTY_PATH);
    }
    return false;
}

// Every jail's steps, in the order taken. The ids change before the
// parent-death signal is asked for, which a change of ids would clear, and
// the server is looked for after it; both before the descriptors go, the
// server's pidfd with them. The program is opened while the files are
// still to be seen, and before Landlock hides them; capabilities go once
// nothing more needs them, and the descriptor limit comes after the last
// step that opens one.
constexpr std::array kSteps = {
    StepCall{JailStep::table, ownTable},
    StepCall{JailStep::join, joinNamespaces},
    StepCall{JailStep::play, enterPlay},
    StepCall{JailStep::ownNetwork, ownNetwork},
    StepCall{JailStep::dropGroups, dropGroups},
    StepCall{JailStep::setIds, setIds},
    StepCall{JailStep::parentDeath, parentDeath},
    StepCall{JailStep::serverCheck, serverCheck},
    StepCall{JailStep::streams, streams},
    StepCall{JailStep::closeFds, closeFds},
    StepCall{JailStep::signals, defaultSignals},
    StepCall{JailStep::session, newSession},
    StepCall{JailStep::folder, folder},
    StepCall{JailStep::program, openProgram},
    StepCall{JailStep::descriptors, descriptors},
    StepCall{JailStep::landlock, landlock},
    StepCall{JailStep::capabilities, dropCapabilities},
    StepCall{JailStep::limits, limits},
    StepCall{JailStep::noNewPrivs, noNewPrivs},
    StepCall{JailStep::filter, filter},
    StepCall{JailStep::exec, exec},
};
// The steps a starter takes for the game before cloning it.
constexpr std::size_t kJoinSteps = 4;

// The stacks of a child and of its own child until their execs, in the
// parent's memory: one start at a time on each thread that starts games,
// while that thread waits. A child sees its parent thread's own (it runs
// with that thread's thread pointer), so its grandchild's is the same
// thread's too.
// The descriptors starts lend their streams on, two a start, each
// holding /dev/null while no start has it; below is one past the highest.
struct StartSlots {
    std::mutex lock;
    std::vector<int> free;  // the first of each pair
    // Single descriptors for what a jail made after start holds for its
    // children (a reload's namespaces): they must be below too, or the
    // child's own table would go without them. Each holds /dev/null while
    // free.
    std::vector<int> spare;
    std::vector<int> spares;  // all of them, free or held
    int null = -1;
    int below = 0;
};

// Spares for this many jails at once, each a plan's descriptors (its
// namespaces and the server's pidfd): the games of a reload's old flag
// still in play beside the new one's, over a day of reloads.
constexpr unsigned kSpareJails = 8;
constexpr unsigned kSpares = kSpareJails * (std::tuple_size_v<decltype(JailPlan::shared)> + 1);

StartSlots& startSlots() {
    static StartSlots slots;
    return slots;
}

// The lend of this thread's start, read as its child is made.
thread_local int lentBelow = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

#ifndef HEXBRAWL_SANITIZED_SPAWN
alignas(64) thread_local char spawnStack[64 * 1024];       // NOLINT: used before each exec
alignas(64) thread_local char grandchildStack[64 * 1024];  // NOLINT: likewise
#endif

}  // namespace

Child gameChild(const JailPlan& plan, int input, int output, int errors) {
    Child child;
    child.below = lentBelow;
    child.server = getpid();
    child.input = input;
    child.output = output;
    child.errors = errors;
    child.cpuSoft = static_cast<rlim_t>(plan.cpuSeconds);
    child.cpuHard = child.cpuSoft + 1;
    child.memory = static_cast<rlim_t>(plan.memoryMiB) * 1024 * 1024;
    return child;
}

LentStreams::LentStreams(int& input, int& output, int& errors) {
    StartSlots& slots = startSlots();
    {
        const std::lock_guard held(slots.lock);
        if (slots.free.empty() || input != output) {
            return;
        }
        slot_ = slots.free.back();
        slots.free.pop_back();
    }
    if (dup3(input, slot_, O_CLOEXEC) != slot_ || dup3(errors, slot_ + 1, O_CLOEXEC) != slot_ + 1) {
        dup3(slots.null, slot_, O_CLOEXEC);
        const std::lock_guard held(slots.lock);
        slots.free.push_back(slot_);
        slot_ = -1;
        return;
    }
    input = output = slot_;
    errors = slot_ + 1;
    lentBelow = slots.below;
}

LentStreams::~LentStreams() {
    lentBelow = 0;
    if (slot_ < 0) {
        return;
    }
    // The game's end goes from the server's table: its last holder is the game.
    StartSlots& slots = startSlots();
    const int error = errno;
    dup3(slots.null, slot_, O_CLOEXEC);
    dup3(slots.null, slot_ + 1, O_CLOEXEC);
    errno = error;
    const std::lock_guard held(slots.lock);
    slots.free.push_back(slot_);
}

JailFailure runSteps(const StepCall* first, std::size_t count, const Child& child) {
    for (std::size_t i = 0; i < count; ++i) {
        errno = 0;
        if (!first[i].run(child)) {
            // A step that failed without the kernel's word still fails.
            return {first[i].step, errno != 0 ? errno : EPERM};
        }
    }
    return {};
}

JailFailure setUp(const Child& child) {
    const JailFailure failure = runSteps(kSteps.data(), kSteps.size(), child);
    // The exec returns only when it fails, and never says nothing.
    return failure.step != JailStep::none ? failure : JailFailure{JailStep::exec, ENOEXEC};
}

JailFailure joinShared(const Child& child) { return runSteps(kSteps.data(), kJoinSteps, child); }

int runChild(void* spawned) {
    auto& it = *static_cast<Spawned*>(spawned);
    it.failure = setUp(it.child);
    kernel::leave(126);
}

pid_t spawnSharing(int (*step)(void*), void* argument, std::size_t size, int flags) {
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
#ifdef HEXBRAWL_SANITIZED_SPAWN
    // The sanitizers keep their own account of each thread's stack and
    // memory, which a child on another stack in the same memory upsets: the sanitized
    // server's tests start each child as fork does, on a copy of this one,
    // its argument on a page the two share, so the child's word comes back.
    void* shared = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        const int failure = errno;
        pthread_sigmask(SIG_SETMASK, &was, nullptr);
        errno = failure;
        return -1;
    }
    std::memcpy(shared, argument, size);
    const pid_t child = static_cast<pid_t>(syscall(SYS_clone, CLONE_VFORK | flags, 0, 0, 0, 0));
    if (child == 0) {
        kernel::leave(step(shared));
    }
    const int failure = errno;
    std::memcpy(argument, shared, size);
    munmap(shared, size);
#else
    static_cast<void>(size);
    const pid_t child =
        clone(step, spawnStack + sizeof spawnStack, CLONE_VM | CLONE_VFORK | flags, argument);
    const int failure = errno;
#endif
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    errno = failure;
    return child;
}

pid_t forkAlone() {
#if defined(__SANITIZE_THREAD__)
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#else
    return fork();
#endif
}

pid_t spawnFromChild(int (*step)(void*), void* argument, int flags, pid_t* id) {
#ifdef HEXBRAWL_SANITIZED_SPAWN
    // As spawnSharing's child was started: a copy, *id written in this
    // process's memory, where spawnSharing's argument is the shared page.
    const pid_t child =
        static_cast<pid_t>(syscall(SYS_clone, CLONE_VFORK | (flags & ~CLONE_VM), 0, id, 0, 0));
    if (child == 0) {
        kernel::leave(step(argument));
    }
    return child;
#else
    return clone(step, grandchildStack + sizeof grandchildStack, CLONE_VM | CLONE_VFORK | flags,
                 argument, id);
#endif
}

}  // namespace jail

void reserveStartSlots(unsigned count) {
    jail::StartSlots& slots = jail::startSlots();
    const std::lock_guard held(slots.lock);
    slots.null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (slots.null < 0) {
        return;
    }
    for (unsigned i = 0; i < count; ++i) {
        // Two in a row: the lowest free descriptors, taken one after another.
        const int first = fcntl(slots.null, F_DUPFD_CLOEXEC, 0);
        const int second = first < 0 ? -1 : fcntl(slots.null, F_DUPFD_CLOEXEC, 0);
        if (second != first + 1) {
            if (first >= 0) {
                close(first);
            }
            if (second >= 0) {
                close(second);
            }
            break;
        }
        slots.free.push_back(first);
        slots.below = std::max(slots.below, second + 1);
    }
    for (unsigned i = 0; i < jail::kSpares && !slots.free.empty(); ++i) {
        const int spare = fcntl(slots.null, F_DUPFD_CLOEXEC, 0);
        if (spare < 0) {
            break;
        }
        slots.spare.push_back(spare);
        slots.spares.push_back(spare);
        slots.below = std::max(slots.below, spare + 1);
    }
    // A kernel before 5.9 cannot give a child a table of a few alone: there
    // every start copies the server's, as fork's child does. Asked of a
    // child: here it would take this thread from the table its others share.
    const pid_t asked = jail::forkAlone();
    if (asked == 0) {
        _exit(syscall(SYS_close_range, ~0U, ~0U, CLOSE_RANGE_UNSHARE) == 0 ? 0 : 1);
    }
    int status = 1;
    if (asked < 0 || waitpid(asked, &status, 0) != asked || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        for (const int first : slots.free) {
            close(first);
            close(first + 1);
        }
        slots.free.clear();
        for (const int spare : slots.spares) {
            close(spare);
        }
        slots.spare.clear();
        slots.spares.clear();
        slots.below = 0;
    }
}

bool holdLow(int& fd) {
    jail::StartSlots& slots = jail::startSlots();
    const std::lock_guard held(slots.lock);
    if (fd < 0 || slots.below <= 0 || fd < slots.below) {
        return true;  // low already, or no start lends its streams
    }
    if (slots.spare.empty()) {
        return false;
    }
    const int slot = slots.spare.back();
    if (dup3(fd, slot, O_CLOEXEC) != slot) {
        return false;
    }
    slots.spare.pop_back();
    close(fd);
    fd = slot;
    return true;
}

void closeLow(int fd) {
    if (fd < 0) {
        return;
    }
    jail::StartSlots& slots = jail::startSlots();
    const std::lock_guard held(slots.lock);
    if (std::find(slots.spares.begin(), slots.spares.end(), fd) == slots.spares.end()) {
        close(fd);
        return;
    }
    dup3(slots.null, fd, O_CLOEXEC);
    slots.spare.push_back(fd);
}

}  // namespace serve
