/*
 * Turns a session's bytes into timed lines of JSON and keeps the folder they land in under a total
 * size. A Recording asks the shared Recordings for a file, writes a header, then passes each event
 * through put, which reports what was written to grew; grew adds it to the total and may delete
 * older files in trim. The folder is held as one descriptor, and files are made and removed
 * relative to it, so open must succeed before create is called.
 */
#include "Recording.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "Log.h"

namespace serve {
namespace {

// The length test comes first because size() - 5 would wrap around for a shorter name; ".cast"
// alone is refused too.
bool isRecording(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".cast") == 0 && name[0] != '.';
}

// JSON's string escapes; bytes past ASCII as the code points of the same
// number, so that any input stays valid JSON.
std::string quoted(const char* bytes, std::size_t size, bool terminal) {
    std::string out = "\"";
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            // The game's bare line ends, as a terminal shows them.
            out += terminal ? "\\r\\n" : "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

Recordings::~Recordings() {
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

std::string Recordings::open(const std::string& folder, std::uint64_t totalCap) {
    // The checks below use this descriptor rather than the path, so the folder checked is the one
    // used later, even if the path is renamed.
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat about {};
    if (folder_ < 0 || fstat(folder_, &about) != 0) {
        return "cannot open the recordings' folder " + folder + ": " + std::strerror(errno);
    }
    // Mode 0755 passes, 0775 does not.
    if (about.st_uid != geteuid() || (about.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the recordings' folder " + folder +
               " must be this server's own and writable by no one else (--record)";
    }
    path_ = folder;
    cap_ = totalCap;
    // What is there already counts, oldest first.
    std::vector<std::pair<std::time_t, std::pair<std::string, std::uint64_t>>> found;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and folder_
    // stays open.
    const int listing = ::dup(folder_);
    if (DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr; dir != nullptr) {
        while (const dirent* entry = readdir(dir)) {
            struct stat file {};
            // A link or directory with a fitting name is neither counted nor ever removed by trim.
            if (isRecording(entry->d_name) &&
                fstatat(folder_, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(file.st_mode)) {
                found.push_back(
                    {file.st_mtime, {entry->d_name, static_cast<std::uint64_t>(file.st_size)}});
            }
        }
        closedir(dir);
    }
    // By modification time, then by name where times are equal.
    std::sort(found.begin(), found.end());
    for (auto& [when, file] : found) {
        total_ += file.second;
        files_.push_back(std::move(file));
    }
    // A folder already over the cap is cut down before any new recording starts.
    trim();
    return {};
}

int Recordings::create(std::string& name) {
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", std::gmtime(&now));
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The counter moves on with each attempt, so a name already taken ending in -0.cast is
        // followed by one ending in -1.cast.
        name = std::string(stamp) + "-" + std::to_string(getpid()) + "-" + std::to_string(next_++) +
               ".cast";
        const int fd = openat(folder_, name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The umask can take bits away from the mode given to openat; this sets it exactly.
            fchmod(fd, 0600);
            files_.emplace_back(name, 0);
            open_.insert(name);
            return fd;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    logLine("cannot make a recording in " + path_ + ": " + std::strerror(errno));
    return -1;
}

// May remove files before it returns, even the one that grew if no closed one is left.
void Recordings::grew(const std::string& name, std::uint64_t bytes) {
    total_ += bytes;
    for (auto& file : files_) {
        if (file.first == name) {
            file.second += bytes;
            break;
        }
    }
    trim();
}

// The file stays in files_ and still counts; it only becomes one that trim prefers to remove.
void Recordings::closed(const std::string& name) { open_.erase(name); }

// The oldest go first; a recording still being made goes only if nothing
// else is left to remove.
void Recordings::trim() {
    // With a cap of 100 and a total of 130, closed files of 20 and 15 go in turn, 130 to 110 to
    // 95, and the loop ends.
    while (total_ > cap_ && !files_.empty()) {
        auto oldest = std::find_if(files_.begin(), files_.end(), [this](const auto& file) {
            return open_.count(file.first) == 0;
        });
        if (oldest == files_.end()) {
            // Unlinking an open file takes away only its name: its writer's descriptor goes on
            // working.
            oldest = files_.begin();
        }
        unlinkat(folder_, oldest->first.c_str(), 0);
        // Bounded by total_, since an unsigned subtraction below zero would wrap to a huge total
        // and empty the folder.
        total_ -= std::min(total_, oldest->second);
        logLine("recordings: removed " + oldest->first + ", the oldest, to keep " + path_ +
                " under " + std::to_string(cap_ / (1024 * 1024)) + " MiB");
        files_.erase(oldest);
    }
}

Recording::Recording(std::shared_ptr<Recordings> folder, const std::string& who)
    : folder_(std::move(folder)), started_(std::chrono::steady_clock::now()) {
    // On failure fd_ stays -1, and every later call on this recording does nothing.
    fd_ = folder_->create(name_);
    if (fd_ < 0) {
        return;
    }
    logLine("recording " + who + " in " + name_);
    const std::string title = "Hexbrawl, " + who;
    put("{\"version\": 2, \"width\": 80, \"height\": 24, \"timestamp\": " +
        std::to_string(std::time(nullptr)) +
        ", \"title\": " + quoted(title.data(), title.size(), false) +
        ", \"env\": {\"TERM\": \"xterm-256color\", \"SHELL\": \"/bin/sh\"}}\n");
}

Recording::~Recording() {
    if (fd_ >= 0) {
        ::close(fd_);
        folder_->closed(name_);
    }
}

void Recording::event(char kind, const char* bytes, std::size_t size) {
    if (fd_ < 0 || size == 0) {
        return;
    }
    // A steady clock, so setting the system's time does not disturb the replay.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    char when[32];
    std::snprintf(when, sizeof when, "[%.6f, \"%c\", ", seconds, kind);
    // Output of "hi" and a newline at 1.5 s becomes [1.500000, "o", "hi\r\n"]; typed input keeps a
    // bare \n.
    put(when + quoted(bytes, size, kind == 'o') + "]\n");
}

void Recording::put(const std::string& text) {
    if (fd_ < 0) {
        return;
    }
    // Tested before writing, so the cap never cuts a line: at 1048570 bytes, a line of 10 is
    // dropped whole and the file is closed.
    if (size_ + text.size() > Recordings::kFileCap) {
        logLine("recordings: " + name_ + " stops at its cap of " +
                std::to_string(Recordings::kFileCap / 1024) + " KiB");
        ::close(fd_);
        folder_->closed(name_);
        // Keeps later events out and stops the destructor from closing the descriptor a second
        // time.
        fd_ = -1;
        return;
    }
    // Both sizes grow by what write reports, not by what was asked.
    const ssize_t wrote = ::write(fd_, text.data(), text.size());
    if (wrote > 0) {
        size_ += static_cast<std::uint64_t>(wrote);
        folder_->grew(name_, static_cast<std::uint64_t>(wrote));
    }
}

}  // namespace serve
