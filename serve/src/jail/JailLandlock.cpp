// Landlock for --jail none, where every game runs as the server's own user
// (or one user for all): each game in a domain of its own may open only its
// program, its libraries and flag.txt, may make no TCP connection, and may
// signal and reach abstract sockets only within itself. A process in one
// domain cannot ptrace another outside it, so no game opens another's
// /proc/PID/mem or /proc/PID/fd/0. Three system calls and no library.
//
// Debian 12's headers know Landlock up to ABI 2: what came later is defined
// here with the kernel's numbers, and only what the ABI found offers is
// asked for.
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "jail/JailSteps.h"

namespace serve::jail {
namespace {

constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;      // execute .. make_sym
constexpr std::uint64_t kFsRefer = 1ULL << 13;           // ABI 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;        // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;        // ABI 5
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;         // ABI 4
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;      // ABI 4
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;        // ABI 6
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kExecute = 1ULL << 0;

// The ruleset as ABI 6 knows it; an older kernel takes it whole as long as
// the fields it does not know are zero.
struct Ruleset {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
    std::uint64_t scoped;
};

struct [[gnu::packed]] PathBeneath {
    std::uint64_t allowedAccess;
    std::int32_t parentFd;
};

bool allow(int ruleset, const char* path, std::uint64_t access) {
    const int fd = kernel::open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const PathBeneath rule{access, fd};
    const bool added =
        syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    kernel::close(fd);
    return added;
}

}  // namespace

int landlockAbi() {
    const long abi =
        syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

bool confineToGameFiles(const JailPlan& plan, int abi) {
    Ruleset wanted{kFsAbi1, 0, 0};
    if (abi >= 2) {
        wanted.handledAccessFs |= kFsRefer;
    }
    if (abi >= 3) {
        wanted.handledAccessFs |= kFsTruncate;
    }
    if (abi >= 4) {
        wanted.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    }
    if (abi >= 5) {
        wanted.handledAccessFs |= kFsIoctlDev;
    }
    if (abi >= 6) {
        wanted.scoped = kScopeAbstractUnix | kScopeSignal;
    }
    const int ruleset =
        static_cast<int>(syscall(SYS_landlock_create_ruleset, &wanted, sizeof wanted, 0));
    if (ruleset < 0) {
        return false;
    }
    // The loader opens the interpreter and the libraries to map them: read
    // and execute, as for the game; the flag is only read. Nothing else,
    // not even a folder to list.
    bool added = allow(ruleset, plan.program.c_str(), kReadFile | kExecute) &&
                 allow(ruleset, "flag.txt", kReadFile);
    for (const std::string& library : plan.libraries) {
        added = added && allow(ruleset, library.c_str(), kReadFile | kExecute);
    }
    const bool confined = added && kernel::prctl(PR_SET_NO_NEW_PRIVS, 1) &&
                          syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    kernel::close(ruleset);
    return confined;
}

}  // namespace serve::jail
