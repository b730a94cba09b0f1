// How a game is started: its limits, its user, its system-call filter and,
// unless the host is the jail already, bubblewrap around it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace serve {

struct JailPlan {
    bool bubblewrap = true;
    std::string program;                 // the game's real path
    std::string bwrap;                   // bubblewrap's path
    std::vector<std::string> libraries;  // what the game loads, shown in the jail
    std::string flag;                    // the flag file's bytes
    std::string workdir;                 // without bubblewrap: holds flag.txt
    bool changeUser = false;             // the server runs as root
    uid_t uid = 0;
    gid_t gid = 0;
    int cpuSeconds = 10;
    int memoryMiB = 64;
    std::vector<std::uint8_t> filter;  // compiled seccomp program
};

// The system calls a game makes, found by tracing both programs through
// whole games; everything else fails with EPERM. Opening is for reading
// only, and a program can be started only as the jail starts it.
std::vector<std::uint8_t> compileFilter(bool bubblewrap, std::string& error);

// The shared libraries program loads, asked of ldd once.
std::vector<std::string> librariesOf(const std::string& program);

// Forks and starts one game with standard input, output and error on the
// given descriptors. Returns the child's process ID, or -1 with errno.
pid_t startGame(const JailPlan& plan, int input, int output, int errors);

// The number of a descriptor above every limit a game has, where the game's
// program waits to be started without a path.
constexpr int kProgramDescriptor = 1000;

}  // namespace serve
