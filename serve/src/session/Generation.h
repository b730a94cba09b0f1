// What new games get: the flag and the game's program, with what their jail
// made of them: a copy of the program in a folder of the server's own, which
// no change at the program's path reaches, the namespaces' root around it
// and the flag, or flag.txt beside it under --jail none. Read at start and
// again at each SIGHUP; every game keeps the generation it started with,
// which goes once its last game has ended.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jail/Jail.h"
#include "ops/Options.h"

namespace serve {

// The first 12 hex digits of the SHA-256 of bytes: how the log and /metrics
// name a flag or a program without showing it.
std::string shortDigest(std::string_view bytes);
// The same of the file at path, or "" with why.
std::string fileDigest(const std::string& path, std::string& why);

// The folder the server's own program is in.
std::filesystem::path serverFolder();
// The flag file's bytes, checked as the game reads them (flagProblem, a
// short one taken where allowShort), or "" with why.
std::string readFlag(const std::string& path, bool allowShort, std::string& why);
// The game's real path: a bare --program names one of ours, beside the
// server. "" with why when there is no program to run there.
std::string findProgram(const Settings& settings, std::string& why);
// The games' files in folder, the server's own: a copy of the game
// (plan.program) that its players may run and never read, and under
// --jail none flag.txt, which they may read; plan.program becomes the copy.
// Where linkFrom names a copy made so already, the game is a second name
// of it. false with errno.
bool fillFolder(const std::string& folder, const std::string& flag, JailPlan& plan,
                const std::string& linkFrom = {});

class Generation {
public:
    // plan as its jail prepared it, its program the copy in plan.workdir;
    // source the program's path as found, and programDigest its digest;
    // ownsFolder where plan.workdir is this generation's own, to go with it.
    Generation(JailPlan plan, std::string source, std::string programDigest, unsigned number,
               bool ownsFolder);
    ~Generation();
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;
    Generation(Generation&&) = delete;
    Generation& operator=(Generation&&) = delete;

    const JailPlan& plan() const { return plan_; }
    // What a game shows as it is won: the game's own words, then the whole
    // flag; "" for a flag with no word.
    const std::string& winText() const { return winText_; }
    const std::string& flagDigest() const { return flagDigest_; }
    const std::string& programDigest() const { return programDigest_; }
    const std::string& source() const { return source_; }
    unsigned number() const { return number_; }

private:
    JailPlan plan_;
    std::string source_;
    unsigned number_;
    bool ownsFolder_;
    std::string winText_;
    std::string flagDigest_;
    std::string programDigest_;
};

// What a SIGHUP made of the flag file and the program, read again and
// checked as at start: the generation new games get from now on, where
// either changed and held, and what the log says of each.
struct Renewal {
    std::shared_ptr<Generation> next;   // null: the current one stays
    std::vector<std::string> problems;  // each that could not be had, and why
    std::string flag;                   // "flag D (was D)", "flag D unchanged"
    std::string program;                // the same for the program
};
Renewal renew(const Generation& current, const Settings& settings);

}  // namespace serve
