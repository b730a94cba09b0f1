// Recordings of sessions (--record DIR): each session an asciicast v2 file
// that `asciinema play` replays at the game's own pace, 0600 and the
// server's own, since a won game shows the whole flag. What the game wrote
// is recorded as text only: an admin replays it in a terminal of their own,
// which the game must not be able to work. Each file stops at its cap, and
// the folder is held under its total as its files grow.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace serve {

// A terminal's text out of a stream of bytes, read by read: printable text
// (valid UTF-8, with U+FFFD for what is not), tabs, returns and line ends.
// Every escape sequence (CSI, OSC, DCS and the other strings, the short
// ones), its C1 forms, and every other control character are left out, even
// when a read ends inside one. The game itself writes plain ASCII and line
// ends, which pass as they are.
class TerminalText {
public:
    // What of bytes a terminal may be shown, in UTF-8.
    std::string pass(const char* bytes, std::size_t size);

private:
    void point(char32_t code, std::string& out);

    enum class State { text, escape, escapeMore, sequence, string, stringEscape };
    State state_ = State::text;
    char32_t code_ = 0;   // the code point being read
    int more_ = 0;        // its bytes still to come
    char32_t least_ = 0;  // the least it may be, to be no overlong form
};

class Recordings {
public:
    static constexpr std::uint64_t kFileCap = std::uint64_t{1024} * 1024;

    Recordings() = default;
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;
    Recordings(Recordings&&) = delete;
    Recordings& operator=(Recordings&&) = delete;
    ~Recordings();

    // The folder, and what it already holds; an error to show, or nothing.
    std::string open(const std::string& folder, std::uint64_t totalCap);
    bool on() const { return folder_ >= 0; }
    // A new file, 0600; its descriptor and name, or -1 when it cannot be had.
    // A key (the player's address, as capKey gives it) charges what this
    // logs to that address's budget (logFrom); without one, logLine.
    int create(std::string& name, std::string_view key = {});
    // Whether bytes more fit under the total, once finished recordings have
    // gone, the oldest first, to make room. The files of sessions still going
    // never go, even one stopped early: when only they are left, the bytes
    // do not fit, and the recording that asked stops there, whole, and is
    // kept. With the defaults it never comes to that: 64 sessions of 1 MiB
    // at most are a quarter of the 256 MiB total.
    bool room(std::uint64_t bytes, std::string_view key = {});
    // Bytes written to a file of the folder's, counted.
    void grew(const std::string& name, std::uint64_t bytes);
    // A file whose session is over: from now on it may go when room is
    // needed; one that holds nothing goes at once.
    void closed(const std::string& name);

private:
    // The folder's recordings, oldest first, with their sizes, and each
    // found by its name: a folder may hold a great many.
    using Files = std::list<std::pair<std::string, std::uint64_t>>;
    void add(std::string name, std::uint64_t size);
    void remove(Files::iterator file, std::string_view key);
    void trim(std::uint64_t bytes = 0, std::string_view key = {});

    int folder_ = -1;
    std::string path_;
    std::uint64_t cap_ = 0;
    std::uint64_t total_ = 0;
    Files files_;
    std::unordered_map<std::string, Files::iterator> index_;
    std::set<std::string> open_;
    unsigned next_ = 0;
};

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
