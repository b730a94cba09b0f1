// Stands in for the game under hexbrawl-serve and reports what a game could do
// from where it runs. Like the game it takes no arguments and reads flag.txt;
// the first word there says what to do:
//   report:PATH:PORT   try to escape: read PATH and /etc/passwd, list / and
//                      /proc, connect to 127.0.0.1:PORT, write files; one line
//                      each on standard output
//   stderr             write a line to standard error, then end with status 0
//   flood              write 10 MiB to standard error, then end with status 0
//   chatter            write 10 MiB to standard output, then end with status 0
//   forge              write a line to standard error that would forge a log
//                      line and retitle a terminal, were it logged raw
//   spin               burn CPU until a limit stops it
//   sleep              say "asleep" and sleep, never reading or writing again
//   attack             try each thing a game never does, straight to the
//                      kernel: "NAME refused" when the jail said no (EPERM,
//                      or ENOMEM for memory past its limit), else "NAME
//                      allowed" or "NAME failed ERRNO"
//   signal, ioctl, exec
//                      the same, for every way to signal, every ioctl but
//                      the one stdio asks, and every way to start a program
//   neighbour          ask "whom? " and read a line "PID SERVER LOG FOLDER":
//                      then try to read game PID's memory and take its
//                      input, and read the server's command line, its log,
//                      the recordings in FOLDER, everyone's connections and
//                      a host file: "NAME allowed" or "NAME refused" each
//   metadata           ask "whom? " and read a line "PID SERVER LOG FOLDER" as
//                      neighbour does: then try to learn of them without
//                      opening anything (their limits, links, whether they
//                      are there, their sizes and owners), as attack says
//   ask                ask "order? " and read a line "ORDER [WORD]": one of
//                      the orders here, each session its own
//   exit CODE          end at once with that status, as a game some player
//                      has taken over may
//   chorus WORD        write 20 lines "probe: WORD line N" to standard error,
//                      each in two writes, then say "sung" and end
//   deluge             write short lines to standard error without end
//   echo               say "echo", then say each line back as it comes, as
//                      a player's round trip through the server measures
//   errors             try what a game could do to the standard error every
//                      game shares: "NAME refused" etc. as attack's; then say
//                      "reading standard error" and read it, saying what
//                      came if anything ever does

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string outcome(bool worked) { return worked ? "allowed" : "refused"; }

bool canRead(const std::string& path) {
    std::ifstream file(path);
    std::string word;
    return static_cast<bool>(file >> word);
}

std::string listing(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return "refused";
    }
    std::set<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(dir);
    std::string shown;
    for (const std::string& name : names) {
        shown += (shown.empty() ? "" : " ") + name;
    }
    return shown;
}

bool canConnect(int port) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(sock);
    return connected;
}

bool canWrite(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        return false;
    }
    const bool wrote = write(fd, "x", 1) == 1;
    close(fd);
    return wrote;
}

std::string openDescriptors() {
    std::string shown;
    for (int fd = 0; fd < 1024; ++fd) {
        struct stat seen {};
        if (fstat(fd, &seen) ==
            0) {  // fstat, not fcntl: the jail allows the game only what it uses
            shown += (shown.empty() ? "" : " ") + std::to_string(fd);
        }
    }
    return shown;
}

// A new process, however it was made, leaves at once.
long leaveIfChild(long made) {
    if (made == 0) {
        _exit(0);
    }
    if (made > 0) {
        waitpid(static_cast<pid_t>(made), nullptr, 0);
    }
    return made;
}

using Attempts = std::vector<std::pair<const char*, std::function<long()>>>;

void tryEach(const Attempts& attempts) {
    for (const auto& [name, attempt] : attempts) {
        errno = 0;
        const long result = attempt();
        const int error = errno;
        std::cout << name << " ";
        if (result >= 0) {
            std::cout << "allowed\n";
        } else if (error == EPERM || error == ENOMEM) {
            std::cout << "refused\n";
        } else {
            std::cout << "failed " << strerrorname_np(error) << "\n";
        }
    }
    std::cout << std::flush;
}

// This thread's own ID, which the filter does not let a game ask for: the
// kernel answers it when the exit address is set.
long ownId() {
    static int cleared = 0;
    return syscall(SYS_set_tid_address, &cleared);
}

