#include "ops/Memory.h"

#include <malloc.h>

#include <algorithm>

namespace serve {
namespace {

// Fewer than this many at once hold only a few MiB: no trim is worth it.
constexpr int kCrowd = 64;

// The most at once since the heap last gave its pages back, and whether
// that was a crowd, whose going is followed down to the last of it.
int most = 0;        // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
bool crowd = false;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

}  // namespace

void doorShrunk(int held) {
    most = std::max(most, held + 1);
    crowd = crowd || most >= kCrowd;
    if (crowd && 2 * held < most) {
        malloc_trim(0);
        most = held;
        crowd = held > 0;
    }
}

}  // namespace serve
