#include "ops/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace serve {

int readUpTo(const std::string& path, std::size_t limit, std::string& bytes) {
    bytes.clear();
    // Not blocking: a pipe put where a file was, with nobody writing to
    // it, is read as empty, rather than holding the server until a writer
    // comes.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    bytes.assign(limit + 1, '\0');
    std::size_t got = 0;
    int error = 0;
    while (got < bytes.size()) {
        const ssize_t chunk = read(fd, bytes.data() + got, bytes.size() - got);
        if (chunk > 0) {
            got += static_cast<std::size_t>(chunk);
        } else if (chunk == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    close(fd);
    if (error != 0) {
        // What was read of a key goes, wiped where it was read to.
        std::fill_n(bytes.begin(), got, '\0');
        got = 0;
    }
    bytes.resize(got);
    return error;
}

}  // namespace serve
