// The root every game of --jail namespaces sees, built once at start by the
// keeper in the games' mount namespace: the game, its libraries and
// flag.txt, on a tmpfs, read-only, and nothing else.
#include "jail/Root.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "jail/Fd.h"
#include "jail/JailSteps.h"

namespace serve::jail {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A bind mount of the file behind fd at target, read-only and without
// set-uid or devices, keeping whatever flags the host locked on its mount.
std::string bindReadOnly(int fd, const std::string& target) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    struct statvfs host {};
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        fstatvfs(fd, &host) != 0) {
        return failed("cannot show /" + target + " to the games");
    }
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV;
    flags |= (host.f_flag & ST_NOEXEC) != 0 ? MS_NOEXEC : 0;
    flags |= (host.f_flag & ST_NODIRATIME) != 0 ? MS_NODIRATIME : 0;
    if ((host.f_flag & ST_NOATIME) != 0) {
        flags |= MS_NOATIME;
    } else if ((host.f_flag & ST_RELATIME) != 0) {
        flags |= MS_RELATIME;
    } else {
        flags |= MS_STRICTATIME;
    }
    if (mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
        return failed("cannot make /" + target + " read-only");
    }
    return {};
}

// An empty file at path in the root being built, and its folders.
std::string place(const std::string& path) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
            return failed("cannot make /" + path.substr(0, slash));
        }
    }
    if (!Fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444)).open()) {
        return failed("cannot make /" + path);
    }
    return {};
}

}  // namespace

std::string buildRoot(const JailPlan& plan) {
    // The sources by descriptor first: the tmpfs may cover where they are.
    // Each is closed as this returns, whichever way.
    const Fd game(open(plan.program.c_str(), O_PATH | O_CLOEXEC));
    if (!game.open()) {
        return failed("cannot open " + plan.program);
    }
    std::vector<Fd> libraries;
    libraries.reserve(plan.libraries.size());
    for (const std::string& library : plan.libraries) {
        libraries.emplace_back(open(library.c_str(), O_PATH | O_CLOEXEC));
        if (!libraries.back().open()) {
            return failed("cannot open " + library);
        }
    }
    // What the keeper makes belongs to the games' user, mapped inside.
    setfsgid(kInsideId);
    setfsuid(kInsideId);
    struct stat seen {};
    const char* at = stat("/tmp", &seen) == 0 && S_ISDIR(seen.st_mode) ? "/tmp" : "/mnt";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("hexbrawl", at, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755,size=1m") !=
            0 ||
        chdir(at) != 0) {
        return failed(std::string("cannot mount the games' root on ") + at);
    }
    std::string problem = place("game");
    for (std::size_t i = 0; i < libraries.size() && problem.empty(); ++i) {
        problem = place(plan.libraries[i].substr(1));
    }
    if (!problem.empty()) {
        return problem;
    }
    if (mkdir("play", 0755) != 0) {
        return failed("cannot make /play");
    }
    {
        const Fd flag(open("play/flag.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444));
        const ssize_t wrote =
            flag.open() ? write(flag.get(), plan.flag.data(), plan.flag.size()) : -1;
        if (wrote != static_cast<ssize_t>(plan.flag.size())) {
            // A short write sets no errno: the tmpfs is full.
            errno = wrote >= 0 ? ENOSPC : errno;
            return failed("cannot write /play/flag.txt");
        }
    }
    problem = bindReadOnly(game.get(), "game");
    for (std::size_t i = 0; i < libraries.size() && problem.empty(); ++i) {
        problem = bindReadOnly(libraries[i].get(), plan.libraries[i].substr(1));
    }
    if (!problem.empty()) {
        return problem;
    }
    if (mount(nullptr, ".", nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
        return failed("cannot make the games' root read-only");
    }
    // The root moves onto the tmpfs and the host's mounts go from this
    // namespace altogether.
    if (syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
        chdir("/") != 0) {
        return failed("cannot move the games' root to /");
    }
    return {};
}

}  // namespace serve::jail
