// The folder of recordings (--record DIR): its files 0600 and the server's
// own, since a won game shows the whole flag, and the folder held under its
// total (--record-total) as its files grow.
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace serve {

class Recordings {
public:
    static constexpr std::uint64_t kFileCap = std::uint64_t{1024} * 1024;

    Recordings() = default;
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;
    Recordings(Recordings&&) = delete;
    Recordings& operator=(Recordings&&) = delete;
    ~Recordings();

    // The lock file every server keeps in its folder, held while it runs.
    static constexpr const char* kLock = ".hexbrawl-serve.lock";

    // The folder, and what it already holds; an error to show, or nothing.
    // A folder is one server's: one that another holds (its kLock locked)
    // is refused, since each would count and remove the other's files.
    std::string open(const std::string& folder, std::uint64_t totalCap);
    bool on() const { return folder_ >= 0; }
    // The lock let go for a successor (an upgrade in place) to take, and
    // taken again should it fail: an error to log, or nothing.
    void release();
    std::string relock();
    // A recording lost, or cut short, by a failed write (a full disk, a
    // quota); counted for /metrics.
    void failed() { ++failures_; }
    std::uint64_t failures() const { return failures_; }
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
    int lock_ = -1;
    std::uint64_t failures_ = 0;
    std::string path_;
    std::uint64_t cap_ = 0;
    std::uint64_t total_ = 0;
    Files files_;
    std::unordered_map<std::string, Files::iterator> index_;
    std::set<std::string> open_;
    unsigned next_ = 0;
};

}  // namespace serve
