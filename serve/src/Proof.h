// Proof of work at the door (--pow BITS): each connection is given a
// resource of its own to stamp with hashcash, and plays only once it sends
// back a stamp with enough leading zero bits of SHA-1 for that resource,
// dated now, and never seen before.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <utility>

namespace serve {

// A fresh resource to stamp: random, so that no stamp serves twice.
std::string newResource();

// The one line a connection is given: the challenge and the command that
// answers it.
std::string challengeLine(int bits, const std::string& resource);

class Stamps {
public:
    // An empty string when the stamp is good, and remembered from then on;
    // else why not, for the player and the log.
    std::string check(const std::string& stamp, const std::string& resource, int bits,
                      std::time_t now);

private:
    std::set<std::string> used_;
    std::set<std::pair<std::time_t, std::string>> expiring_;  // until when each is fresh
};

// How many leading bits of the stamp's SHA-1 are zero.
int zeroBits(const std::string& stamp);

}  // namespace serve
