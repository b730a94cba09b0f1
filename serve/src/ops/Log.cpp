/*
 * Writes the process's log, one stamped line at a time, to standard error or to a file opened
 * under strict checks, and holds back lines from keys that cause too many. logLine writes straight
 * to the one shared descriptor, which openLog sets and reopenLog replaces. logFrom goes instead
 * through a single process-wide LogLimiter, where a line needs a token from its key's bucket and
 * one from the bucket all keys share. Lines refused there are counted, and the counts come out
 * before the key's next logged line or at a flush.
 */
#include "ops/Log.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace serve {
namespace {

// The one log of the process, as openLog left it.
int logDescriptor = STDERR_FILENO;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
// Empty as long as the log is standard error; openLog sets it only once the file is open, and
// reopenLog does nothing without it.
std::string logPath;                // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// The file at path, opened to append, or why not. RESOLVE_NO_SYMLINKS
// refuses a link anywhere on the path, not only as its last part as
// O_NOFOLLOW does; a second name is refused once the file is open, where no
// one can swap it any more.
int openChecked(const std::string& path, std::string& why) {
    // Zeroed, because openat2 fails with EINVAL on flags or resolve bits it does not know.
    open_how how{};
    how.flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    how.mode = 0640;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const std::string named = "cannot open the log " + escaped(path) + ": ";
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) {
        if (errno == ELOOP) {
            why =
                named + "it, or a folder on its way, is a symbolic link, and the log follows none";
        } else if (errno == ENOSYS) {
            why = named +
                  "this kernel cannot open it without following links (openat2 came in "
                  "Linux 5.6); leave --log out to log to standard error";
        } else {
            why = named + std::strerror(errno);
        }
        return -1;
    }
    struct stat about {};
    if (fstat(static_cast<int>(fd), &about) != 0) {
        // The reason is put into words before close, which may change errno.
        why = named + std::strerror(errno);
        ::close(static_cast<int>(fd));
        return -1;
    }
    if (about.st_nlink > 1) {
        why = named + "the file has " + std::to_string(about.st_nlink) +
              " names (a hard link), and the log writes only to a file of its own";
        ::close(static_cast<int>(fd));
        return -1;
    }
    return static_cast<int>(fd);
}

// Goes on after a short write or a signal; on any other failure the rest of the line is dropped
// and the caller is not told.
void writeAll(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = write(logDescriptor, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

std::string linesFrom(std::uint64_t lines, std::string_view from) {
    return std::to_string(lines) + (lines == 1 ? " more line from " : " more lines from ") +
           std::string(from) + " not logged";
}

}  // namespace

std::string openLog(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    std::string why;
    const int fd = openChecked(path, why);
    if (fd < 0) {
        return why;
    }
    // The old descriptor is closed only now that the new one is open, and standard error is never
    // closed.
    if (logDescriptor != STDERR_FILENO) {
        ::close(logDescriptor);
    }
    logDescriptor = fd;
    logPath = path;
    return {};
}

// Opens the same path again, so that after the file has been renamed O_CREAT starts a new one
// there. On failure the old descriptor stays in use and the reason is logged to it.
std::string reopenLog() {
    if (logPath.empty()) {
        return {};
    }
    std::string why;
    const int fd = openChecked(logPath, why);
    if (fd < 0) {
        why = "the log stays where it was: " + why;
        logLine(why);
        return why;
    }
    ::close(logDescriptor);
    logDescriptor = fd;
    return {};
}

void logLine(std::string_view text) {
    std::array<char, 64> stamp{};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::size_t length =
        std::strftime(stamp.data(), stamp.size(), "%Y-%m-%dT%H:%M:%S", &local);
    std::string line(stamp.data(), length);
    line += " hexbrawl-serve[" + std::to_string(getpid()) + "]: ";
    // Room for the mark of a cut: " [cut: 20 digits more bytes]\n".
    constexpr std::size_t kMark = 40;
    if (line.size() + text.size() + 1 > kLogLineCap) {
        // The cut leaves kMark bytes for the mark and newline, so the finished line stays within
        // kLogLineCap.
        std::size_t kept = kLogLineCap - kMark - line.size();
        // An escape (\xHH) is kept whole or not at all.
        const std::size_t slash = text.rfind('\\', kept);
        // With kept at 100, an escape starting at 98 would end at 102, so the cut moves back to
        // 98; one starting at 96 ends at 100 and stays.
        if (slash != std::string_view::npos && slash + 4 > kept) {
            kept = slash;
        }
        line += text.substr(0, kept);
        line += " [cut: " + std::to_string(text.size() - kept) + " more bytes]";
    } else {
        line += text;
    }
    line += '\n';
    // One write a line, so that lines from a busy server never interleave.
    writeAll(line);
}

// Leaves printable ASCII alone and turns the rest into \xHH: a newline becomes \x0A and cannot
// start a line of its own. The backslash is escaped too, so one in the result always begins a
// four-character escape, which logLine's cut relies on.
std::string escaped(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        // Without this a negative char would be widened with its sign and print as FFFFFFC3 rather
        // than C3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            safe += c;
        } else {
            std::array<char, 5> hex{};
            static_cast<void>(std::snprintf(hex.data(), hex.size(), "\\x%02X", byte));
            safe += hex.data();
        }
    }
    return safe;
}

