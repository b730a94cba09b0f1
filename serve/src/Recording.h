// Recordings of sessions (--record DIR): each session an asciicast v2 file
// that `asciinema play` replays at the game's own pace, 0600 and the
// server's own, since a won game shows the whole flag. Each file stops at
// its cap; when the folder passes its total, its oldest files go.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace serve {

class Recordings {
public:
    static constexpr std::uint64_t kFileCap = 1024 * 1024;

    Recordings() = default;
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;
    ~Recordings();

    // The folder, and what it already holds; an error to show, or nothing.
    std::string open(const std::string& folder, std::uint64_t totalCap);
    bool on() const { return folder_ >= 0; }
    // A new file, 0600; its descriptor and name, or -1 when it cannot be had.
    int create(std::string& name);
    void grew(const std::string& name, std::uint64_t bytes);
    void closed(const std::string& name);

private:
    void trim();

    int folder_ = -1;
    std::string path_;
    std::uint64_t cap_ = 0;
    std::uint64_t total_ = 0;
    std::deque<std::pair<std::string, std::uint64_t>> files_;  // oldest first
    std::set<std::string> open_;
    unsigned next_ = 0;
};

class Recording {
public:
    Recording(std::shared_ptr<Recordings> folder, const std::string& who);
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    ~Recording();

    // What the game wrote, and what the player typed.
    void output(const char* bytes, std::size_t size) { event('o', bytes, size); }
    void input(const char* bytes, std::size_t size) { event('i', bytes, size); }

private:
    void event(char kind, const char* bytes, std::size_t size);
    void put(const std::string& text);

    std::shared_ptr<Recordings> folder_;  // held: a recording may outlive the server
    int fd_ = -1;
    std::string name_;
    std::uint64_t size_ = 0;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace serve
