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
#include <cerrno>
#include <csignal>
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

// The names the log gives the steps: one each, and none the same.
TEST(JailSteps, EachStepHasANameOfItsOwnAndTheLineSaysStepAndError) {
    std::vector<std::string> names;
    for (int value = 0; value <= static_cast<int>(serve::JailStep::exec); ++value) {
        const std::string name = serve::jailStepName(static_cast<serve::JailStep>(value));
        EXPECT_NE(name, "an unknown step") << value;
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
        names.push_back(name);
    }
    // A word no step has is still a line, never a crash.
    EXPECT_STREQ(serve::jailStepName(static_cast<serve::JailStep>(200)), "an unknown step");
    EXPECT_EQ(serve::jailFailureLine({serve::JailStep::setIds, EPERM}, "127.0.0.1 port 9"),
              "the jail failed at set ids for 127.0.0.1 port 9: Operation not permitted");
    EXPECT_EQ(serve::jailFailureLine({serve::JailStep::noNewPrivs, EINVAL}, "a"),
              "the jail failed at no_new_privs for a: Invalid argument");
}

// Steps that count their calls, and fail as told: with errorOf's errno, or
// without one (-1), or not (0).
std::array<int, 4> calls{};    // NOLINT: the fake steps' own record
std::array<int, 4> errorOf{};  // NOLINT: likewise
template <int N>
bool counted(const serve::jail::Child& /*child*/) {
    ++calls[N];
    if (errorOf[N] == 0) {
        errno = EBADF;  // a step that succeeds may leave errno as it likes
        return true;
    }
    errno = errorOf[N] > 0 ? errorOf[N] : 0;
    return false;
}

TEST(JailSteps, TheListStopsAtTheFirstStepThatFailsAndSaysWhichAndWhy) {
    using serve::JailStep;
    const std::array<serve::jail::StepCall, 4> steps = {{{JailStep::setIds, counted<0>},
                                                         {JailStep::limits, counted<1>},
                                                         {JailStep::filter, counted<2>},
                                                         {JailStep::exec, counted<3>}}};
    struct Case {
        const char* what;
        std::array<int, 4> errors;
        JailStep step;
        int error;
        std::array<int, 4> calls;
    };
    const std::vector<Case> cases = {
        {"every step done", {0, 0, 0, 0}, JailStep::none, 0, {1, 1, 1, 1}},
        {"the first fails", {EPERM, 0, 0, 0}, JailStep::setIds, EPERM, {1, 0, 0, 0}},
        {"the second of two failing",
         {0, EINVAL, ENOMEM, 0},
         JailStep::limits,
         EINVAL,
         {1, 1, 0, 0}},
        {"the last fails", {0, 0, 0, ENOENT}, JailStep::exec, ENOENT, {1, 1, 1, 1}},
        {"one fails without errno", {0, 0, -1, 0}, JailStep::filter, EPERM, {1, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls = {};
        errorOf = c.errors;
        const serve::JailFailure failure =
            serve::jail::runSteps(steps.data(), steps.size(), serve::jail::Child{});
        EXPECT_EQ(failure.step, c.step);
        EXPECT_EQ(failure.error, c.error);
        EXPECT_EQ(calls, c.calls);
    }
}

// A real child of every jail's steps, as the server starts one, with its
// streams on /dev/null and no change of user: how it ended and what it said.
struct Ended {
    int status = -1;
    serve::JailFailure failure;
};

Ended spawnChild(serve::jail::Child child) {
    serve::jail::Spawned spawned{child, {}, 0};
    const pid_t pid = serve::jail::spawnSharing(serve::jail::runChild, spawned, SIGCHLD);
    int status = -1;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    return {status, spawned.failure};
}

TEST(JailSteps, AChildThatFailsHandsTheServerItsStepAndErrnoAndEnds126) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const serve::JailPlan plan;
    char name[] = "true";
    char* argv[] = {name, nullptr};
    const auto child = [&] {
        serve::jail::Child made = serve::jail::gameChild(plan, null, null, null);
        made.path = "/bin/true";
        made.argv = argv;
        return made;
    };
    struct Case {
        const char* what;
        std::function<void(serve::jail::Child&)> change;
        serve::JailStep step;
        int error;
    };
    const std::vector<Case> cases = {
        {"a folder not there", [](auto& c) { c.folder = "/nonexistent"; }, serve::JailStep::folder,
         ENOENT},
        {"a program not there", [](auto& c) { c.program = "/nonexistent/game"; },
         serve::JailStep::program, ENOENT},
        {"a server gone", [](auto& c) { c.server = 1; }, serve::JailStep::serverCheck, ESRCH},
        {"an exec that fails", [](auto& c) { c.path = "/nonexistent/game"; }, serve::JailStep::exec,
         ENOENT},
        {"a stream that is no descriptor", [](auto& c) { c.errors = 999; },
         serve::JailStep::streams, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        serve::jail::Child given = child();
        c.change(given);
        const Ended ended = spawnChild(given);
        ASSERT_TRUE(WIFEXITED(ended.status));
        EXPECT_EQ(WEXITSTATUS(ended.status), 126);
        EXPECT_EQ(ended.failure.step, c.step);
        EXPECT_EQ(ended.failure.error, c.error);
    }
    // Every step taken, and the program started: nothing to say.
    const Ended started = spawnChild(child());
    ASSERT_TRUE(WIFEXITED(started.status));
    EXPECT_EQ(WEXITSTATUS(started.status), 0);
    EXPECT_EQ(started.failure.step, serve::JailStep::none);
    close(null);
}

}  // namespace
