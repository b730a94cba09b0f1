#include "session/Recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>
#include <vector>

#include "ops/Log.h"

namespace serve {
namespace {

bool isRecording(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".cast") == 0 && name[0] != '.';
}

// A line a player's session caused goes through the budget of its address.
void say(std::string_view key, const std::string& text) {
    if (key.empty()) {
        logLine(text);
    } else {
        logFrom(key, text);
    }
}

// A size as the host gave it: whole MiB, or bytes.
std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                             : std::to_string(bytes) + " bytes";
}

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

void utf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEscape = 0x1B;
constexpr char32_t kBell = 0x07;
constexpr char32_t kCancel = 0x18;
constexpr char32_t kSubstitute = 0x1A;

// A control that a terminal carries out without ending the sequence it
// comes in; here it is left out, and the sequence goes on.
bool insideControl(char32_t code) { return code < 0x20 && code != kCancel && code != kSubstitute; }

}  // namespace

std::string TerminalText::pass(const char* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (more_ > 0) {
            if ((c & 0xC0) == 0x80) {
                code_ = (code_ << 6) | (c & 0x3F);
                if (--more_ == 0) {
                    const bool bad =
                        code_ < least_ || (code_ >= 0xD800 && code_ < 0xE000) || code_ > 0x10FFFF;
                    point(bad ? kReplacement : code_, out);
                }
                continue;
            }
            // Cut short: what came is no character, and this byte starts anew.
            more_ = 0;
            point(kReplacement, out);
        }
        if (c < 0x80) {
            point(c, out);
        } else if ((c & 0xE0) == 0xC0) {
            code_ = c & 0x1F;
            more_ = 1;
            least_ = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            code_ = c & 0x0F;
            more_ = 2;
            least_ = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            code_ = c & 0x07;
            more_ = 3;
            least_ = 0x10000;
        } else {
            point(kReplacement, out);  // a raw C1 byte among them: no UTF-8
        }
    }
    return out;
}

// ECMA-48's shapes, as terminals read them: ESC and one final byte, maybe
// after intermediates; a control sequence (ESC [ or CSI) up to its final
// byte; a string (OSC, DCS, SOS, PM, APC, by ESC or C1) up to ST or BEL.
// CAN and SUB cancel any of them.
void TerminalText::point(char32_t code, std::string& out) {
    switch (state_) {
        case State::text:
            if (code == kEscape) {
                state_ = State::escape;
            } else if (code == 0x9B) {
                state_ = State::sequence;
            } else if (code == 0x90 || code == 0x98 || code == 0x9D || code == 0x9E ||
                       code == 0x9F) {
                state_ = State::string;
            } else if (code == '\t' || code == '\n' || code == '\r') {
                out += static_cast<char>(code);
            } else if (code >= 0x20 && (code < 0x7F || code >= 0xA0)) {
                utf8(code, out);
            }
            return;
        case State::escape:
            if (code == '[') {
                state_ = State::sequence;
            } else if (code == ']' || code == 'P' || code == 'X' || code == '^' || code == '_') {
                state_ = State::string;
            } else if (code >= 0x20 && code < 0x30) {
                state_ = State::escapeMore;
            } else if (code != kEscape && !insideControl(code)) {
                state_ = State::text;
            }
            return;
        case State::escapeMore:
            if (code == kEscape) {
                state_ = State::escape;
            } else if (!(code >= 0x20 && code < 0x30) && !insideControl(code)) {
                state_ = State::text;
            }
            return;
        case State::sequence:
            if (code == kEscape) {
                state_ = State::escape;
            } else if (!(code >= 0x20 && code < 0x40) && !insideControl(code)) {
                state_ = State::text;
            }
            return;
        case State::string:
            if (code == kBell || code == 0x9C || code == kCancel || code == kSubstitute) {
                state_ = State::text;
            } else if (code == kEscape) {
                state_ = State::stringEscape;
            }
            return;
        case State::stringEscape:
            if (code == '\\') {
                state_ = State::text;
            } else {
                // An escape of its own, which ends the string.
                state_ = State::escape;
                point(code, out);
            }
            return;
    }
}

