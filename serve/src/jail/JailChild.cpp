// The steps every jail's game takes between fork and exec.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "jail/JailSteps.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEXBRAWL_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEXBRAWL_ADDRESS_SANITIZER
#endif
#endif

namespace serve::jail {

void giveUp() { _exit(126); }

void takeStreams(int input, int output, int errors) {
    if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(errors, STDERR_FILENO) < 0) {
        giveUp();
    }
}

void closeTheRest() {
    // Unsharing as it closes: a game that shared its starter's descriptors
    // takes a table of its three alone, which then grows to hold the
    // program's descriptor without waiting on the other's.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) != 0 &&
        syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            close(fd);
        }
    }
}

void defaultSignals() {
    // Handlers first, while every signal is still blocked; and the server
    // ignores SIGPIPE, which would stay ignored through an exec.
    for (int number = 1; number < NSIG; ++number) {
        static_cast<void>(std::signal(number, SIG_DFL));
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// The stacks of a child and of its own child until their execs, in the
// parent's memory: one start at a time, while the parent waits.
#ifndef HEXBRAWL_ADDRESS_SANITIZER
alignas(64) char spawnStack[64 * 1024];       // NOLINT: one stack, used before each exec
alignas(64) char grandchildStack[64 * 1024];  // NOLINT: likewise
#endif

}  // namespace

pid_t spawnSharing(int (*step)(void*), void* argument, std::size_t size, int flags) {
    sigset_t all;
    sigset_t was;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &was);
#ifdef HEXBRAWL_ADDRESS_SANITIZER
    // AddressSanitizer keeps its own account of each thread's stack, which
    // a child on another stack in the same memory upsets: the sanitized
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
        _exit(step(shared));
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

pid_t spawnFromChild(int (*step)(void*), void* argument, int flags, pid_t* id) {
#ifdef HEXBRAWL_ADDRESS_SANITIZER
    // As spawnSharing's child was started: a copy, *id written in this
    // process's memory, where spawnSharing's argument is the shared page.
    const pid_t child =
        static_cast<pid_t>(syscall(SYS_clone, CLONE_VFORK | (flags & ~CLONE_VM), 0, id, 0, 0));
    if (child == 0) {
        _exit(step(argument));
    }
    return child;
#else
    return clone(step, grandchildStack + sizeof grandchildStack, CLONE_VM | CLONE_VFORK | flags,
                 argument, id);
#endif
}

void becomeUser(uid_t uid, gid_t gid, bool dropGroups) {
    // The system calls themselves: glibc's wrappers would set the ids of
    // every thread of a process, which a game that shares its starter's
    // memory is not.
    if (dropGroups && syscall(SYS_setgroups, 0, nullptr) != 0) {
        giveUp();
    }
    if (syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0) {
        giveUp();
    }
}

void dropCapabilities() {
    // The bounding set first, while CAP_SETPCAP is still there to drop it.
    for (unsigned long cap = 0; cap <= 63; ++cap) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno == EINVAL) {
            break;  // past the last capability this kernel knows
        }
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        giveUp();
    }
    // uid 0 gains nothing at an exec, and a change of uid never keeps any.
    // Without CAP_SETPCAP (--jail none, not root) there is nothing to lock.
    prctl(PR_SET_SECUREBITS,
          SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED |
              SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE |
              SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
          0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) {
        giveUp();
    }
}

void limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    if (setrlimit(resource, &value) != 0) {
        giveUp();
    }
}

void setLimits(const JailPlan& plan, rlim_t cpuHard, rlim_t fileSize) {
    limit(RLIMIT_CPU, static_cast<rlim_t>(plan.cpuSeconds), cpuHard);
    const rlim_t memory = static_cast<rlim_t>(plan.memoryMiB) * 1024 * 1024;
    limit(RLIMIT_AS, memory, memory);
    limit(RLIMIT_FSIZE, fileSize, fileSize);
    limit(RLIMIT_CORE, 0, 0);
    // bubblewrap opens a handful of files to build the view; a game needs
    // its three streams, flag.txt and its libraries.
    limit(RLIMIT_NOFILE, 32, 32);
}

void programAt(const char* path) {
    const int game = open(path, O_PATH | O_CLOEXEC);
    if (game < 0 || dup3(game, kProgramDescriptor, O_CLOEXEC) != kProgramDescriptor) {
        giveUp();
    }
    close(game);
}

void startProgram(const JailPlan& plan, char* const* argv) {
    // The kernel's own type for the filter's bytes.
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-type-const-cast)
    sock_fprog filter{
        static_cast<unsigned short>(plan.filter.size() / sizeof(sock_filter)),
        reinterpret_cast<sock_filter*>(const_cast<std::uint8_t*>(plan.filter.data()))};
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast,cppcoreguidelines-pro-type-const-cast)
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        giveUp();
    }
    char* noEnvironment[] = {nullptr};
    syscall(SYS_execveat, kProgramDescriptor, "", argv, noEnvironment, AT_EMPTY_PATH);
    giveUp();
}

}  // namespace serve::jail
