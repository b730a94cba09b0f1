// The system-call filter every game runs under, in every jail.
#include <fcntl.h>
#include <linux/filter.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "jail/Jail.h"

namespace serve {
namespace {

// Standard error is one socket every game of the server shares (ErrorChannel.h):
// a game may write on it and read its end, nothing more. So nothing here
// sends with credentials or descriptors (sendmsg, sendto), changes the
// shared file's flags (fcntl, and no ioctl but TCGETS), its options
// (setsockopt), its peer (connect) or its ends (shutdown).
//
// What glibc's start-up, stdio and the game itself ask of the kernel, in
// both programs (the dynamic one loads its libraries with these too), and
// what the kernel may ask back on a signal or a stop.
//
// Nothing here tells a game of what is outside it without opening it, as
// far as a filter can tell: no access (the loader asks only whether
// /etc/ld.so.preload is there, and takes a refusal as no), no readlink
// (static glibc asks where /proc/self/exe leads, and does without), no
// statx, no limits but its own. newfstatat stays, since glibc's fstat is
// newfstatat(fd, "", AT_EMPTY_PATH): the filter cannot read the path, so
// a game may stat a path it can see. Under --jail none, where Landlock
// governs opening files but not looking at them, that is the host's every
// path: their sizes, times and owners, never what they hold.
constexpr std::array kAllowed = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(close),
    SCMP_SYS(lseek),
    SCMP_SYS(pread64),
    SCMP_SYS(newfstatat),
    SCMP_SYS(fstat),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mprotect),
    SCMP_SYS(brk),
    SCMP_SYS(arch_prctl),
    SCMP_SYS(set_tid_address),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(getrandom),
    SCMP_SYS(futex),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    // bubblewrap's first process in the jail waits for the game under the
    // same filter; a game that cannot fork has nothing to wait for.
    SCMP_SYS(wait4),
};

// A file opened for writing, made, or opened by path only (O_PATH, which
// Landlock does not govern, and which no game needs).
constexpr unsigned kRefusedFlags =
    O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE | O_PATH;

}  // namespace

std::vector<std::uint8_t> compileFilter(bool bubblewrap, std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) {
        error = "cannot make a seccomp filter";
        return {};
    }
    // A binary tree of system calls rather than a chain: the kernel runs the
    // filter for every call number as each game loads it, to cache the
    // answers, and then for every call the game makes that is not cached.
    int failed = seccomp_attr_set(filter, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    for (const int call : kAllowed) {
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    }
    // Files open for reading only: nothing written, made or truncated.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, kRefusedFlags, 0));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                               SCMP_A1(SCMP_CMP_MASKED_EQ, kRefusedFlags, 0));
    // stdio asks whether its streams are a terminal; no other ioctl.
    failed |=
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, TCGETS));
    // Reading its own limits (pid 0), never setting them, nor reading
    // another process's: the server's, or another game's.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2,
                               SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0));
    if (bubblewrap) {
        // bubblewrap loads the filter and then starts /game by its path: the
        // only programs in its view are the game and its loader.
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(execve), 0);
    } else {
        // Elsewhere the child starts the game from a descriptor no game can
        // make (it is above the game's descriptor limit, and closes on the
        // exec). The kernel ignores the descriptor for an absolute path,
        // though, so a game that asks may start again a program in its view
        // that it may execute: under the namespaces only the game and its
        // libraries are there, under --jail none Landlock lets it execute
        // those alone. What is started so keeps this filter, the limits and
        // the user; nothing else can be started.
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(execveat), 2,
                                   SCMP_A0(SCMP_CMP_EQ, kProgramDescriptor),
                                   SCMP_A4(SCMP_CMP_EQ, AT_EMPTY_PATH));
    }
    std::array<int, 2> ends{};
    if (failed != 0 || pipe2(ends.data(), O_CLOEXEC) != 0) {
        seccomp_release(filter);
        error = "cannot make the seccomp filter";
        return {};
    }
    failed = seccomp_export_bpf(filter, ends[1]);
    close(ends[1]);
    seccomp_release(filter);
    std::vector<std::uint8_t> program;
    std::array<std::uint8_t, 4096> chunk{};
    ssize_t got = 0;
    while ((got = read(ends[0], chunk.data(), chunk.size())) > 0) {
        program.insert(program.end(), chunk.begin(), chunk.begin() + got);
    }
    close(ends[0]);
    if (failed != 0 || program.empty() || program.size() % sizeof(sock_filter) != 0) {
        error = "cannot compile the seccomp filter";
        return {};
    }
    return program;
}

}  // namespace serve
