#ifndef DRAWS_H
#define DRAWS_H

#include <vector>

// The game's random draws, replayed from the same seed.
namespace testing_support {

// The draws the game's generator gives after srand(seed), in order.
std::vector<int> draws(unsigned seed, int count);

}  // namespace testing_support

#endif  // DRAWS_H
