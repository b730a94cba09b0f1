#ifndef SEAM_H
#define SEAM_H

#include <cstddef>
#include <cstdint>

// Where the test build looks into the game: bytes written, flushes, pauses,
// reads and the seed. In the programs we ship these are empty and compile
// away. The test build (HEXBRAWL_INSTANT) links them from
// tests/support/Seam.cpp, which skips every pause and records it with every
// flush and read, and lets the test choose the seed.
namespace seam {

#ifdef HEXBRAWL_INSTANT
void wrote(std::size_t bytes);
void flushed();
// True when the pause has been taken care of and must not be slept.
bool skipPause(std::int32_t ms);
void aboutToRead();
unsigned int seed(unsigned int fromClock);
#else
inline void wrote(std::size_t /*bytes*/) {}
inline void flushed() {}
inline bool skipPause(std::int32_t /*ms*/) { return false; }
inline void aboutToRead() {}
inline unsigned int seed(unsigned int fromClock) { return fromClock; }
#endif

}  // namespace seam

#endif  // SEAM_H
