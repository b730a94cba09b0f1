// Proof of work at the door (--pow BITS): each connection is given a
// resource of its own to stamp with hashcash, and plays only once it sends
// back a stamp with enough leading zero bits of SHA-1 for that resource,
// dated within a week of today.
#pragma once

#include <ctime>
#include <string>

namespace serve {

// A fresh resource to stamp: random, so that no stamp serves twice.
std::string newResource();

// What a connection is told first, three lines (joined by line ends, the
// last without one) that fit an 80-column terminal: the challenge, then the
// two commands that answer it, each on a line of its own, indented by two
// spaces: Debian's hashcash, and the handout's pow.py (which the web door
// serves too) for players without it.
std::string challengeLine(int bits, const std::string& resource);

// The door's judge of stamps. It keeps nothing: each connection's resource
// is random, stamped once and checked against that one connection, so a
// stamp can serve no other; the memory of the door does not grow with its
// players.
class Stamps {
public:
    // An empty string when the stamp is good; else why not, for the player
    // and the log.
    std::string check(const std::string& stamp, const std::string& resource, int bits,
                      std::time_t now) const;
};

// How many leading bits of the stamp's SHA-1 are zero.
int zeroBits(const std::string& stamp);

}  // namespace serve
