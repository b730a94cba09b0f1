// How sessions end and players are turned away: one table, its words for
// the log, its labels for the metrics and its lines for the player.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <string>

#include "ops/Metrics.h"
#include "ops/Options.h"
#include "session/Ending.h"

namespace {

using serve::Ending;
using serve::Refusal;

// Builds a wait status as waitpid hands it over on Linux: the exit code sits in the second byte
// and the low bits, where a killing signal would be, stay zero. So exitedWith(1) is 256, while a
// bare SIGSEGV in the tables below is the status of a process that signal killed.
int exitedWith(int code) { return code << 8; }

TEST(Endings, EachHasItsOwnLabelAndTheNumbersOfItsSettings) {
    // The three numbers differ, so a line that takes its number from the wrong setting shows it.
    // The 64 and the 4 in the refusal lines are not set here: they must match what a default
    // Settings gives.
    serve::Settings settings;
    settings.idle = 7;
    settings.wall = 90;
    settings.cpu = 3;
    std::set<std::string> labels;
    for (const Ending ending : serve::kEndings) {
        // insert says false in second when the label is already in the set, so two endings that
        // share one fail here. Shared labels would merge two reasons into one series of the
        // metrics.
        EXPECT_TRUE(labels.insert(std::string(serve::labelOf(ending))).second);
    }
    for (const Refusal refusal : serve::kRefusals) {
        EXPECT_FALSE(serve::labelOf(refusal).empty());
    }
    EXPECT_EQ(serve::playerLine(Ending::idle, settings),
              "hexbrawl-serve: nothing came from you for 7 s; goodbye.");
    EXPECT_EQ(serve::logWords(Ending::wall, settings), "wall of 90 s");
    // A game over once won was won; any other end after a win says both.
    EXPECT_EQ(serve::endWords(Ending::over, "gave up or died", true), "won");
    EXPECT_EQ(serve::endWords(Ending::over, "gave up or died", false), "gave up or died");
    EXPECT_EQ(serve::endWords(Ending::idle, "idle for 7 s", true), "idle for 7 s, after a win");
    EXPECT_EQ(serve::playerLine(Ending::cpu, settings),
              "hexbrawl-serve: the game used all its 3 s of CPU time; goodbye.");
    EXPECT_EQ(serve::playerLine(Ending::left, settings), "");  // nobody there to tell
    EXPECT_EQ(serve::playerLine(Refusal::full, settings),
              "hexbrawl-serve: the server is full (64 games at once); try again in a few minutes.");
    EXPECT_EQ(
        serve::playerLine(Refusal::addressCap, settings),
        "hexbrawl-serve: you already play 4 games at once from this address; finish one first.");
}

TEST(Endings, TheGamesExitSaysHowItEndedUnlessTheSessionDecidedFirst) {
    const struct {
        const char* why;
        // While this is false the decision beside it must not count: those rows all carry
        // Ending::over, and most expect something else.
        bool decided;
        Ending decision;
        // The wait status comes first, then whether the game greeted its player, whether its input
        // ended, and whether the jail passes signals on as 128 + number. Rows leave out the
        // trailing flags they do not need.
        serve::GameExit exit;
        Ending expected;
    } cases[] = {
        {"gave up, died or won", false, Ending::over, {exitedWith(0), true}, Ending::over},
        {"an answer it cannot take", false, Ending::over, {exitedWith(1), true}, Ending::badAnswer},
        {"the end of its input",
         false,
         Ending::over,
         {exitedWith(1), true, true},
         Ending::inputClosed},
        {"never greeted anyone", false, Ending::over, {exitedWith(1), false}, Ending::jailFailed},
        {"the jail could not exec",
         false,
         Ending::over,
         {exitedWith(126), false},
         Ending::jailFailed},
        {"126 from a game that greeted its player",
         false,
         Ending::over,
         {exitedWith(126), true},
         Ending::failed},
        {"SIGXCPU", false, Ending::over, {SIGXCPU, true}, Ending::cpu},
        {"SIGXCPU through bubblewrap",
         false,
         Ending::over,
         {exitedWith(128 + SIGXCPU), true, false, true},
         Ending::cpu},
        {"128 + SIGXCPU from a game itself",
         false,
         Ending::over,
         {exitedWith(128 + SIGXCPU), true},
         Ending::failed},
        {"a crash", false, Ending::over, {SIGSEGV, true}, Ending::failed},
        {"idle, then killed", true, Ending::idle, {SIGKILL, true}, Ending::idle},
        {"stalled, not left", true, Ending::stalled, {SIGKILL, true}, Ending::stalled},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        // The two decided rows carry SIGKILL in their status and must still give the decision: the
        // kill follows from the session's end and does not explain it.
        EXPECT_EQ(serve::endingOf(row.decided, row.decision, row.exit), row.expected);
    }
    EXPECT_EQ(serve::failureWords(SIGSEGV), "killed by SIGSEGV");
    EXPECT_EQ(serve::failureWords(exitedWith(3)), "exited with 3");
}

// A game that exits with a status past 128 was not killed: only a jail that
// passes a signal on as 128 + its number (bubblewrap) says so that way, and
// then only for a signal there is.
TEST(Endings, ExitsPast128AreSignalsOnlyWhereTheJailSaysSo) {
    EXPECT_EQ(serve::failureWords(exitedWith(255)), "exited with 255");
    // 137 is 128 + 9, SIGKILL's number, yet without the flag it stays a plain exit code.
    EXPECT_EQ(serve::failureWords(exitedWith(128 + SIGKILL)), "exited with 137");
    EXPECT_EQ(serve::failureWords(SIGKILL), "killed by SIGKILL");
    EXPECT_EQ(serve::failureWords(exitedWith(128 + SIGSEGV), true), "killed by SIGSEGV");
    // 255 would be 128 + 127, and no signal has the number 127, so even with the flag it reads as
    // an exit code.
    EXPECT_EQ(serve::failureWords(exitedWith(255), true), "exited with 255");
    EXPECT_EQ(serve::failureWords(SIGABRT, true), "killed by SIGABRT");
}

TEST(Metrics, EveryCounterIsThereFromTheStartAndCountsItsOwn) {
    serve::Metrics metrics("hexbrawl");
    // Rendered before anything is counted: a series must show 0 from the start, not first appear
    // with its first event.
    const std::string fresh = metrics.render(0);
    for (const Ending ending : serve::kEndings) {
        EXPECT_NE(fresh.find("hexbrawl_sessions_ended_total{reason=\"" +
                             std::string(serve::labelOf(ending)) + "\"} 0\n"),
                  std::string::npos);
    }
    for (const Refusal refusal : serve::kRefusals) {
        EXPECT_NE(fresh.find("hexbrawl_refusals_total{reason=\"" +
                             std::string(serve::labelOf(refusal)) + "\"} 0\n"),
                  std::string::npos);
    }
    EXPECT_NE(fresh.find("hexbrawl_solves_total 0\n"), std::string::npos);
    metrics.started();
    metrics.solved();
    // 12.5 s lies between the bounds 10 and 30. Histogram buckets are cumulative, so le="10" stays
    // at 0, le="30" has 1, and the sum is 12.5.
    metrics.ended(Ending::inputClosed, 12.5);
    metrics.refused(Refusal::busy);
    // The active sessions are the number handed to render: one started() call came before, and the
    // text must still say 3.
    const std::string text = metrics.render(3);
    EXPECT_NE(text.find("hexbrawl_sessions_active 3\n"), std::string::npos);
    EXPECT_NE(text.find("hexbrawl_solves_total 1\n"), std::string::npos);
    EXPECT_NE(text.find("hexbrawl_sessions_ended_total{reason=\"input_closed\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("hexbrawl_refusals_total{reason=\"busy\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("hexbrawl_session_duration_seconds_bucket{le=\"10\"} 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("hexbrawl_session_duration_seconds_bucket{le=\"30\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("hexbrawl_session_duration_seconds_sum 12.5\n"), std::string::npos);
}

}  // namespace
