// One line per event, to the host's log: a file opened without following
// links, or standard error.
#pragma once

#include <string>
#include <string_view>

namespace serve {

// Opens the log at path for appending, refusing a symbolic link; an empty
// path keeps standard error. Returns an error to show, or an empty string.
std::string openLog(const std::string& path);

// Opens the log's path again, after logrotate has moved the file away
// (SIGHUP); an error to log, or an empty string.
std::string reopenLog();

// Writes "TIME hexbrawl-serve[PID]: text" as one line with one write.
void logLine(std::string_view text);

// Text that came from a peer, made safe for one log line: every byte outside
// printable ASCII, and the backslash, becomes \xHH.
std::string escaped(std::string_view text);

}  // namespace serve
