#include "session/Recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ops/Log.h"

namespace serve {
namespace {

bool isRecording(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".cast") == 0 && name[0] != '.';
}

// A size as the host gave it: whole MiB, or bytes.
std::string sizeText(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;
    return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                             : std::to_string(bytes) + " bytes";
}

}  // namespace

Recordings::~Recordings() {
    if (folder_ >= 0) {
        ::close(folder_);
    }
    if (lock_ >= 0) {
        ::close(lock_);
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
    // Held for as long as this server runs, and let go by the kernel when
    // it stops however it stops.
    lock_ = openat(folder_, kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(folder_);
        folder_ = -1;
        if (lock_ >= 0) {
            ::close(lock_);
            lock_ = -1;
        }
        if (error == EWOULDBLOCK) {
            return "the recordings' folder " + folder + " is another running server's (it holds " +
                   kLock + " there): give each server a folder of its own (--record)";
        }
        return "cannot lock the recordings' folder " + folder + ": " + std::strerror(error);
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

void Recordings::release() {
    if (lock_ >= 0) {
        ::close(lock_);
        lock_ = -1;
    }
}

std::string Recordings::relock() {
    if (folder_ < 0 || lock_ >= 0) {
        return {};
    }
    lock_ = openat(folder_, kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) {
        const std::string why = std::strerror(errno);
        release();
        return "cannot take the recordings' folder " + path_ + " back: " + why;
    }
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
    logFor(key, "cannot make a recording in " + path_ + ": " + std::strerror(errno));
    failed();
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
        logFor(key, "recordings: removed " + file->first + ", the oldest, to keep " + path_ +
                        " under " + sizeText(cap_));
    } else if (errno != ENOENT) {
        logFor(key, "recordings: cannot remove " + file->first + " from " + path_ + ": " +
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

}  // namespace serve
