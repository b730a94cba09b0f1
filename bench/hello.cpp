// The least a program can do before its first line: start, write it, flush.
// The yardstick for the game's start-up.
#include <cstdio>

int main() {
    std::fputs("Welcome to Hexbrawl!\n", stdout);
    std::fflush(stdout);
    return 0;
}
