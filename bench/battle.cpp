// The CPU time of one battle that runs its full 1000 turns, pauses skipped:
// two fighters without MP and so without a way to hurt each other. The
// answers come from a file on standard input, the output goes to /dev/null.

#include <cstdio>
#include <ctime>

#include "Character.h"
#include "main.h"

int main(int argc, char** argv) {
    if (argc != 2 || std::freopen(argv[1], "r", stdin) == nullptr ||
        std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::fputs("usage: battle-bench ANSWERS (1000 answers of 1)\n", stderr);
        return 2;
    }
    Character player("Player", 1, 1, 100, 0, 1, 1);
    Character enemy("Enemy", 5, 1, 100, 0, 1, 1);
    const std::clock_t start = std::clock();
    game::startBattle(&player, &enemy);
    const std::clock_t end = std::clock();
    std::fprintf(stderr, "%.3f\n", 1000.0 * static_cast<double>(end - start) / CLOCKS_PER_SEC);
    return 0;
}
