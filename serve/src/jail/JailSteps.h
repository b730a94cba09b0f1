// Inside the jail's files: each jail's own start-up check and start, and the
// steps a game's process takes between fork and exec, shared by the jails.
// The steps are system calls and nothing that allocates.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <type_traits>

#include "jail/Jail.h"

namespace serve::jail {

// Each jail's check at start and its way of starting a game (see Jail.h).
std::string prepareBubblewrap(JailPlan& plan);
pid_t startBubblewrap(const JailPlan& plan, int input, int output, int errors);
std::string prepareNamespaces(JailPlan& plan);
pid_t startNamespaced(const JailPlan& plan, int input, int output, int errors);
pid_t startUnjailed(const JailPlan& plan, int input, int output, int errors);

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

// From a child of spawnSharing, before its exec: runs step(argument) in a
// grandchild as spawnSharing does, cloned with flags beside CLONE_VM and
// CLONE_VFORK, its ID written at *id as the kernel clones it. One at a time.
pid_t spawnFromChild(int (*step)(void*), void* argument, int flags, pid_t* id);

[[noreturn]] void giveUp();
// The game's three streams on 0, 1 and 2.
void takeStreams(int input, int output, int errors);
// Closes every descriptor above 2.
void closeTheRest();
// Every signal handled by its default, and none blocked: in a child that
// shares the server's memory no handler of the server's may ever run.
void defaultSignals();
// Sets the ids; drops every supplementary group, or fails, when
// dropGroups.
void becomeUser(uid_t uid, gid_t gid, bool dropGroups);
// Every capability gone: effective, permitted, inheritable, ambient and the
// bounding set, and no way back through an exec as root.
void dropCapabilities();
void limit(int resource, rlim_t soft, rlim_t hard);
// The game's limits: CPU (hard at cpuHard), address space, files that may
// grow to fileSize, no core, and 32 descriptors, the last step that opens
// one.
void setLimits(const JailPlan& plan, rlim_t cpuHard, rlim_t fileSize);
// Opens the game's program where only the exec finds it.
void programAt(const char* path);
// No new privileges, the filter, and the game from kProgramDescriptor with
// an empty environment.
[[noreturn]] void startProgram(const JailPlan& plan, char* const* argv);

}  // namespace serve::jail
