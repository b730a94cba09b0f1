// The real pause, as the shipped programs take it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

#include "main.h"

namespace {

volatile sig_atomic_t interruptions = 0;

void countInterruption(int) { interruptions = interruptions + 1; }

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

// A signal with a handler cuts the system's sleep short; the game's pause
// sleeps on until its full time has passed.
TEST(Pause, LastsItsFullTimeThroughSignals) {
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: every tick interrupts the sleep
    sigaction(SIGALRM, &action, nullptr);
    itimerval ticks{{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &ticks, nullptr);

    const auto start = std::chrono::steady_clock::now();
    game::sleep(250);
    const double took = elapsedMs(start);

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    EXPECT_GE(interruptions, 5);
    EXPECT_GE(took, 250.0);
}

TEST(Pause, ZeroOrLessReturnsAtOnce) {
    for (int ms : {0, -1, -1000}) {
        const auto start = std::chrono::steady_clock::now();
        game::sleep(ms);
        EXPECT_LT(elapsedMs(start), 100.0) << ms;
    }
}

}  // namespace
