// Recordings of sessions (--record DIR): each session an asciicast v2 file
// that `asciinema play` replays at the game's own pace, 0600 and the
// server's own, since a won game shows the whole flag. What the game wrote
// is recorded as text only: an admin replays it in a terminal of their own,
// which the game must not be able to work. Each file stops at its cap, and
// the folder is held under its total as its files grow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "session/Recordings.h"
#include "session/TerminalText.h"

namespace serve {

// One session's recording, in a file of the folder's.
class Recording {
public:
    // who names the player in the log and the file's title; key, if given,
    // is their address's key, to which the recording's log lines are charged.
    // Its clock starts at started: the session's start.
    using Time = std::chrono::steady_clock::time_point;
    Recording(std::shared_ptr<Recordings> folder, const std::string& who, std::string key = {},
              Time started = std::chrono::steady_clock::now());
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    Recording(Recording&&) = delete;
    Recording& operator=(Recording&&) = delete;
    ~Recording();

    // What the game wrote, as text a terminal may be shown.
    void output(const char* bytes, std::size_t size, Time when = std::chrono::steady_clock::now());
    // What the player typed: kept as typed ("i", which asciinema does not
    // show), and shown as a terminal echoes it ("o"), as text too.
    void input(const char* bytes, std::size_t size, Time when = std::chrono::steady_clock::now());

private:
    void event(char kind, const std::string& text, Time when);
    void put(const std::string& text);
    void stop(const std::string& why);

    TerminalText shown_;
    TerminalText echoed_;

    std::shared_ptr<Recordings> folder_;  // held: a recording may outlive the server
    std::string key_;
    int fd_ = -1;
    std::string name_;
    std::uint64_t size_ = 0;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace serve
