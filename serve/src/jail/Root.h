// The games' root under --jail namespaces.
#pragma once

#include <string>

#include "jail/Jail.h"

namespace serve::jail {

// In the keeper, in its new user and mount namespaces: the games' root on a
// tmpfs (on /tmp, or /mnt where there is no /tmp), the game at /game, its
// libraries at their own paths and the flag at /play/flag.txt, all
// read-only, made the root of the mount namespace. Returns what failed, or
// "". Whatever it opened is closed again, built or not.
std::string buildRoot(const JailPlan& plan);

}  // namespace serve::jail
