// Plays one input through both games (their test builds: no pauses, a seed
// drawn from the input) and aborts when either breaks a promise, so that AFL++ keeps the
// input as a crash:
//  - the game ends with status 0 or 1, never by a signal;
//  - nothing reaches standard error;
//  - the whole flag is shown only after the line that crowns the player;
//  - unless the input answered 5 at "Choose your enemy: ", which only
//    hexbrawl-lists takes, both programs write the same bytes and status.
//
// Under afl-fuzz the input arrives on standard input. Given files instead,
// it replays each of them and says which one broke what.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kFlag = "FLAG{the-arch-mage-keeps-this-one-whole}";
const char* const kCrowned = "You did a good job! Now you are the Arch-Mage!";

struct Result {
    std::string out;
    std::string err;
    int status = 0;
};

std::string drain(int fd) {
    std::string content;
    lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return content;
}

// The seed both games get, drawn from the input itself, so that the fuzzer
// explores the random draws as it explores the answers.
unsigned seedOf(int input) {
    lseek(input, 0, SEEK_SET);
    std::uint32_t hash = 2166136261U;  // FNV-1a
    unsigned char buffer[65536];
    for (ssize_t got; (got = read(input, buffer, sizeof buffer)) > 0;) {
        for (ssize_t i = 0; i < got; ++i) {
            hash = (hash ^ buffer[i]) * 16777619U;
        }
    }
    return hash;
}

// Runs one game with the input file as its standard input.
Result play(const char* program, int input) {
    const std::string seed = std::to_string(seedOf(input));
    lseek(input, 0, SEEK_SET);
    const int out = memfd_create("out", 0);
    const int err = memfd_create("err", 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(input, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The fork server's pipes stay with us: the games record their
        // coverage into the shared map, but must not try to serve.
        close(198);
        close(199);
        setenv("HEXBRAWL_SEED", seed.c_str(), 1);
        unsetenv("HEXBRAWL_TRACE");
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    Result result;
    waitpid(child, &result.status, 0);
    result.out = drain(out);
    result.err = drain(err);
    return result;
}

// What went wrong with this pair of games, or nothing.
std::string verdict(const Result& fixed, const Result& lists) {
    for (const Result* game : {&fixed, &lists}) {
        const char* name = game == &fixed ? "hexbrawl" : "hexbrawl-lists";
        if (!WIFEXITED(game->status)) {
            return std::string(name) + " was ended by signal " +
                   std::to_string(WTERMSIG(game->status));
        }
        if (WEXITSTATUS(game->status) > 1) {
            return std::string(name) + " exited with " + std::to_string(WEXITSTATUS(game->status));
        }
        if (!game->err.empty()) {
            return std::string(name) + " wrote to standard error: " + game->err.substr(0, 200);
        }
        const std::size_t flag = game->out.find(kFlag);
        if (flag != std::string::npos) {
            const std::size_t crowned = game->out.find(kCrowned);
            if (crowned == std::string::npos || crowned > flag) {
                return std::string(name) + " showed the whole flag to a player who had not won it";
            }
        }
    }
    const bool askedAgain =
        lists.out.find("Choose your enemy: Choose your enemy: ") != std::string::npos;
    if (!askedAgain && (fixed.out != lists.out || fixed.status != lists.status)) {
        return "the two programs played the same input differently";
    }
    return {};
}

bool check(int input, const char* label) {
    const Result fixed = play(HEXBRAWL_INSTANT_PATH, input);
    const Result lists = play(HEXBRAWL_LISTS_INSTANT_PATH, input);
    const std::string problem = verdict(fixed, lists);
    if (problem.empty()) {
        return true;
    }
    std::fprintf(stderr, "%s: %s\n", label, problem.c_str());
    return false;
}

// The games read flag.txt from the working directory: give them one of our
// own, longer than the ten characters the introduction shows, in a directory
// no other driver plays in.
std::string enterWorkDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base != nullptr ? base : "/tmp") + "/hexbrawl-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr || chdir(dir.c_str()) != 0) {
        std::perror(dir.c_str());
        std::exit(2);
    }
    if (std::FILE* flag = std::fopen("flag.txt", "w")) {
        std::fprintf(flag, "%s\n", kFlag);
        std::fclose(flag);
    }
    return dir;
}

void leaveWorkDirectory(const std::string& dir) {
    unlink("flag.txt");
    if (chdir("/") == 0) {
        rmdir(dir.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Open the replayed files before leaving for the work directory.
    int failures = 0;
    std::vector<int> files;
    for (int i = 1; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            std::perror(argv[i]);
            return 2;
        }
        files.push_back(fd);
    }
    const std::string dir = enterWorkDirectory();
    if (argc == 1) {
        // afl-fuzz hands us the input as a file on standard input.
        const bool kept = check(0, "input");
        leaveWorkDirectory(dir);
        if (!kept) {
            std::abort();
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (!check(files[static_cast<std::size_t>(i - 1)], argv[i])) {
            ++failures;
        }
    }
    leaveWorkDirectory(dir);
    std::printf("%d of %d inputs kept every promise\n", argc - 1 - failures, argc - 1);
    return failures == 0 ? 0 : 1;
}
