#include "session/Recording.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "ops/Log.h"

namespace serve {
namespace {

// JSON's string escapes. Shown text (terminal) is valid UTF-8 with no
// control but tabs, returns and line ends, kept as it is, the game's bare
// line ends as a terminal shows them; anything else (the header, the keys
// typed) has every byte outside printable ASCII as the code point of the
// same number, so that any input stays valid JSON.
std::string quoted(const std::string& text, bool terminal) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += terminal ? "\\r\\n" : "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && !terminal)) {
            std::array<char, 8> escape{};
            static_cast<void>(std::snprintf(escape.data(), escape.size(), "\\u%04x", byte));
            out += escape.data();
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

Recording::Recording(std::shared_ptr<Recordings> folder, const std::string& who, std::string key,
                     Time started)
    : folder_(std::move(folder)), key_(std::move(key)), started_(started) {
    fd_ = folder_->create(name_, key_);
    if (fd_ < 0) {
        name_.clear();
        return;
    }
    logFor(key_, "recording " + who + " in " + name_);
    put(R"({"version": 2, "width": 80, "height": 24, "timestamp": )" +
        std::to_string(std::time(nullptr)) + ", \"title\": " + quoted("Hexbrawl, " + who, false) +
        ", \"env\": {\"TERM\": \"xterm-256color\", \"SHELL\": \"/bin/sh\"}}\n");
}

// Only now, with its session over, may the file go to make room: a
// recording stopped early is still all there is of a session going on.
Recording::~Recording() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!name_.empty()) {
        folder_->closed(name_);
    }
}

void Recording::output(const char* bytes, std::size_t size, Time when) {
    event('o', shown_.pass(bytes, size), when);
}

void Recording::input(const char* bytes, std::size_t size, Time when) {
    event('i', std::string(bytes, size), when);
    // The player's terminal echoes the keys: on replay they show as they did.
    event('o', echoed_.pass(bytes, size), when);
}

void Recording::event(char kind, const std::string& text, Time when) {
    if (fd_ < 0 || text.empty()) {
        return;
    }
    const double seconds = std::chrono::duration<double>(when - started_).count();
    std::array<char, 32> head{};
    static_cast<void>(std::snprintf(head.data(), head.size(), "[%.6f, \"%c\", ", seconds, kind));
    put(head.data() + quoted(text, kind == 'o') + "]\n");
}

// A whole event or nothing, so that a recording that stops is still one.
void Recording::put(const std::string& text) {
    if (fd_ < 0) {
        return;
    }
    if (size_ + text.size() > Recordings::kFileCap) {
        stop("at its cap of " + std::to_string(Recordings::kFileCap / 1024) + " KiB");
        return;
    }
    if (!folder_->room(text.size(), key_)) {
        stop(
            "there: the folder is at its total (--record-total), and every recording left in it "
            "is still being made");
        return;
    }
    const ssize_t wrote = ::write(fd_, text.data(), text.size());
    if (wrote > 0) {
        size_ += static_cast<std::uint64_t>(wrote);
        folder_->grew(name_, static_cast<std::uint64_t>(wrote));
    }
    if (wrote != static_cast<ssize_t>(text.size())) {
        folder_->failed();
        stop(std::string("there: ") + (wrote < 0 ? std::strerror(errno) : "a short write"));
    }
}

void Recording::stop(const std::string& why) {
    logFor(key_, "recordings: " + name_ + " stops " + why);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace serve
