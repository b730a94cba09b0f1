// A hosted game's players can send anything, or nothing, or leave. Both
// programs, in their test build, against what they may be given.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "Process.h"
#include "Programs.h"
#include "Text.h"

namespace {

using testing_support::count;
using testing_support::endsWith;
using testing_support::Outcome;
using testing_support::Program;
using testing_support::repeat;
using testing_support::Request;

class BadInput : public ::testing::TestWithParam<Program> {
protected:
    Outcome play(Request request) const {
        request.program = GetParam().path;
        Outcome outcome = testing_support::run(request);
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.err, "");
        return outcome;
    }
    Outcome play(const std::string& input) const {
        Request request;
        request.input = input;
        return play(request);
    }
};

INSTANTIATE_TEST_SUITE_P(BothPrograms, BadInput,
                         ::testing::Values(testing_support::kInstantStatic,
                                           testing_support::kInstantLists),
                         [](const auto& instance) {
                             return testing_support::programName(instance.param);
                         });

// Standard input gone at each kind of prompt: the game ends at once, with
// status 1, right after showing the prompt it could not get an answer for.
TEST_P(BadInput, NoMoreInputAtAnyPrompt) {
    const struct {
        const char* why;
        Request::Input kind;
        std::string input;
        std::string prompt;
    } cases[] = {
        {"no standard input at all", Request::Input::Closed, "", "Choose your action: "},
        {"standard input is /dev/null", Request::Input::DevNull, "", "Choose your action: "},
        {"the input ends at the menu", Request::Input::Pipe, "1\n", "Choose your action: "},
        {"the input ends at the enemy prompt", Request::Input::Pipe, "3\n", "Choose your enemy: "},
        {"the input ends at the spell prompt", Request::Input::Pipe, "3\n4\n1\n",
         "Choose your spell: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        Request request;
        request.inputKind = row.kind;
        request.input = row.input;
        const Outcome game = play(request);
        EXPECT_EQ(game.exitStatus, 1);
        EXPECT_TRUE(endsWith(game.out, row.prompt)) << game.out.substr(game.out.size() - 40);
    }
}

// Huge answers are read as they come, never stored: the game needs no more
// memory for them than for a short game.
TEST_P(BadInput, HugeAnswersNeedNoMemory) {
    auto measured = [&](const std::string& input) {
        Request request;
        request.input = input;
        request.measureAt = "Choose your action: ";
        return play(request);
    };
    const Outcome baseline = measured("1\n");
    const struct {
        const char* why;
        std::string input;
    } cases[] = {
        {"a line of 1 MiB of zeros and a one", std::string(1 << 20, '0') + "1\n"},
        {"1 MiB of spaces before an answer", std::string(1 << 20, ' ') + "1\n"},
        {"1 MiB of empty lines before an answer", std::string(1 << 20, '\n') + "1\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const Outcome game = measured(row.input);
        EXPECT_EQ(game.out.find("You take a rest"), game.out.rfind("You take a rest"))
            << "one rest";
        EXPECT_NE(game.out.find("You take a rest"), std::string::npos);
        if (!HEXBRAWL_SANITIZED) {
            // A stored megabyte would show in the game's own memory. The
            // peak catches one held for a moment; it also moves by tens of
            // KiB with the pages of the libraries that happen to be mapped,
            // so its bound is half the megabyte, not a page count.
            EXPECT_GT(game.anonymousKiB, 0);
            EXPECT_LE(game.anonymousKiB, baseline.anonymousKiB + 16);
            EXPECT_LE(game.peakKiB, baseline.peakKiB + 512);
        }
    }
    // Digits past any answer's bound are refused as soon as they are seen.
    for (const std::string& flood : {std::string(1 << 20, '7'), std::string(1 << 20, '\xfe')}) {
        EXPECT_EQ(play(flood + "\n0\n").exitStatus, 1);
    }
}

// Rests, meditations and spars, 10,000 actions in all, need no more memory
// at the end than a hundred.
TEST_P(BadInput, MemoryDoesNotGrowWithActions) {
    if (HEXBRAWL_SANITIZED) {
        GTEST_SKIP() << "the sanitizers keep freed memory on purpose";
    }
    // Five actions: a rest, a meditation and spars with the Red and Black Mage.
    const std::string round = "1\n2\n3\n0\n0\n3\n4\n0\n1\n";
    // Resident memory also counts the pages of the program and its libraries
    // that happen to be mapped in, which moves a dynamic program's figure by
    // tens of KiB from run to run; its own memory, heap and stack, does not.
    auto session = [&](int actions) {
        Request request;
        request.input = repeat(round, actions / 5);
        request.measureAt = "Choose your action: ";
        request.timeoutSeconds = 60;
        const Outcome game = play(request);
        EXPECT_EQ(count(game.out, "Choose your action: "), static_cast<std::size_t>(actions) + 1);
        return game;
    };
    const Outcome shortSession = session(100);
    const Outcome longSession = session(10000);
    std::printf(
        "peak resident memory: %ld KiB after 100 actions, %ld KiB after 10,000; "
        "its own: %ld KiB and %ld KiB\n",
        shortSession.peakKiB, longSession.peakKiB, shortSession.anonymousKiB,
        longSession.anonymousKiB);
    EXPECT_GT(longSession.anonymousKiB, 0);
    EXPECT_LE(longSession.anonymousKiB, shortSession.anonymousKiB + 8);
    EXPECT_LE(longSession.peakKiB, shortSession.peakKiB + 512);
}

}  // namespace