Recordings::~Recordings() {
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

std::string Recordings::open(const std::string& folder, std::uint64_t totalCap) {
    // The folder is made here when it is not there yet, as the last step of
    // its path, inside a parent the server may write: a volume such as
    // Kubernetes' emptyDir, which anyone may write, becomes a private folder
    // of the server's inside it. The parent's path is the host's own, links
    // and all; the folder itself is made and opened by its name in the
    // parent, never through a link, and judged by what was opened. Whoever
    // else may write the parent can make the name theirs first, or swap it
    // for theirs later, but only as their own, which is refused, or after
    // it was opened, which the server never notices: what it holds it keeps.
    std::string_view path = folder;
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string_view::npos ? "."
                               : slash == 0                    ? "/"
                                                               : std::string(path.substr(0, slash));
    const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string name(leaf.empty() ? std::string_view(".") : leaf);  // "/": the root itself
    const int above = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (above < 0) {
        return "cannot make the recordings' folder " + folder + ": " + parent + ": " +
               std::strerror(errno);
    }
    const bool made = mkdirat(above, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        const int error = errno;
        ::close(above);
        return "cannot make the recordings' folder " + folder + ": " + std::strerror(error);
    }
    folder_ = openat(above, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int opened = errno;
    struct stat about {};
    const bool link = folder_ < 0 &&
                      fstatat(above, name.c_str(), &about, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(about.st_mode);
    ::close(above);
    if (folder_ < 0) {
        return "cannot open the recordings' folder " + folder + ": " +
               (link ? "it is a symbolic link, which is never followed" : std::strerror(opened));
    }
    if (fstat(folder_, &about) != 0) {
        const std::string why = std::strerror(errno);
        ::close(folder_);
        folder_ = -1;
        return "cannot open the recordings' folder " + folder + ": " + why;
    }
    if (made && about.st_uid == geteuid()) {
        // Whatever the umask left, and no group's set-group-ID bit either.
        if (fchmod(folder_, 0700) == 0) {
            about.st_mode = (about.st_mode & ~07777U) | 0700U;
        }
    }
    if (about.st_uid != geteuid() || (about.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(folder_);
        folder_ = -1;
        return "the recordings' folder " + folder +
               " must be this server's own and writable by no one else (--record)";
    }
    path_ = folder;
    cap_ = totalCap;
    // What is there already counts, oldest first.
    std::vector<std::pair<std::time_t, std::pair<std::string, std::uint64_t>>> found;
    const int listing = ::dup(folder_);
    if (DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr; dir != nullptr) {
        while (const dirent* entry = readdir(dir)) {
            struct stat file {};
            if (isRecording(entry->d_name) &&
                fstatat(folder_, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(file.st_mode)) {
                found.push_back(
                    {file.st_mtime, {entry->d_name, static_cast<std::uint64_t>(file.st_size)}});
            }
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    for (auto& [when, file] : found) {
        total_ += file.second;
        add(std::move(file.first), file.second);
    }
    trim();
    return {};
}

int Recordings::create(std::string& name, std::string_view key) {
    const std::time_t now = std::time(nullptr);
    std::array<char, 32> stamp{};
    std::tm utc{};
    gmtime_r(&now, &utc);
    static_cast<void>(std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc));
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = std::string(stamp.data()) + "-" + std::to_string(getpid()) + "-" +
               std::to_string(next_++) + ".cast";
        const int fd = openat(folder_, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            add(name, 0);
            open_.insert(name);
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    say(key, "cannot make a recording in " + path_ + ": " + std::strerror(errno));
    return -1;
}

bool Recordings::room(std::uint64_t bytes, std::string_view key) {
    trim(bytes, key);
    return total_ + bytes <= cap_;
}

void Recordings::grew(const std::string& name, std::uint64_t bytes) {
    // Only the folder's own files count: bytes of one already gone take no
    // room.
    const auto file = index_.find(name);
    if (file == index_.end()) {
        return;
    }
    file->second->second += bytes;
    total_ += bytes;
    trim();
}

void Recordings::closed(const std::string& name) {
    open_.erase(name);
    const auto file = index_.find(name);
    if (file != index_.end() && file->second->second == 0) {
        // Not even a header: no recording at all.
        unlinkat(folder_, name.c_str(), 0);
        files_.erase(file->second);
        index_.erase(file);
    }
}

void Recordings::add(std::string name, std::uint64_t size) {
    files_.emplace_back(std::move(name), size);
    index_[files_.back().first] = std::prev(files_.end());
}

void Recordings::remove(Files::iterator file, std::string_view key) {
    if (unlinkat(folder_, file->first.c_str(), 0) == 0) {
        say(key, "recordings: removed " + file->first + ", the oldest, to keep " + path_ +
                     " under " + sizeText(cap_));
    } else if (errno != ENOENT) {
        say(key, "recordings: cannot remove " + file->first + " from " + path_ + ": " +
                     std::strerror(errno));
    }
    total_ -= std::min(total_, file->second);
    index_.erase(file->first);
    files_.erase(file);
}

// Until bytes more fit, the oldest finished recording goes; one still being
// written never does.
void Recordings::trim(std::uint64_t bytes, std::string_view key) {
    while (total_ + bytes > cap_) {
        const auto oldest = std::find_if(files_.begin(), files_.end(), [this](const auto& file) {
            return open_.count(file.first) == 0;
        });
        if (oldest == files_.end()) {
            return;
        }
        remove(oldest, key);
    }
}

Recording::Recording(std::shared_ptr<Recordings> folder, const std::string& who, std::string key,
                     Time started)
    : folder_(std::move(folder)), key_(std::move(key)), started_(started) {
    fd_ = folder_->create(name_, key_);
    if (fd_ < 0) {
        name_.clear();
        return;
    }
    say(key_, "recording " + who + " in " + name_);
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
        stop(std::string("there: ") + (wrote < 0 ? std::strerror(errno) : "a short write"));
    }
}

void Recording::stop(const std::string& why) {
    say(key_, "recordings: " + name_ + " stops " + why);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace serve
