// The test build's view into the game: every pause returns at once, and is
// written with every flush and every read of an answer to the file named by
// HEXBRAWL_TRACE; HEXBRAWL_SEED fixes the seed.

#include "Seam.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace {

std::FILE* openTrace() {
    const char* path = std::getenv("HEXBRAWL_TRACE");
    return path == nullptr ? nullptr : std::fopen(path, "w");
}

std::FILE* const trace = openTrace();
std::size_t unflushed = 0;

}  // namespace

namespace seam {

void wrote(std::size_t bytes) { unflushed += bytes; }

void flushed() {
    if (trace != nullptr) {
        std::fprintf(trace, "flush %zu\n", unflushed);
    }
    unflushed = 0;
}

bool skipPause(std::int32_t ms) {
    if (trace != nullptr) {
        std::fprintf(trace, "sleep %" PRId32 "\n", ms);
    }
    return true;
}

void aboutToRead() {
    if (trace != nullptr) {
        std::fputs("read\n", trace);
    }
}

unsigned int seed(unsigned int fromClock) {
    const char* chosen = std::getenv("HEXBRAWL_SEED");
    return chosen == nullptr ? fromClock
                             : static_cast<unsigned int>(std::strtoul(chosen, nullptr, 10));
}

}  // namespace seam
