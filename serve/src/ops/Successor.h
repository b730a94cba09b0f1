// The server that takes over from this one at SIGUSR2: the same program,
// from the path and with the arguments this one was started with, handed
// the listening sockets as systemd hands them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ops/Systemd.h"

namespace serve {

// The command that starts this server again: argv with its program made a
// path that holds after a change of folder, found on PATH for a bare name.
// Not /proc/self/exe: after an upgrade that names the old file, deleted.
std::vector<std::string> ownCommand(int argc, char** argv);

struct Successor {
    pid_t pid = -1;
    int says = -1;        // the read end of its "ready" pipe
    std::string problem;  // why it could not be started, or empty
};

// Starts the command with the sockets from descriptor 3 on, in order and
// named, then its "ready" pipe; LISTEN_PID is the child's own, the rest of
// the environment this process's. No other descriptor reaches it.
Successor startSuccessor(const std::vector<std::string>& command,
                         const std::vector<HandedSocket>& sockets);

}  // namespace serve
