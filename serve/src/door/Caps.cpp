/*
 * Derives the door's limits from the games' caps and the process's descriptors, then counts what
 * is held against them. takeGame and takeDoor check the limits, raise the counts and return a
 * Ticket that shares ownership of the Caps; releasing it lowers the same counts through give. An
 * empty Ticket means refusal. The counts are plain integers without a lock, so calls on one Caps
 * must not overlap.
 */
#include "door/Caps.h"

#include <sys/resource.h>

#include <algorithm>

#include "ops/Memory.h"

namespace serve {

int descriptorsAGame(bool recording, bool ownErrors) {
    return 2 + (recording ? 1 : 0) + (ownErrors ? 1 : 0);
}

long descriptorsForGames(int maxSessions, int perGame) {
    return static_cast<long>(perGame) * maxSessions + 64;
}

long descriptorLimit() {
    rlimit files{};
    // An unlimited or unreadable limit becomes 1048576, a finite number that doorLimits can
    // calculate with.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max == RLIM_INFINITY) {
        return 1L << 20;
    }
    return static_cast<long>(files.rlim_max);
}

DoorLimits doorLimits(int maxSessions, int perAddress, long descriptors) {
    DoorLimits limits;
    limits.games = maxSessions;
    limits.gamesPerAddress = perAddress;
    limits.doorPerAddress = 2 * perAddress + 8;
    // Half of the descriptors the games leave, each place at the door being
    // one; never fewer than thirty-two addresses' worth or the games, and
    // no more than a server need ever hold.
    const long spare = (descriptors - descriptorsForGames(maxSessions)) / 2;
    // With 64 games, 4 per address and 65536 descriptors, spare is 32672 and least 512, so the
    // door gets 16384; with 1024 descriptors, spare is 416 and is raised to 512. The inner max
    // keeps the upper bound from falling below the lower, which std::clamp requires.
    const long least = std::max(32L * limits.doorPerAddress, 2L * maxSessions + 64);
    limits.door = static_cast<int>(std::clamp(spare, least, std::max(least, 16384L)));
    return limits;
}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The place held so far is given back before its key and kind are overwritten, since give
        // reads both.
        release();
        caps_ = std::move(other.caps_);
        key_ = std::move(other.key_);
        kind_ = other.kind_;
        perAddress_ = other.perAddress_;
    }
    return *this;
}

void Ticket::release() {
    if (caps_) {
        caps_->give(*this);
        // Dropping the pointer makes a second release do nothing, so a place is given back once.
        caps_.reset();
    }
}

std::optional<Refusal> Caps::gameRefusal(const std::string& key) const {
    // The address's own cap is tested first, so a player over both limits is told addressCap, not
    // full.
    const auto mine = gamesOf_.find(key);
    if (mine != gamesOf_.end() && mine->second >= limits_.gamesPerAddress) {
        return Refusal::addressCap;
    }
    if (games_ >= limits_.games) {
        return Refusal::full;
    }
    return std::nullopt;
}

Ticket Caps::takeGame(const std::string& key) {
    if (gameRefusal(key)) {
        return {};
    }
    ++games_;
    ++gamesOf_[key];
    return {shared_from_this(), key, Ticket::Kind::game, true};
}

Ticket Caps::takeDoor(const std::string& key, bool perAddress, Refusal* why) {
    if (door_ >= limits_.door) {
        if (why != nullptr) {
            *why = Refusal::doorFull;
        }
        return {};
    }
    if (perAddress) {
        // With a door of 512 and 16 per address, the share drops to 4 once 256 places are taken.
        // Places already held are kept; only new ones are refused.
        const int share = 2 * door_ >= limits_.door ? std::max(2, limits_.doorPerAddress / 4)
                                                    : limits_.doorPerAddress;
        const auto found = doorOf_.find(key);
        if (found != doorOf_.end() && found->second >= share) {
            if (why != nullptr) {
                *why = Refusal::busy;
            }
            return {};
        }
        ++doorOf_[key];
    }
    ++door_;
    return {shared_from_this(), key, Ticket::Kind::door, perAddress};
}

void Caps::give(const Ticket& ticket) {
    const bool game = ticket.kind_ == Ticket::Kind::game;
    --(game ? games_ : door_);
    if (!game) {
        doorShrunk(door_);
    }
    if (!game && door_ == 0 && doorEmpty_) {
        doorEmpty_();
    }
    if (!ticket.perAddress_) {
        return;
    }
    auto& of = game ? gamesOf_ : doorOf_;
    // An entry is erased when its count reaches zero, so the map holds only addresses with a place
    // now.
    if (const auto mine = of.find(ticket.key_); mine != of.end() && --mine->second <= 0) {
        of.erase(mine);
    }
}

}  // namespace serve
