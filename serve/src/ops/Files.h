// Reading the small files the host names: the flag and the TLS pair.
#pragma once

#include <cstddef>
#include <string>

namespace serve {

// Up to limit + 1 bytes of the file at path into bytes: one more than a
// caller takes, so that it can tell a file that is too long. Returns 0, or
// the errno of the open or read that failed, with bytes empty and what had
// been read of the file wiped. It never waits: a pipe with no writer reads
// as empty.
int readUpTo(const std::string& path, std::size_t limit, std::string& bytes);

}  // namespace serve
