// Times programs from the spawn to the arrival of their first line,
// "Welcome to Hexbrawl!", taking them in turns, and prints each one's median
// in milliseconds. Each is killed as soon as its line is in.
//
//   startup-bench ROUNDS PROGRAM...   (run in a directory with a flag.txt)

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

double firstLineMs(const char* program) {
    int out[2];
    if (pipe(out) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", 0, 0);
    char* argv[] = {const_cast<char*>(program), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    if (posix_spawn(&child, program, &actions, nullptr, argv, environ) != 0) {
        std::perror(program);
        std::exit(2);
    }
    close(out[1]);
    const std::string line = "Welcome to Hexbrawl!\n";
    std::string seen;
    char buffer[4096];
    while (seen.find(line) == std::string::npos) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    const auto end = std::chrono::steady_clock::now();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::duration<double, std::milli>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: startup-bench ROUNDS PROGRAM...\n", stderr);
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const auto count = static_cast<std::size_t>(argc - 2);
    std::vector<std::vector<double>> times(count);
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = i;
    }
    for (int round = 0; round < rounds; ++round) {
        // A different order each round, so that no program is always first.
        std::rotate(order.begin(), order.begin() + 1, order.end());
        for (std::size_t i : order) {
            times[i].push_back(firstLineMs(argv[i + 2]));
        }
    }
    for (auto& each : times) {
        std::nth_element(each.begin(), each.begin() + static_cast<long>(each.size() / 2),
                         each.end());
        std::printf("%.4f\n", each[each.size() / 2]);
    }
    return 0;
}
