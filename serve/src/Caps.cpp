/*
 * Counts games and door places, in total and per key, and hands each one out as a Ticket that
 * gives it back on release. A take that meets a limit returns an empty Ticket and counts nothing.
 * Tickets share ownership of the Caps, which must itself be held by a shared_ptr.
 */
#include "Caps.h"

#include <algorithm>

namespace serve {

DoorLimits doorLimits(int maxSessions, int perAddress) {
    DoorLimits limits;
    limits.games = maxSessions;
    limits.gamesPerAddress = perAddress;
    // With perAddress 4 this is 16 and the door's total 512, until maxSessions passes 224 and the
    // second term wins.
    limits.doorPerAddress = 2 * perAddress + 8;
    // Thirty-two addresses' worth, and never fewer than the games: against
    // more addresses than that, proof of work is the answer.
    limits.door = std::max(32 * limits.doorPerAddress, 2 * maxSessions + 64);
    return limits;
}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        // The old place goes back first, while key_ and kind_ still describe it.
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
        // Emptied so that a second release gives nothing back twice.
        caps_.reset();
    }
}

std::optional<Refusal> Caps::gameRefusal(const std::string& key) const {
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

Ticket Caps::takeDoor(const std::string& key, bool perAddress) {
    if (door_ >= limits_.door) {
        return {};
    }
    if (perAddress) {
        int& mine = doorOf_[key];
        if (mine >= limits_.doorPerAddress) {
            return {};
        }
        ++mine;
    }
    ++door_;
    return {shared_from_this(), key, Ticket::Kind::door, perAddress};
}

void Caps::give(const Ticket& ticket) {
    const bool game = ticket.kind_ == Ticket::Kind::game;
    --(game ? games_ : door_);
    if (!ticket.perAddress_) {
        return;
    }
    auto& of = game ? gamesOf_ : doorOf_;
    // Keys with nothing left are erased, or the map would grow with every address seen.
    if (const auto mine = of.find(ticket.key_); mine != of.end() && --mine->second <= 0) {
        of.erase(mine);
    }
}

}  // namespace serve
