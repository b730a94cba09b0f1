// What each way of starting a game costs, through the jail's own code and
// nothing of the server around it: a bare fork and exec (the floor), the
// namespaces jail with its one shared network namespace, with one made for
// each game, and through a starter, as an ordinary user's server starts its
// games, bubblewrap, and none with Landlock.
//
//   jails-bench GAME [COUNT [WAY]]
//
// For each: the median time from the start to the game's first byte and the
// time the start takes of the caller, over COUNT games one after another;
// the CPU time of everything started (children reaped here) and of the
// kernel's own threads (which do later what the games' ends leave them, such
// as tearing network namespaces down), per game; and COUNT games started at
// once, until the last has spoken. WAY, the start of a way's name, runs that
// one alone, to profile it. Run as root, as the server would be.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jail/Jail.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds of CPU the kernel's own threads have used (children of kthreadd,
// PID 2): where it does later what a namespace's end leaves it, such as
// tearing a network namespace down.
double kernelThreadsCpu() {
    double ticks = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        long parent = 0;
        std::string skip;
        double user = 0;
        double system = 0;
        fields >> state >> parent;
        for (int i = 0; i < 9; ++i) {
            fields >> skip;
        }
        fields >> user >> system;
        if (parent == 2) {
            ticks += user + system;
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double childrenCpu() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The floor: what any server must do to run the game on a pipe.
pid_t bare(const serve::JailPlan& plan, int input, int output, int errors) {
    const pid_t child = fork();
    if (child == 0) {
        dup2(input, 0);
        dup2(output, 1);
        dup2(errors, 2);
        char name[] = "hexbrawl";
        char* argv[] = {name, nullptr};
        char* none[] = {nullptr};
        execve(plan.program.c_str(), argv, none);
        _exit(127);
    }
    return child;
}

struct Way {
    const char* name;
    serve::JailPlan plan;
    bool floor = false;
    bool starter = false;  // the namespaces jail as an ordinary user's server starts games
};

struct Started {
    pid_t pid;
    int input;   // the game's standard input, ours to write
    int output;  // its standard output, ours to read
};

Started start(const Way& way) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const int errors = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = way.floor ? bare(way.plan, input[0], output[1], errors)
                                : serve::startGame(way.plan, input[0], output[1], errors);
    if (pid < 0) {
        std::perror(way.name);
        std::exit(1);
    }
    close(input[0]);
    close(output[1]);
    close(errors);
    return {pid, input[1], output[0]};
}

// Reads the first byte, then ends the game as the server ends one whose
// player has left.
void finish(const Started& game) {
    char byte = 0;
    if (read(game.output, &byte, 1) != 1) {
        std::fprintf(stderr, "a game said nothing\n");
    }
    kill(game.pid, SIGKILL);
    close(game.input);
    close(game.output);
}

void reapAll() {
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || geteuid() != 0) {
        std::fputs("usage, as root: jails-bench GAME [COUNT [WAY]]\n", stderr);
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 300;
    const std::string game = std::filesystem::canonical(argv[1]).string();
    const passwd* nobody = getpwnam("nobody");
    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / "hexbrawl-jails-bench";
    std::filesystem::create_directories(work);
    std::ofstream(work / "flag.txt") << "FLAG{benchmarked}\n";
    std::filesystem::permissions(work, std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);

    serve::JailPlan base;
    base.program = game;
    base.flag = "FLAG{benchmarked}\n";
    base.workdir = work.string();
    base.changeUser = true;
    base.uid = nobody->pw_uid;
    base.gid = nobody->pw_gid;
    std::vector<Way> ways = {{"floor (fork, exec)", base, true},
                             {"namespaces, one network namespace shared", base},
                             {"namespaces, a network namespace each", base},
                             {"namespaces, through a starter", base, false, true},
                             {"bubblewrap", base},
                             {"none, Landlock", base}};
    ways[1].plan.kind = serve::JailKind::namespaces;
    ways[2].plan.kind = serve::JailKind::namespaces;
    ways[2].plan.networkPerGame = true;
    ways[3].plan.kind = serve::JailKind::namespaces;
    ways[4].plan.kind = serve::JailKind::bubblewrap;
    ways[5].plan.kind = serve::JailKind::none;
    if (argc > 3) {
        std::erase_if(ways,
                      [&](const Way& way) { return std::string(way.name).rfind(argv[3], 0) != 0; });
    }
    for (Way& way : ways) {
        std::string problem;
        if (!way.floor) {
            problem = serve::prepareJail(way.plan);
            way.plan.direct = way.plan.direct && !way.starter;
            way.plan.filter =
                serve::compileFilter(way.plan.kind == serve::JailKind::bubblewrap, problem);
        }
        if (!way.floor && way.plan.filter.empty()) {
            std::fprintf(stderr, "%s: %s\n", way.name, problem.c_str());
            return 1;
        }
    }

    std::printf(
        "| %-42s | first byte (ms) | of the caller (ms) | CPU, started (ms) | CPU, kernel threads "
        "(ms) "
        "| %d at once, all spoke (ms) |\n",
        "", count);
    std::printf(
        "|%s|-----------------|--------------------|-------------------|-------------------|"
        "---------------------------|\n",
        std::string(44, '-').c_str());
    for (const Way& way : ways) {
        std::vector<double> first;
        std::vector<double> caller;
        usleep(500000);
        const double kernel = kernelThreadsCpu();
        const double cpu = childrenCpu();
        for (int i = 0; i < count; ++i) {
            const auto began = Clock::now();
            const Started started = start(way);
            caller.push_back(since(began));
            char byte = 0;
            if (read(started.output, &byte, 1) == 1) {
                first.push_back(since(began));
            }
            // As the server does when a player leaves: PID 1 of a namespace
            // ignores the SIGPIPE that would end it at its next line.
            kill(started.pid, SIGKILL);
            close(started.input);
            close(started.output);
            waitpid(started.pid, nullptr, 0);
            reapAll();  // the starters, where there are any
        }
        usleep(500000);  // for the kernel's work after the games
        const double cpuEach = (childrenCpu() - cpu) / count * 1000;
        const double kernelEach = (kernelThreadsCpu() - kernel) / count * 1000;

        std::vector<Started> crowd;
        const auto began = Clock::now();
        for (int i = 0; i < count; ++i) {
            crowd.push_back(start(way));
        }
        for (const Started& started : crowd) {
            finish(started);
        }
        const double crowdMs = since(began) * 1000;
        reapAll();
        std::printf("| %-42s | %15.3f | %18.3f | %17.3f | %24.3f | %25.0f |\n", way.name,
                    median(first) * 1000, median(caller) * 1000, cpuEach, kernelEach, crowdMs);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(work);
    return 0;
}
