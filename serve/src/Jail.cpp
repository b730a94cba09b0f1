#include "Jail.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace serve {
namespace {

// What glibc's start-up, stdio and the game itself ask of the kernel, in
// both programs (the dynamic one loads its libraries with these too), and
// what the kernel may ask back on a signal or a stop.
constexpr std::array kAllowed = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(close),
    SCMP_SYS(lseek),
    SCMP_SYS(pread64),
    SCMP_SYS(newfstatat),
    SCMP_SYS(fstat),
    SCMP_SYS(access),
    SCMP_SYS(readlink),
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

constexpr unsigned kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;

}  // namespace

std::vector<std::uint8_t> compileFilter(bool bubblewrap, std::string& error) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr) {
        error = "cannot make a seccomp filter";
        return {};
    }
    int failed = 0;
    for (const int call : kAllowed) {
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    }
    // Files open for reading only: nothing written, made or truncated.
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, kWriteFlags, 0));
    failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                               SCMP_A1(SCMP_CMP_MASKED_EQ, kWriteFlags, 0));
    // stdio asks whether its streams are a terminal; no other ioctl.
    failed |=
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1, SCMP_A1(SCMP_CMP_EQ, TCGETS));
    // Reading limits, never setting them.
    failed |=
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0));
    if (bubblewrap) {
        // bubblewrap loads the filter and then starts /game by its path: the
        // only programs in its view are the game and its loader.
        failed |= seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(execve), 0);
    } else {
        // Without bubblewrap the child starts the game from a descriptor no
        // game can make (it is above the game's descriptor limit, and closes
        // on the exec), so once the game runs nothing can be started again.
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
    while ((got = read(ends[0], chunk.data(), chunk.size())) > 0) {
        listed.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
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

namespace {

// Everything below runs in the child between fork and exec: system calls
// and nothing that allocates.

[[noreturn]] void giveUp() { _exit(126); }

void limit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit value{soft, hard};
    if (setrlimit(resource, &value) != 0) {
        giveUp();
    }
}

// A pipe holding data, its other end closed, moved to descriptor at.
void pipeOf(const std::string& data, int at) {
    std::array<int, 2> ends{};
    if (pipe(ends.data()) != 0 ||
        write(ends[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        giveUp();
    }
    close(ends[1]);
    if (ends[0] != at && (dup2(ends[0], at) != at || close(ends[0]) != 0)) {
        giveUp();
    }
}

}  // namespace

pid_t startGame(const JailPlan& plan, int input, int output, int errors) {
    // The argument vectors are made before the fork.
    std::vector<std::string> words;
    std::string filterBytes(plan.filter.begin(), plan.filter.end());
    constexpr int kFilterFd = 3;
    constexpr int kFlagFd = 4;
    if (plan.bubblewrap) {
        words = {plan.bwrap,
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
                 "--new-session",
                 "--clearenv",
                 "--ro-bind",
                 plan.program,
                 "/game"};
        for (const std::string& library : plan.libraries) {
            words.insert(words.end(), {"--ro-bind", library, library});
        }
        words.insert(words.end(), {"--ro-bind-data", std::to_string(kFlagFd), "/play/flag.txt",
                                   "--chdir", "/play", "--remount-ro", "/", "--seccomp",
                                   std::to_string(kFilterFd), "--", "/game"});
    } else {
        words = {"hexbrawl"};
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    char* noEnvironment[] = {nullptr};
    sock_fprog filter{static_cast<unsigned short>(plan.filter.size() / sizeof(sock_filter)),
                      reinterpret_cast<sock_filter*>(filterBytes.data())};
    const pid_t server = getpid();

    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    // Standard streams, and nothing else of the server's.
    if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
        dup2(errors, STDERR_FILENO) < 0) {
        giveUp();
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            close(fd);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    setsid();
    if (plan.changeUser &&
        (setgroups(0, nullptr) != 0 || setgid(plan.gid) != 0 || setuid(plan.uid) != 0)) {
        giveUp();
    }
    // After the change of user, which would clear it: the game goes with
    // the server, however the server ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != server) {
        giveUp();
    }
    if (plan.bubblewrap) {
        pipeOf(filterBytes, kFilterFd);
        pipeOf(plan.flag, kFlagFd);
    } else {
        if (chdir(plan.workdir.c_str()) != 0) {
            giveUp();
        }
        const int game = open(plan.program.c_str(), O_PATH | O_CLOEXEC);
        if (game < 0 || dup3(game, kProgramDescriptor, O_CLOEXEC) != kProgramDescriptor) {
            giveUp();
        }
        close(game);
    }
    const auto cpu = static_cast<rlim_t>(plan.cpuSeconds);
    // The soft CPU limit sends SIGXCPU, which the log tells from a kill; the
    // hard one a second later ends a game that ignores it.
    limit(RLIMIT_CPU, cpu, cpu + 1);
    const rlim_t memory = static_cast<rlim_t>(plan.memoryMiB) * 1024 * 1024;
    limit(RLIMIT_AS, memory, memory);
    // No file may grow: the game can open none to write, and nothing is
    // writable in its view. bubblewrap itself writes the flag into the view's
    // memory, so under it the limit is the flag's size.
    const rlim_t grows = plan.bubblewrap ? plan.flag.size() : 0;
    limit(RLIMIT_FSIZE, grows, grows);
    limit(RLIMIT_CORE, 0, 0);
    // bubblewrap opens a handful of files to build the view; a game needs
    // its three streams, flag.txt and its libraries.
    limit(RLIMIT_NOFILE, 32, 32);
    if (plan.bubblewrap) {
        execve(argv[0], argv.data(), noEnvironment);
        giveUp();
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        giveUp();
    }
    syscall(SYS_execveat, kProgramDescriptor, "", argv.data(), noEnvironment, AT_EMPTY_PATH);
    giveUp();
}

}  // namespace serve
