#ifndef PROGRAMS_H
#define PROGRAMS_H

#include <ostream>
#include <string>

// The programs a suite runs; their paths come from the build.
namespace testing_support {

struct Program {
    const char* label;
    const char* path;
};

inline void PrintTo(const Program& program, std::ostream* os) { *os << program.label; }

inline std::string programName(const Program& program) { return program.label; }

// The test builds: pauses skipped and recorded, seed from the run.
inline const Program kInstantStatic{"hexbrawl", HEXBRAWL_INSTANT_PATH};
inline const Program kInstantLists{"hexbrawl_lists", HEXBRAWL_LISTS_INSTANT_PATH};
// The programs as they ship.
inline const Program kShippedStatic{"hexbrawl", HEXBRAWL_PATH};
inline const Program kShippedLists{"hexbrawl_lists", HEXBRAWL_LISTS_PATH};

}  // namespace testing_support

#endif  // PROGRAMS_H
