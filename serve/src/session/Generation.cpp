#include "session/Generation.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "ops/Files.h"
#include "ops/Startup.h"

namespace serve {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShown = 12;  // hex digits of a digest in the log

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size && text.size() < kShown; ++i) {
        text.push_back(kDigits[bytes[i] >> 4U]);
        text.push_back(kDigits[bytes[i] & 15U]);
    }
    return text;
}

// A copy of the game that its players may run and never read: the kernel
// makes a process whose program it cannot read undumpable, so no game,
// though one user with the next, reads another's memory or takes its
// input through /proc.
bool copyUnreadable(const std::string& program, const std::string& copy, bool ownedByRoot) {
    const int from = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    struct stat info {};
    bool copied = from >= 0 && to >= 0 && fstat(from, &info) == 0;
    for (off_t left = copied ? info.st_size : 0; copied && left > 0;) {
        const ssize_t moved = sendfile(to, from, nullptr, static_cast<std::size_t>(left));
        if (moved < 0 && errno == EINTR) {
            continue;  // a game's end, or the host's next signal
        }
        copied = moved > 0;
        left -= moved;
    }
    // Root's copy for the games' users to run; the server's own user's
    // with the reading bit off, which binds its owner too.
    copied = copied && fchmod(to, ownedByRoot ? 0711 : 0100) == 0;
    const int error = errno;
    for (const int fd : {from, to}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    errno = error;
    return copied;
}

std::string described(const std::string& what, const std::string& now, const std::string& was) {
    return what + " " + now + (now == was ? " unchanged" : " (was " + was + ")");
}

}  // namespace

std::string shortDigest(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        return "unknown";
    }
    return hex(digest.data(), size);
}

std::string fileDigest(const std::string& path, std::string& why) {
    // Not blocking, as the flag is read: a pipe swapped in for the program
    // does not hold the server.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool read =
        fd >= 0 && context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    std::array<char, 65536> chunk{};
    ssize_t got = 0;
    while (read &&
           ((got = ::read(fd, chunk.data(), chunk.size())) > 0 || (got < 0 && errno == EINTR))) {
        if (got > 0) {
            read = EVP_DigestUpdate(context, chunk.data(), static_cast<std::size_t>(got)) == 1;
        }
    }
    read = read && got == 0;
    const int error = errno;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    read = read && EVP_DigestFinal_ex(context, digest.data(), &size) == 1;
    EVP_MD_CTX_free(context);
    if (fd >= 0) {
        close(fd);
    }
    if (!read) {
        why = "cannot read " + path + ": " + std::strerror(error);
        return {};
    }
    return hex(digest.data(), size);
}

fs::path serverFolder() {
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path();
}

// A flag the game would cut short, or none at all, is refused rather than
// served.
std::string readFlag(const std::string& path, bool allowShort, std::string& why) {
    std::string bytes;
    if (const int error = readUpTo(path, kFlagLimit, bytes); error != 0) {
        why = "cannot read the flag file " + path + ": " + std::strerror(error);
        return {};
    }
    why = flagProblem(path, bytes, allowShort);
    return why.empty() ? bytes : std::string();
}

std::string findProgram(const Settings& settings, std::string& why) {
    fs::path program = settings.program;
    if (settings.program.find('/') == std::string::npos) {
        program = serverFolder() / settings.program;
    }
    std::error_code error;
    program = fs::canonical(program, error);
    if (error || !fs::is_regular_file(program) || access(program.c_str(), X_OK) != 0) {
        why = "no game program at " + settings.program + " (--program names it)";
        return {};
    }
    return program.string();
}