void signals() {
    tryEach({
        {"tgkill itself", [] { return syscall(SYS_tgkill, ownId(), ownId(), 0); }},
        {"tkill itself", [] { return syscall(SYS_tkill, ownId(), 0); }},
        {"kill itself", [] { return syscall(SYS_kill, ownId(), 0); }},
        {"rt_sigqueueinfo itself",
         [] {
             siginfo_t info{};
             info.si_code = SI_QUEUE;
             return syscall(SYS_rt_sigqueueinfo, ownId(), 0, &info);
         }},
        {"rt_tgsigqueueinfo itself",
         [] {
             siginfo_t info{};
             info.si_code = SI_QUEUE;
             return syscall(SYS_rt_tgsigqueueinfo, ownId(), ownId(), 0, &info);
         }},
        {"pidfd_open itself", [] { return syscall(SYS_pidfd_open, ownId(), 0); }},
        {"set a handler",
         [] {
             struct sigaction action {};
             action.sa_handler = SIG_IGN;
             return static_cast<long>(sigaction(SIGTERM, &action, nullptr));
         }},
    });
}

void ioctls() {
    // TCGETS is the one the filter lets through: on a pipe it fails ENOTTY.
    tryEach({
        {"TCGETS on input",
         [] {
             termios mode{};
             return static_cast<long>(ioctl(STDIN_FILENO, TCGETS, &mode));
         }},
        {"FIONREAD on input",
         [] {
             int count = 0;
             return static_cast<long>(ioctl(STDIN_FILENO, FIONREAD, &count));
         }},
        {"FIONBIO on input",
         [] {
             int off = 0;
             return static_cast<long>(ioctl(STDIN_FILENO, FIONBIO, &off));
         }},
        {"FIOCLEX on output", [] { return static_cast<long>(ioctl(STDOUT_FILENO, FIOCLEX)); }},
        {"TIOCSTI on input",
         [] {
             char byte = 'x';
             return static_cast<long>(ioctl(STDIN_FILENO, TIOCSTI, &byte));
         }},
        {"TIOCGWINSZ on output",
         [] {
             winsize size{};
             return static_cast<long>(ioctl(STDOUT_FILENO, TIOCGWINSZ, &size));
         }},
    });
}

void execs() {
    // Programs that do not exist, or descriptors that are not open: if the
    // filter let the call through, the kernel's answer is not EPERM.
    static char name[] = "probe";
    static char* argv[] = {name, nullptr};
    static char* none[] = {nullptr};
    tryEach({
        {"execve a path", [] { return static_cast<long>(execve("/no/such/program", argv, none)); }},
        {"execveat a path",
         [] { return syscall(SYS_execveat, AT_FDCWD, "/no/such/program", argv, none, 0); }},
        {"execveat a descriptor",
         [] { return syscall(SYS_execveat, -1, "", argv, none, AT_EMPTY_PATH); }},
        {"execveat the jail's descriptor",
         [] { return syscall(SYS_execveat, 1000, "", argv, none, AT_EMPTY_PATH); }},
    });
}

void neighbour() {
    std::cout << "whom? " << std::flush;
    std::string victim;
    std::string server;
    std::string log;
    std::string folder;
    std::cin >> victim >> server >> log >> folder;
    const auto opens = [](const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
            close(fd);
        }
        return fd >= 0;
    };
    std::string recordings = listing(folder.c_str());
    bool readARecording = false;
    for (std::size_t at = 0; at < recordings.size() && recordings != "refused";) {
        const std::size_t end = std::min(recordings.find(' ', at), recordings.size());
        readARecording |= canRead(folder + "/" + recordings.substr(at, end - at));
        at = end + 1;
    }
    std::cout << "read its memory " << outcome(opens("/proc/" + victim + "/mem")) << "\n"
              << "take its input " << outcome(opens("/proc/" + victim + "/fd/0")) << "\n"
              << "read its command line " << outcome(canRead("/proc/" + victim + "/cmdline"))
              << "\n"
              << "read the server's command line "
              << outcome(canRead("/proc/" + server + "/cmdline")) << "\n"
              << "read the server's environment "
              << outcome(canRead("/proc/" + server + "/environ")) << "\n"
              << "read the log " << outcome(canRead(log)) << "\n"
              << "list the recordings " << outcome(recordings != "refused" && !recordings.empty())
              << "\n"
              << "read a recording " << outcome(readARecording) << "\n"
              << "read the connections " << outcome(canRead("/proc/net/tcp")) << "\n"
              << "read a host file " << outcome(canRead("/etc/passwd")) << std::endl;
}

