// What the server judges and says as it starts, before any player comes:
// the flag as the game reads it, whether the system's limits hold the games,
// and the lines that tell the host what it serves and how players reach it.
// Nothing here reads a file or asks the system: main.cpp does, and hands
// over what it found.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ops/Options.h"

namespace serve {

class TlsContexts;

// The most of a flag file read: a flag is one word, far shorter.
constexpr std::size_t kFlagLimit = 4096;

// Every game begins by showing its player the flag's first kFlagShown
// characters; what follows them is all a player must win to learn.
constexpr std::size_t kFlagShown = 10;
// The least of that hidden part a flag may have, its closing brace not
// counted (a "FLAG{...}" flag ends so for everyone): eight characters of
// letters, digits and "_-" are 38^8, about 2^42, guesses, beyond any
// scoreboard's pace for an event; four would be two million, an
// afternoon's script, and a word of eight falls to a dictionary sooner.
constexpr std::size_t kFlagHidden = 8;

// The part of a flag every player sees.
std::string_view flagShown(std::string_view word);

// The flag as the game reads it: the first word of the flag file's bytes,
// after any white space; "" when there is none.
std::string_view flagWord(std::string_view bytes);

// Why the bytes read from the flag file at path (at most kFlagLimit + 1 of
// them) are no flag to serve, or "": a flag the game would cut short, or
// none at all, is refused rather than served, and so is one that hides
// fewer than kFlagHidden characters unless allowShort.
std::string flagProblem(const std::string& path, std::string_view bytes, bool allowShort = false);

// Whether a user namespace's map (the text of /proc/self/uid_map or
// gid_map: "inside outside count" lines) maps every one of count ids from
// first; mapped gets the ids it maps, as "0-65535" ranges split by commas.
// A map with no line judges nothing, and maps all.
bool mapsAll(std::string_view map, unsigned long first, unsigned long count, std::string& mapped);

// Why limit, the descriptors this process may have, holds not the games
// the settings allow at once and the one a game's program waits on, or "".
std::string descriptorProblem(const Settings& settings, long limit);

// The line that tells the host how players reach the game.
std::string playersLine(const Settings& settings);

// What the server is at start, for the log, in order: how players reach it
// (where it really listens: served, as systemd may have handed over its own
// socket), then what the host set and what it should know of it. program is
// the game's path, jail the jail as described, gamesAs whom games run as,
// tls the pair in use, or nullptr, and shown the flag's part every player
// sees.
struct Serving {
    std::string program;
    std::string jail;
    std::string gamesAs;
    const TlsContexts* tls = nullptr;
    std::string shown;
};
std::vector<std::string> startLines(const Settings& settings, const Settings& served,
                                    const Serving& serving);

}  // namespace serve
