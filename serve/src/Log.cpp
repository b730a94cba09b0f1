/*
 * Sends each event as one stamped line to a single descriptor, which is standard error until
 * openLog() succeeds. reopenLog() opens the remembered path anew and swaps the descriptor, and
 * logLine() writes to whichever one is current. logLine() adds its text as it stands, so text from
 * a peer must go through escaped() first. The descriptor and the path are shared without a lock.
 */
#include "Log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace serve {
namespace {

int logDescriptor = STDERR_FILENO;
// Set only once an open has succeeded: empty means there is no file for reopenLog() to open again.
std::string logPath;

}  // namespace

std::string openLog(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    // O_NOFOLLOW: a link planted where the log goes must not redirect it.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        return "cannot open the log " + path + ": " + std::strerror(errno);
    }
    logDescriptor = fd;
    logPath = path;
    return {};
}

std::string reopenLog() {
    if (logPath.empty()) {
        return {};
    }
    // openLog() overwrites logDescriptor when it succeeds, so the old one is kept here to close
    // afterwards; when it fails, the old one is still open and still in use.
    const int old = logDescriptor;
    if (std::string problem = openLog(logPath); !problem.empty()) {
        return problem + "; the log goes on where it was";
    }
    ::close(old);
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
    line += text;
    line += '\n';
    // One write a line, so that lines from a busy server never interleave.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = write(logDescriptor, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A short write goes on from done; an error other than EINTR drops the rest of the line.
        if (wrote <= 0) {
            return;
        }
        done += static_cast<std::size_t>(wrote);
    }
}

std::string escaped(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as more than two
        // digits; cast, it gives \xE9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            safe += c;
        } else {
            std::array<char, 5> hex{};
            std::snprintf(hex.data(), hex.size(), "\\x%02X", byte);
            safe += hex.data();
        }
    }
    return safe;
}

}  // namespace serve