bool fillFolder(const std::string& folder, const std::string& flag, JailPlan& plan,
                const std::string& linkFrom) {
    // The games' users may pass through the folder, and nobody may list it.
    bool filled = !plan.changeUser || chmod(folder.c_str(), 0711) == 0;
    if (filled && plan.kind == JailKind::none) {
        const std::string flagCopy = folder + "/flag.txt";
        const int flagFd = open(flagCopy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
        filled = flagFd >= 0 &&
                 write(flagFd, flag.data(), flag.size()) == static_cast<ssize_t>(flag.size());
        if (filled && plan.users > 0) {
            // Only the games' group may read the copy.
            filled = fchown(flagFd, geteuid(), plan.gid) == 0 && fchmod(flagFd, 0440) == 0;
        } else if (filled && plan.changeUser) {
            // Only the games' user may read the copy.
            filled = fchown(flagFd, plan.uid, plan.gid) == 0;
        }
        const int error = errno;
        if (flagFd >= 0) {
            close(flagFd);
        }
        errno = error;
    }
    const std::string program = folder + "/game";
    filled = filled && (linkFrom.empty() ? copyUnreadable(plan.program, program, plan.changeUser)
                                         : link(linkFrom.c_str(), program.c_str()) == 0);
    if (filled) {
        plan.program = program;
    }
    return filled;
}

Generation::Generation(JailPlan plan, std::string source, std::string programDigest,
                       unsigned number, bool ownsFolder)
    : plan_(std::move(plan)),
      source_(std::move(source)),
      number_(number),
      ownsFolder_(ownsFolder),
      flagDigest_(shortDigest(flagWord(plan_.flag))),
      programDigest_(std::move(programDigest)) {
    // The flag file's one word, as the game reads it.
    if (const std::string_view word = flagWord(plan_.flag); !word.empty()) {
        winText_ = "Here's the flag the previous Arch-Mage took from you: \n" + std::string(word);
    }
}

Generation::~Generation() {
    releaseJail(plan_);
    if (ownsFolder_ && !plan_.workdir.empty()) {
        std::error_code error;
        fs::remove_all(plan_.workdir, error);
    }
}

Renewal renew(const Generation& current, const Settings& settings) {
    Renewal renewal;
    std::string why;
    std::string flag = readFlag(settings.flag, settings.allowShortFlag, why);
    if (!why.empty()) {
        renewal.problems.push_back("the flag stays " + current.flagDigest() + ": " + why);
        flag = current.plan().flag;
    }
    why.clear();
    std::string source = findProgram(settings, why);
    std::string digest = why.empty() ? fileDigest(source, why) : std::string();
    if (!why.empty()) {
        renewal.problems.push_back("the program stays " + current.source() + " " +
                                   current.programDigest() + ": " + why);
        source = current.source();
        digest = current.programDigest();
    }
    const bool newProgram = source != current.source() || digest != current.programDigest();
    const std::string flagDigest = shortDigest(flagWord(flag));
    renewal.flag = described("flag", flagDigest, current.flagDigest());
    renewal.program = described("program " + source, digest, current.programDigest());
    if (flag == current.plan().flag && !newProgram) {
        return renewal;
    }
    // What the games share is made anew around the flag and a copy of the
    // program of their own, in a folder beside the first generation's; the
    // program unchanged, the copy is the very file the current games run.
    JailPlan next = current.plan();
    next.flag = flag;
    next.shared.fill(-1);
    next.server = -1;
    if (newProgram) {
        next.program = source;
        next.libraries = librariesOf(source);
    }
    // Whatever fails here leaves both as they are.
    const auto keep = [&](const std::string& problem) {
        renewal.problems.push_back("the flag stays " + current.flagDigest() + " and the program " +
                                   current.source() + " " + current.programDigest() +
                                   ": the jail could not be made again: " + problem);
        renewal.flag = described("flag", current.flagDigest(), current.flagDigest());
        renewal.program = described("program " + current.source(), current.programDigest(),
                                    current.programDigest());
        return renewal;
    };
    if (current.plan().workdir.empty()) {
        return keep("the server has no folder of its own for the games' files");
    }
    const fs::path first = current.number() == 1 ? fs::path(current.plan().workdir)
                                                 : fs::path(current.plan().workdir).parent_path();
    const std::string folder = (first / std::to_string(current.number() + 1)).string();
    std::error_code gone;
    fs::remove_all(folder, gone);
    next.workdir = folder;
    std::string problem;
    if (mkdir(folder.c_str(), 0700) != 0 ||
        !fillFolder(folder, flag, next, newProgram ? std::string() : current.plan().program)) {
        problem = "cannot copy the game into " + folder + ": " + std::strerror(errno);
    } else {
        problem = renewJail(next);
    }
    if (!problem.empty()) {
        releaseJail(next);
        fs::remove_all(folder, gone);
        return keep(problem);
    }
    renewal.next =
        std::make_shared<Generation>(std::move(next), source, digest, current.number() + 1, true);
    return renewal;
}

}  // namespace serve
