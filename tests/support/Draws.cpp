/*
 * Reseeds the process-wide C generator, then collects its next count values in call order.
 */
#include "Draws.h"

#include <cstdlib>

namespace testing_support {

std::vector<int> draws(unsigned seed, int count) {
    std::srand(seed);
    std::vector<int> values;
    for (int i = 0; i < count; ++i) {
        values.push_back(std::rand());
    }
    return values;
}

}  // namespace testing_support
