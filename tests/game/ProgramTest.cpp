// The programs as they ship: how they are linked, and their real pacing
// when signals arrive or the player goes away.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "Process.h"
#include "Programs.h"
#include "Text.h"

namespace {

using Clock = std::chrono::steady_clock;
using testing_support::TempDir;

using testing_support::Program;

const Program& kStatic = testing_support::kShippedStatic;
const Program& kLists = testing_support::kShippedLists;

struct Segments {
    std::uint16_t type = 0;
    bool interpreter = false;
    bool dynamic = false;
};

Segments segmentsOf(const std::string& path) {
    const std::string image = testing_support::readFile(path);
    Segments found;
    Elf64_Ehdr header{};
    if (image.size() < sizeof header) {
        ADD_FAILURE() << path << " is no ELF file";
        return found;
    }
    std::memcpy(&header, image.data(), sizeof header);
    found.type = header.e_type;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        const std::size_t at = header.e_phoff + i * header.e_phentsize;
        if (at + sizeof segment > image.size()) {
            break;
        }
        std::memcpy(&segment, image.data() + at, sizeof segment);
        found.interpreter = found.interpreter || segment.p_type == PT_INTERP;
        found.dynamic = found.dynamic || segment.p_type == PT_DYNAMIC;
    }
    return found;
}

TEST(Linking, HexbrawlNeedsNoSharedLibrary) {
    if (HEXBRAWL_SANITIZED) {
        GTEST_SKIP() << "the sanitizers' runtime cannot be linked statically";
    }
    const Segments hexbrawl = segmentsOf(kStatic.path);
    EXPECT_EQ(hexbrawl.type, ET_EXEC);
    EXPECT_FALSE(hexbrawl.interpreter);
    EXPECT_FALSE(hexbrawl.dynamic);
}

TEST(Linking, HexbrawlListsIsDynamicAndPositionIndependent) {
    const Segments lists = segmentsOf(kLists.path);
    EXPECT_EQ(lists.type, ET_DYN);
    EXPECT_TRUE(lists.interpreter);
    EXPECT_TRUE(lists.dynamic);
}

// The game's own code, as it ships in both programs, asks the environment
// for nothing: no getenv, no environ. (The C library may read its own
// variables; the game never does.)
TEST(Linking, TheShippedGameReadsNoEnvironment) {
    std::string wanted;
    const std::string command = "nm --undefined-only --just-symbols " HEXBRAWL_SHIPPED_CODE;
    if (std::FILE* nm = popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, nm) != nullptr) {
            wanted += line;
        }
        EXPECT_EQ(pclose(nm), 0);
    }
    EXPECT_NE(wanted.find("\nfwrite\n"), std::string::npos) << "nm read the game's code";
    for (const char* symbol : {"getenv", "secure_getenv", "environ", "__environ"}) {
        EXPECT_EQ(wanted.find(std::string("\n") + symbol + "\n"), std::string::npos) << symbol;
    }
}

// A shipped program started in a directory with a flag, its input left open
// so that it waits at the first prompt.
class Live {
public:
    Live(const char* program, bool closedOutput, bool ignoreBrokenPipe) {
        dir.write("flag.txt", "FLAG{live}\n");
        const testing_support::Launched child = testing_support::launch(
            program, dir.path(), testing_support::Request::Input::Pipe, ignoreBrokenPipe);
        pid = child.pid;
        input = child.in;
        output = child.out;
        close(child.err);  // the game writes nothing there
        if (closedOutput) {
            close(output);
            output = -1;
        }
    }
    ~Live() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {input, output}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;

    // When text had arrived in full, or nothing if it did not within the time.
    std::optional<Clock::time_point> waitFor(const std::string& text,
                                             std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        while (seen.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{output, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t got = read(output, buffer, sizeof buffer);
            if (got <= 0) {
                return std::nullopt;
            }
            seen.append(buffer, static_cast<std::size_t>(got));
        }
        return Clock::now();
    }

    // How the process ended, waiting at most the given time.
    std::optional<int> waitForEnd(std::chrono::milliseconds within) {
        const auto deadline = Clock::now() + within;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    pid_t pid = -1;

private:
    TempDir dir;
    int input = -1;
    int output = -1;
    std::string seen;
};

class Shipped : public ::testing::TestWithParam<Program> {};

INSTANTIATE_TEST_SUITE_P(BothPrograms, Shipped, ::testing::Values(kStatic, kLists),
                         [](const auto& instance) {
                             return testing_support::programName(instance.param);
                         });

// Stopping and continuing the game, or signals whose default is to be
// ignored, arrive in the middle of the first pause; the next line still waits
// its second. (A signal that truly cuts the sleep short needs a handler, which
// the game never installs: pause-test interrupts the pause itself that way.)
TEST_P(Shipped, APauseLastsThroughStopContinueAndIgnoredSignals) {
    Live game(GetParam().path, false, false);
    const auto welcomed = game.waitFor("Welcome to Hexbrawl!\n", std::chrono::seconds(5));
    ASSERT_TRUE(welcomed);
    for (int signal : {SIGSTOP, SIGCONT, SIGCHLD, SIGWINCH, SIGURG}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(game.pid, signal);
    }
    const auto named = game.waitFor("You are a young mage named '", std::chrono::seconds(5));
    ASSERT_TRUE(named);
    const double pausedMs = std::chrono::duration<double, std::milli>(*named - *welcomed).count();
    // The line is flushed just before the pause starts, and we read it a
    // moment later, so allow for that moment.
    EXPECT_GE(pausedMs, 995.0);
    EXPECT_FALSE(game.waitForEnd(std::chrono::milliseconds(0)));
}

// Nobody reads the game's output any more: it must end at the first line it
// cannot deliver, whether the broken pipe is a signal or an error.
TEST_P(Shipped, EndsWhenItsOutputHasNoReader) {
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "SIGPIPE ignored" : "SIGPIPE as it comes");
        Live game(GetParam().path, true, ignored);
        const auto status = game.waitForEnd(std::chrono::seconds(3));
        ASSERT_TRUE(status) << "the game played on into the void";
        if (ignored) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
        } else {
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE);
        }
    }
}

}  // namespace