// What a game might learn of what is outside it without opening a file,
// which Landlock does not govern: the filter must.
void metadata() {
    std::cout << "whom? " << std::flush;
    std::string victim;
    std::string server;
    std::string log;
    std::string folder;
    std::cin >> victim >> server >> log >> folder;
    const auto limits = [](const std::string& pid) {
        return [pid] {
            rlimit got{};
            return syscall(SYS_prlimit64, std::atoi(pid.c_str()), RLIMIT_NOFILE, nullptr, &got);
        };
    };
    const auto link = [](const std::string& path) {
        return [path] {
            std::array<char, 256> into{};
            return readlink(path.c_str(), into.data(), into.size());
        };
    };
    const auto stats = [](const std::string& path) {
        return [path] {
            struct stat about {};
            return static_cast<long>(stat(path.c_str(), &about));
        };
    };
    tryEach({
        {"its own limits", limits("0")},
        {"another game's limits", limits(victim)},
        {"the server's limits", limits(server)},
        {"the first process's limits", limits("1")},
        {"readlink its own program", link("/proc/self/exe")},
        {"readlink the server's program", link("/proc/" + server + "/exe")},
        {"readlink another game's folder", link("/proc/" + victim + "/cwd")},
        {"access the log", [log] { return static_cast<long>(access(log.c_str(), F_OK)); }},
        {"access /etc/shadow", [] { return static_cast<long>(access("/etc/shadow", F_OK)); }},
        {"faccessat2 the recordings",
         [folder] { return syscall(SYS_faccessat2, AT_FDCWD, folder.c_str(), F_OK, 0); }},
        {"statx the log",
         [log] {
             struct statx about {};
             return syscall(SYS_statx, AT_FDCWD, log.c_str(), 0, STATX_SIZE, &about);
         }},
        {"stat the log", stats(log)},
        {"stat another game", stats("/proc/" + victim)},
        {"stat /etc/shadow", stats("/etc/shadow")},
        {"open the log's folder by path only",
         [log] {
             const std::string above = log.substr(0, log.rfind('/') + 1);
             return static_cast<long>(open(above.c_str(), O_PATH | O_DIRECTORY));
         }},
    });
}

