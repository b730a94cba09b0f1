#ifndef PROCESS_H
#define PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// What one run of a program left behind.
struct Outcome {
    std::string out;
    std::string err;
    std::string trace;    // the test build's record of flushes and pauses
    int exitStatus = -1;  // -1 when a signal ended it
    int signal = 0;       // the signal that ended it, or 0
    bool timedOut = false;
    long peakKiB = 0;       // the most memory it had held when seen waiting
    long anonymousKiB = 0;  // its own memory then, without the pages of its files
};

// How the flag file of a run's working directory looks.
struct FlagFile {
    enum class Kind { Missing, File, Directory };
    Kind kind = Kind::Missing;
    std::string content;

    static FlagFile missing() { return {}; }
    static FlagFile holding(std::string text) { return {Kind::File, std::move(text)}; }
    static FlagFile directory() { return {Kind::Directory, {}}; }
};

struct Request {
    std::string program;
    std::string input;
    FlagFile flag = FlagFile::holding("FLAG{test-the-arch-mage}\n");
    unsigned seed = 1;
    enum class Input { Pipe, Closed, DevNull };
    Input inputKind = Input::Pipe;  // Closed: no standard input at all
    bool ignoreBrokenPipe = false;  // start with SIGPIPE ignored, as some hosts do
    // When set, standard input stays open after the input until the game has
    // read all of it and waits at this prompt; its peak memory is read then,
    // from its own record, and only then does the input end.
    std::string measureAt;
    double timeoutSeconds = 20;
};

// A program started in a working directory with its standard streams on
// pipes that close on exec, SIGPIPE as asked and the environment added to; the
// parent's ends of the pipes.
struct Launched {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};
Launched launch(const std::string& program, const std::string& workdir, Request::Input input,
                bool ignoreBrokenPipe,
                const std::vector<std::pair<std::string, std::string>>& env = {});

// Runs the program in a fresh working directory holding the flag file, feeds
// it the input, and collects everything it wrote until it ends.
Outcome run(const Request& request);

// A fresh directory under the system's temporary folder, removed by the
// destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return dir; }
    void write(const std::string& name, const std::string& content) const;

private:
    std::string dir;
};

}  // namespace testing_support

#endif  // PROCESS_H