// Adds what the time since the last fill has earned, never past burst: 3 tokens at 2 a second
// become 6 after 1.5 seconds, if burst allows. A time not later than the last changes nothing.
void LogLimiter::Bucket::fill(const Rate& rate, Clock::time_point now) {
    if (now > at) {
        const double seconds = std::chrono::duration<double>(now - at).count();
        tokens = std::min(rate.burst, tokens + seconds * rate.perSecond);
        at = now;
    }
}

LogLimiter::LogLimiter(Sink sink, Rate perKey, Rate overall, std::size_t keys)
    : sink_(std::move(sink)), perKey_(perKey), overall_(overall), capacity_(keys) {
    all_.tokens = overall_.burst;
}

void LogLimiter::setRates(Rate perKey, Rate overall) {
    perKey_ = perKey;
    overall_ = overall;
    // Tokens above a lowered burst are lost at once; a raised burst is reached only by refilling.
    all_.tokens = std::min(all_.tokens, overall_.burst);
    for (auto& [name, key] : keys_) {
        key.bucket.tokens = std::min(key.bucket.tokens, perKey_.burst);
    }
}

void LogLimiter::line(std::string_view key, std::string_view text, Clock::time_point now) {
    all_.fill(overall_, now);
    auto found = keys_.find(std::string(key));
    if (found == keys_.end()) {
        // Pruning walks every key, so a flood of new keys at capacity sets it off at most once a
        // second.
        if (keys_.size() >= capacity_ && now - pruned_ >= std::chrono::seconds(1)) {
            prune(now);
        }
        if (keys_.size() >= capacity_) {
            // Past the keys followed, only the whole log's budget holds.
            if (all_.tokens >= 1) {
                all_.tokens -= 1;
                sink_(text);
            } else {
                ++others_;
            }
            return;
        }
        // A new key starts with a full bucket, the same state prune takes as grounds to forget
        // one.
        found = keys_.emplace(std::string(key), Key{{perKey_.burst, now}, 0}).first;
    }
    Key& from = found->second;
    from.bucket.fill(perKey_, now);
    // Both buckets must hold a token before either is charged, so a line held back by one budget
    // costs nothing from the other.
    if (from.bucket.tokens < 1 || all_.tokens < 1) {
        ++from.unlogged;
        return;
    }
    from.bucket.tokens -= 1;
    all_.tokens -= 1;
    // The count comes out ahead of the line that got through, and takes no token itself.
    if (from.unlogged > 0) {
        summary(from.unlogged, found->first);
        from.unlogged = 0;
    }
    sink_(text);
}

void LogLimiter::summary(std::uint64_t lines, std::string_view from) {
    sink_(linesFrom(lines, escaped(from)));
}

// Reports and clears every count, spending no tokens. Were kSummaries 2, keys with 9, 5, 4 and 1
// lines held back and 3 in others_ would give two named lines and one for the other 8.
void LogLimiter::flush(Clock::time_point now) {
    std::vector<std::pair<std::uint64_t, std::string_view>> counted;
    for (const auto& [name, key] : keys_) {
        if (key.unlogged > 0) {
            counted.emplace_back(key.unlogged, name);
        }
    }
    // The keys that lost most by name, the rest together.
    const std::size_t named = std::min(counted.size(), kSummaries);
    std::partial_sort(counted.begin(), counted.begin() + static_cast<std::ptrdiff_t>(named),
                      counted.end(),
                      [](const auto& one, const auto& other) { return one.first > other.first; });
    std::uint64_t rest = others_;
    for (std::size_t i = 0; i < counted.size(); ++i) {
        if (i < named) {
            summary(counted[i].first, counted[i].second);
        } else {
            rest += counted[i].first;
        }
    }
    if (rest > 0) {
        sink_(linesFrom(rest, "other addresses"));
    }
    for (auto& [name, key] : keys_) {
        key.unlogged = 0;
    }
    others_ = 0;
    // Pruning comes last: counted holds views of the names in keys_, and only keys whose count is
    // zero can be erased.
    prune(now);
}

// A key at its full budget with nothing counted is as good as new.
void LogLimiter::prune(Clock::time_point now) {
    pruned_ = now;
    for (auto key = keys_.begin(); key != keys_.end();) {
        // Buckets fill only when touched, so an idle key has to be brought up to date before it
        // can be seen to be full.
        key->second.bucket.fill(perKey_, now);
        if (key->second.unlogged == 0 && key->second.bucket.tokens >= perKey_.burst) {
            key = keys_.erase(key);
        } else {
            ++key;
        }
    }
}

namespace {

LogLimiter& serverLimiter() {
    static LogLimiter limiter;
    return limiter;
}

}  // namespace

void logFrom(std::string_view key, std::string_view text) {
    serverLimiter().line(key, text, LogLimiter::Clock::now());
}

// Text with an empty key is written at once, outside any budget.
void logFor(std::string_view key, std::string_view text) {
    if (key.empty()) {
        logLine(text);
    } else {
        logFrom(key, text);
    }
}

void flushLog(std::chrono::steady_clock::time_point now) { serverLimiter().flush(now); }

void limitLog(int gamesPerAddress, int gamesAtOnce) {
    serverLimiter().setRates(LogLimiter::forGames(gamesPerAddress),
                             LogLimiter::forGames(gamesAtOnce));
}

}  // namespace serve
