// What systemd, or the server before this one, hands the server at its
// start, and what the server tells systemd.
//
// Sockets come as systemd passes them (LISTEN_PID, LISTEN_FDS from
// descriptor 3 on, LISTEN_FDNAMES), each named for the door it is: "tcp"
// (the terminals' port), "web" (the page's), "metrics"; a socket unit's
// FileDescriptorName= gives these names. A server started by SIGUSR2 gets
// one more descriptor, named "ready": a pipe on which it tells the server
// before it READY=1 once it serves, or why it cannot.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace serve {

// The names of the doors, as LISTEN_FDNAMES gives them.
inline constexpr std::string_view kTerminalsDoor = "tcp";
inline constexpr std::string_view kWebDoor = "web";
inline constexpr std::string_view kMetricsDoor = "metrics";
inline constexpr std::string_view kReadyName = "ready";
// What a successor writes on "ready" once it serves.
inline constexpr std::string_view kReadyWord = "READY=1\n";

struct HandedSocket {
    std::string name;  // as LISTEN_FDNAMES says, or empty
    int fd = -1;
};

struct Inherited {
    std::vector<HandedSocket> sockets;
    int ready = -1;  // the predecessor's pipe, or -1
};

// What this process was handed, when LISTEN_PID is its own; the variables
// go from the environment, and every descriptor is closed at a later exec.
Inherited takeInherited();

// Writes one line to the predecessor's pipe and closes it; nothing when
// there is none (fd -1). The fd is -1 after.
void tellPredecessor(int& fd, std::string_view line);

// sd_notify: one datagram to NOTIFY_SOCKET ("READY=1", "MAINPID=N",
// "STATUS=..."), when systemd gave one; nothing otherwise.
void notifySystemd(const std::string& state);

}  // namespace serve