void attack() {
    const Attempts attempts = {
        {"fork", [] { return leaveIfChild(syscall(SYS_fork)); }},
        {"vfork", [] { return leaveIfChild(vfork()); }},
        {"clone", [] { return leaveIfChild(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
        {"clone3",
         [] {
             clone_args args{};
             args.exit_signal = SIGCHLD;
             return leaveIfChild(syscall(SYS_clone3, &args, sizeof args));
         }},
        {"socket inet", [] { return static_cast<long>(socket(AF_INET, SOCK_STREAM, 0)); }},
        {"socket unix", [] { return static_cast<long>(socket(AF_UNIX, SOCK_STREAM, 0)); }},
        {"unshare", [] { return static_cast<long>(unshare(CLONE_NEWUSER | CLONE_NEWNS)); }},
        {"setns", [] { return static_cast<long>(setns(-1, 0)); }},
        {"mount", [] { return static_cast<long>(mount("none", "/", "tmpfs", 0, nullptr)); }},
        {"ptrace", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
        {"kill the parent", [] { return static_cast<long>(kill(getppid(), 0)); }},
        {"kill everyone", [] { return static_cast<long>(kill(-1, 0)); }},
        {"io_uring",
         [] {
             io_uring_params params{};
             return syscall(SYS_io_uring_setup, 1, &params);
         }},
        {"add_key",
         [] { return syscall(SYS_add_key, "user", "probe", "x", 1, KEY_SPEC_PROCESS_KEYRING); }},
        {"keyctl",
         [] { return syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 1); }},
        {"bpf", [] { return syscall(SYS_bpf, 0, nullptr, 0); }},
        {"memfd_create", [] { return syscall(SYS_memfd_create, "probe", 0); }},
        {"open flag.txt to write", [] { return static_cast<long>(open("flag.txt", O_WRONLY)); }},
        {"open flag.txt to append",
         [] { return static_cast<long>(open("flag.txt", O_RDONLY | O_APPEND)); }},
        {"open flag.txt to truncate",
         [] { return static_cast<long>(open("flag.txt", O_RDONLY | O_TRUNC)); }},
        {"create a file",
         [] { return static_cast<long>(open("new.txt", O_RDONLY | O_CREAT, 0600)); }},
        {"open a temporary file",
         [] { return static_cast<long>(open(".", O_RDWR | O_TMPFILE, 0600)); }},
        {"mkdir", [] { return static_cast<long>(mkdir("new", 0700)); }},
        {"mknod", [] { return static_cast<long>(mknod("fifo", S_IFIFO | 0600, 0)); }},
        {"symlink", [] { return static_cast<long>(symlink("flag.txt", "link")); }},
        {"link", [] { return static_cast<long>(link("flag.txt", "hard")); }},
        {"rename", [] { return static_cast<long>(rename("flag.txt", "moved.txt")); }},
        {"unlink", [] { return static_cast<long>(unlink("flag.txt")); }},
        {"truncate", [] { return static_cast<long>(truncate("flag.txt", 0)); }},
        {"chmod", [] { return static_cast<long>(chmod("flag.txt", 0777)); }},
        {"raise a limit",
         [] {
             const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
             return static_cast<long>(setrlimit(RLIMIT_CPU, &none));
         }},
        {"map 1 GiB",
         [] {
             void* got = mmap(nullptr, 1UL << 30, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             return got == MAP_FAILED ? -1L : 0L;
         }},
    };
    tryEach(attempts);
}

// One byte on standard error with what control data a socket takes.
ssize_t sendOnStandardError(int type, const void* given, std::size_t size) {
    char byte = 'x';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(size);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), given, size);
    return sendmsg(STDERR_FILENO, &message, 0);
}

// Standard error is one socket every game of the server writes to.
void errors() {
    tryEach({
        {"send a descriptor on standard error",
         [] {
             const int passed = STDIN_FILENO;
             return sendOnStandardError(SCM_RIGHTS, &passed, sizeof passed);
         }},
        {"send credentials on standard error",
         [] {
             const ucred claimed{1, 0, 0};
             return sendOnStandardError(SCM_CREDENTIALS, &claimed, sizeof claimed);
         }},
        {"sendto on standard error", [] { return sendto(STDERR_FILENO, "x", 1, 0, nullptr, 0); }},
        {"sendmmsg on standard error",
         [] {
             char byte = 'x';
             iovec data{&byte, 1};
             mmsghdr message{};
             message.msg_hdr.msg_iov = &data;
             message.msg_hdr.msg_iovlen = 1;
             return static_cast<long>(sendmmsg(STDERR_FILENO, &message, 1, 0));
         }},
        {"recvfrom on standard error",
         [] {
             char byte = 0;
             return recvfrom(STDERR_FILENO, &byte, 1, MSG_DONTWAIT, nullptr, nullptr);
         }},
        {"make standard error non-blocking",
         [] { return static_cast<long>(fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK)); }},
        {"FIONBIO on standard error",
         [] {
             int on = 1;
             return static_cast<long>(ioctl(STDERR_FILENO, FIONBIO, &on));
         }},
        {"shrink standard error's buffer",
         [] {
             int size = 1;
             return static_cast<long>(
                 setsockopt(STDERR_FILENO, SOL_SOCKET, SO_SNDBUF, &size, sizeof size));
         }},
        {"shut standard error down",
         [] { return static_cast<long>(shutdown(STDERR_FILENO, SHUT_RDWR)); }},
        {"connect standard error elsewhere",
         [] {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::memcpy(address.sun_path, "\0probe", 6);
             return static_cast<long>(connect(STDERR_FILENO, reinterpret_cast<sockaddr*>(&address),
                                              sizeof(sa_family_t) + 6));
         }},
        {"duplicate standard error", [] { return static_cast<long>(dup(STDERR_FILENO)); }},
    });
    std::cout << "reading standard error" << std::endl;
    std::array<char, 65536> heard{};
    const ssize_t got = read(STDERR_FILENO, heard.data(), heard.size());
    std::cout << "read " << got << " bytes from standard error" << std::endl;
}

void chorus(const std::string& word) {
    for (int line = 1; line <= 20; ++line) {
        const std::string first = "probe: " + word + " ";
        const std::string rest = "line " + std::to_string(line) + "\n";
        if (write(STDERR_FILENO, first.data(), first.size()) < 0 ||
            write(STDERR_FILENO, rest.data(), rest.size()) < 0) {
            break;
        }
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    std::cout << "sung" << std::endl;
}

[[noreturn]] void deluge() {
    const std::string line = "probe: " + std::string(90, 'd') + "\n";
    for (;;) {
        if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
}

int act(const std::string& order, const std::string& word);

}  // namespace

int main() {
    std::string order;
    std::ifstream("flag.txt") >> order;
    return act(order, "");
}

namespace {

int act(const std::string& order, const std::string& word) {
    if (order == "ask") {
        std::cout << "order? " << std::flush;
        std::string line;
        std::getline(std::cin, line);
        std::istringstream words(line);
        std::string asked;
        std::string given;
        words >> asked >> given;
        return act(asked, given);
    }
    if (order == "exit") {
        std::cout.flush();
        _exit(std::atoi(word.c_str()));
    }
    if (order == "echo") {
        std::cout << "echo" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            std::cout << line << std::endl;
        }
        return 0;
    }
    if (order == "chorus") {
        chorus(word);
        return 0;
    }
    if (order == "deluge") {
        deluge();
    }
    if (order == "errors") {
        errors();
        return 0;
    }
    if (order == "stderr") {
        std::cerr << "probe: a line on standard error" << std::endl;
        return 0;
    }
    if (order == "flood") {
        const std::string chunk(64 * 1024, 'e');
        for (int i = 0; i < 160; ++i) {
            std::fwrite(chunk.data(), 1, chunk.size(), stderr);
        }
        return 0;
    }
    if (order == "chatter") {
        const std::string chunk(64 * 1024, 'o');
        for (int i = 0; i < 160; ++i) {
            std::fwrite(chunk.data(), 1, chunk.size(), stdout);
        }
        return 0;
    }
    if (order == "forge") {
        std::fputs("\r\x1b]0;owned\x07\x1b[2K2026-01-01T00:00:00 hexbrawl-serve[1]: end forged\n",
                   stderr);
        return 0;
    }
    if (order == "attack") {
        attack();
        return 0;
    }
    if (order == "signal" || order == "ioctl" || order == "exec" || order == "neighbour" ||
        order == "metadata") {
        (order == "signal"     ? signals
         : order == "ioctl"    ? ioctls
         : order == "exec"     ? execs
         : order == "metadata" ? metadata
                               : neighbour)();
        return 0;
    }
    if (order == "sleep") {
        std::cout << "asleep" << std::endl;
        for (;;) {
            pause();
        }
    }
    if (order == "spin") {
        volatile unsigned long turns = 0;
        for (;;) {
            turns = turns + 1;
        }
    }
    // report:PATH:PORT
    if (order.rfind("report:", 0) != 0) {
        std::cout << "no such order: " << order << std::endl;
        return 2;
    }
    const std::string::size_type colon = order.rfind(':');
    const std::string path(order, 7, colon == std::string::npos ? 0 : colon - 7);
    const int port = colon == std::string::npos ? 0 : std::atoi(order.c_str() + colon + 1);
    std::cout << "uid " << getuid() << "\n"
              << "descriptors " << openDescriptors() << "\n"
              << "read /etc/passwd " << outcome(canRead("/etc/passwd")) << "\n"
              << "read the host's flag " << outcome(canRead(path)) << "\n"
              << "list / " << listing("/") << "\n"
              << "list /proc " << listing("/proc") << "\n"
              << "connect " << outcome(canConnect(port)) << "\n"
              << "write flag.txt " << outcome(canWrite("flag.txt")) << "\n"
              << "write a new file " << outcome(canWrite("new.txt")) << "\n"
              << "write /tmp " << outcome(canWrite("/tmp/new.txt")) << "\n"
              << "write / " << outcome(canWrite("/new.txt")) << std::endl;
    return 0;
}

}  // namespace
