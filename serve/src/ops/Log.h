// One line per event, to the host's log: a file opened without following
// links, or standard error. Lines that peers can cause go through a budget,
// so that no one peer, nor all of them together, can fill the host's disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace serve {

// No line of the log is longer than this, its time stamp and line end
// included: a longer one is cut, and says how much was cut.
constexpr std::size_t kLogLineCap = 1024;

// Opens the log at path for appending; an empty path keeps standard error.
// Refused, with the log left where it was: a path through a symbolic link
// anywhere on it (the file or any folder), and a file with a second name (a
// hard link), since either may be planted to make the server write over
// another file. Returns why, as one line, or an empty string.
std::string openLog(const std::string& path);

// Opens the log's path again, as after logrotate has renamed it (SIGHUP),
// under the same rules. When that fails the log stays where it was and one
// line in it says why, which is also returned. Nothing when the log is
// standard error. Call it from the server's own thread (asio's signal_set),
// never from a signal handler.
std::string reopenLog();

// Writes "TIME hexbrawl-serve[PID]: text" as one line with one write, cut to
// kLogLineCap.
void logLine(std::string_view text);

// Text that came from a peer, made safe for one log line: every byte outside
// printable ASCII, and the backslash, becomes \xHH.
std::string escaped(std::string_view text);

// The budget of lines a peer can cause. Each key (a player's address, as
// capKey gives it) has a bucket of lines that fills at a steady rate up to a
// burst, and so has the whole log. A line past either is not written but
// counted, and the count is written as "N more lines from KEY not logged":
// before the key's next line once it is back in budget, or at the next
// flush, so that every line is accounted for. Time is given, never read.
class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;
    struct Rate {
        double perSecond;
        double burst;
    };

    // A game logs about three lines (its start, its recording, its end) and
    // a refusal for each connection turned away. For each game an address
    // may play at once, eight lines in the burst hold its start and end, a
    // refusal or two and a few lines of the game's standard error; half a
    // line a second is a new game every six seconds, more than any player
    // plays, while a flood of refusals or of standard error is held to it.
    // The same for the whole log, per game the server holds.
    static constexpr Rate forGames(int games) {
        return {0.5 * static_cast<double>(games), 8.0 * static_cast<double>(games)};
    }
    // The keys followed at once; past them, new keys share the whole log's
    // budget only, and their counts are summed as "other addresses".
    static constexpr std::size_t kKeys = 1024;
    // Summaries a flush writes, each key's own; the rest in one line.
    static constexpr std::size_t kSummaries = 16;

    using Sink = std::function<void(std::string_view)>;
    // The defaults: 4 games an address, 64 in all, as the server's are.
    explicit LogLimiter(Sink sink = logLine, Rate perKey = forGames(4), Rate overall = forGames(64),
                        std::size_t keys = kKeys);

    void setRates(Rate perKey, Rate overall);
    // Writes text, or counts it against key.
    void line(std::string_view key, std::string_view text, Clock::time_point now);
    // Writes what has been counted since, and forgets the keys back at
    // their full budget.
    void flush(Clock::time_point now);
    // The keys followed now.
    std::size_t keys() const { return keys_.size(); }

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at{};
        void fill(const Rate& rate, Clock::time_point now);
    };
    struct Key {
        Bucket bucket;
        std::uint64_t unlogged = 0;
    };
    void summary(std::uint64_t lines, std::string_view from);
    void prune(Clock::time_point now);

    Sink sink_;
    Rate perKey_;
    Rate overall_;
    std::size_t capacity_;
    Bucket all_;
    std::unordered_map<std::string, Key> keys_;
    std::uint64_t others_ = 0;  // counted against keys past the ones followed
    Clock::time_point pruned_{};
};

// The server's own budget: lines from a peer, by the key of its address, and
// the flush the server calls now and then (every few seconds) so that counts
// are written even when the peer has gone quiet.
void logFrom(std::string_view key, std::string_view text);
// A line a player's doing caused, through its address's budget (logFrom)
// when key names one; else the server's own (logLine).
void logFor(std::string_view key, std::string_view text);
void flushLog(std::chrono::steady_clock::time_point now);
// The budget set from the server's caps (--per-address, --max-sessions):
// behind a proxy, one address carries many players.
void limitLog(int gamesPerAddress, int gamesAtOnce);

}  // namespace serve
