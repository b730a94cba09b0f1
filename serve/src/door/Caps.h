// What each address holds, counted in memory: games, and connections at
// the door that are not games yet (web requests, handshakes, proofs of
// work, PROXY headers). A place is held by a ticket and given back when the
// ticket goes, whatever outlives the server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "session/Ending.h"

namespace serve {

struct DoorLimits {
    int games = 64;
    int gamesPerAddress = 4;
    int door = 512;  // connections not yet games, in all
    int doorPerAddress = 16;
};

// The door's caps from the games' caps and the descriptors the server may
// hold: a browser fetches the page over a few connections at once, so an
// address may hold a few more of them than it may play games; the door in
// all holds what the descriptors left over by the games allow, so that a
// few addresses, or a few dozen, never fill it.
DoorLimits doorLimits(int maxSessions, int perAddress, long descriptors = 65536);
// What a game costs the server in descriptors: two (the player, and the
// socket of the game's standard input and output; every game's standard
// error comes on one channel), one more for its recording's file, and one
// more for a standard error of its own (bubblewrap).
int descriptorsAGame(bool recording, bool ownErrors);
// The descriptors a server with these caps needs for its games at once,
// perGame each, and a few of its own.
long descriptorsForGames(int maxSessions, int perGame = 2);
// The descriptors this process may have open (its hard limit, which the
// server takes as its own at start).
long descriptorLimit();

class Caps;

class Ticket {
public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    explicit operator bool() const { return caps_ != nullptr; }
    void release();

private:
    friend class Caps;
    enum class Kind { game, door };
    Ticket(std::shared_ptr<Caps> caps, std::string key, Kind kind, bool perAddress)
        : caps_(std::move(caps)), key_(std::move(key)), kind_(kind), perAddress_(perAddress) {}

    std::shared_ptr<Caps> caps_;
    std::string key_;
    Kind kind_ = Kind::door;
    bool perAddress_ = true;
};

class Caps : public std::enable_shared_from_this<Caps> {
public:
    explicit Caps(DoorLimits limits) : limits_(limits) {}

    // A game for this address, or why not.
    std::optional<Refusal> gameRefusal(const std::string& key) const;
    Ticket takeGame(const std::string& key);
    // A place at the door, or why not (busy: the address has its share;
    // doorFull: the door has no room); perAddress false for a trusted
    // proxy, whose players are told apart only once their addresses are
    // read. Once the door is half full, each address's share is a quarter
    // of what it was, so that the rest goes round more addresses.
    Ticket takeDoor(const std::string& key, bool perAddress = true, Refusal* why = nullptr);

    int games() const { return games_; }
    // Connections at the door now, and whenever the last of them goes.
    int atDoor() const { return door_; }
    void whenDoorEmpty(std::function<void()> empty) { doorEmpty_ = std::move(empty); }
    const DoorLimits& limits() const { return limits_; }

private:
    friend class Ticket;
    void give(const Ticket& ticket);

    DoorLimits limits_;
    int games_ = 0;
    int door_ = 0;
    std::function<void()> doorEmpty_;
    std::unordered_map<std::string, int> gamesOf_;
    std::unordered_map<std::string, int> doorOf_;
};

}  // namespace serve
