// The jail's own parts that a test in-process sees better than a whole
// server: the games' root leaving no descriptor behind however its building
// ends, and the word a failing start hands back, from the step that failed
// to the line the log shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jail/Jail.h"
#include "jail/JailSteps.h"
#include "jail/Root.h"

namespace {

// Every descriptor open here, probed one by one: /proc may be gone once a
// root has been built.
std::vector<int> openDescriptors() {
    std::vector<int> open;
    for (int fd = 0; fd < 1024; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            open.push_back(fd);
        }
    }
    return open;
}

bool writeAll(int fd, const std::string& text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool writeFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool wrote = fd >= 0 && writeAll(fd, text);
    if (fd >= 0) {
        close(fd);
    }
    return wrote;
}

// Runs body in a child in a mount namespace of its own, as the jail's keeper
// builds the root: as root that alone, else in a user namespace of its own
// too, mapping the games' user inside to this one. What body says, or
// nothing where the kernel makes no such namespaces here.
std::optional<std::string> apart(const std::function<std::string()>& body) {
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        const std::string inside = std::to_string(serve::jail::kInsideId) + " ";
        const bool made =
            uid == 0 ? unshare(CLONE_NEWNS) == 0
                     : unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                           writeFile("/proc/self/setgroups", "deny") &&
                           writeFile("/proc/self/uid_map", inside + std::to_string(uid) + " 1") &&
                           writeFile("/proc/self/gid_map", inside + std::to_string(gid) + " 1");
        _exit(writeAll(ends[1], made ? "said " + body() : "refused") ? 0 : 1);
    }
    close(ends[1]);
    std::string said;
    std::array<char, 512> chunk{};
    ssize_t got = 0;
    while ((got = read(ends[0], chunk.data(), chunk.size())) > 0) {
        said.append(chunk.data(), static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (said == "refused") {
        return std::nullopt;
    }
    if (said.rfind("said ", 0) != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the child ended without a word: " + said;
    }
    return said.substr(5);
}

// What buildRoot said, and every descriptor it left open.
std::string buildAndCount(const serve::JailPlan& plan) {
    const std::vector<int> before = openDescriptors();
    std::string said = serve::jail::buildRoot(plan);
    for (const int fd : openDescriptors()) {
        if (std::find(before.begin(), before.end(), fd) == before.end()) {
            said += " [left open: " + std::to_string(fd) + "]";
        }
    }
    return said;
}

struct RootCase {
    const char* what;
    std::vector<std::string> libraries;
    std::string program;
    std::size_t flagSize;
    std::string problem;  // what buildRoot says begins so; "" when built
};

TEST(JailRoot, EveryWayBuildingEndsLeavesNoDescriptorOpen) {
    // The test's own program stands in for the game and its libraries: any
    // file serves, and this one is there wherever the test runs. By its
    // path: /proc/self/exe leads to the mount namespace it was started in.
    std::array<char, 4096> path{};
    ASSERT_GT(readlink("/proc/self/exe", path.data(), path.size() - 1), 0);
    const std::string self = path.data();
    const std::vector<RootCase> cases = {
        {"a game that cannot be opened",
         {},
         "/nonexistent/game",
         1,
         "cannot open /nonexistent/game"},
        {"a library that cannot be opened",
         {self, "/nonexistent/lib.so"},
         self,
         1,
         "cannot open /nonexistent/lib.so"},
        {"a library named twice", {self, self}, self, 1, "cannot make " + self + ": File exists"},
        {"a folder for a library", {"/etc"}, self, 1, "cannot show /etc to the games"},
        {"a flag larger than the root",
         {self},
         self,
         2 << 20,
         "cannot write /play/flag.txt: No space left on device"},
        {"a root built", {self}, self, 40, ""},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.what);
        serve::JailPlan plan;
        plan.program = c.program;
        plan.libraries = c.libraries;
        plan.flag.assign(c.flagSize, 'f');
        const std::optional<std::string> said = apart([&plan] { return buildAndCount(plan); });
        if (!said) {
            GTEST_SKIP() << "this kernel makes no mount namespace for this user here";
        }
        if (c.problem.empty()) {
            EXPECT_EQ(*said, "");
        } else {
            EXPECT_EQ(said->rfind(c.problem, 0), 0U) << *said;
        }
        EXPECT_EQ(said->find("left open"), std::string::npos) << *said;
    }
}

}  // namespace
