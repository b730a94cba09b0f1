// How a session ended, or why a player was turned away before one began:
// each is one row of a table that gives the log's words, the label the
// metrics count it under and the line the player is told.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace serve {

struct Settings;

enum class Ending {
    over,         // the game ended by itself: given up, died or won
    badAnswer,    // the game ended on an answer it cannot take
    inputClosed,  // the player closed their side, and the game ended on it
    idle,
    wall,
    cpu,
    left,      // the player went away
    stalled,   // the player stopped reading
    stopping,  // the server is stopping
    jailFailed,
    failed,  // the game crashed or exited oddly
};

enum class Refusal {
    full,
    addressCap,
    busy,      // the address has all its connections at the door
    doorFull,  // the door has no room, whoever asks
    stopping,
    draining,  // the server lets its games end and takes no new ones
    origin,
    proofOfWork,  // a stamp that does not hold, or none in time
    left,         // gone at the door before a game
    badRequest,   // HTTP that cannot be served, or too slow to come
    proxy,        // a PROXY header missing, bad, slow, or from a sender not trusted
    tls,          // a TLS handshake that failed, was slow or cut short, or plain text instead
    rate,         // the address comes more often than its rate: connections, handshakes or games
};

inline constexpr std::array kEndings = {Ending::over,       Ending::badAnswer, Ending::inputClosed,
                                        Ending::idle,       Ending::wall,      Ending::cpu,
                                        Ending::left,       Ending::stalled,   Ending::stopping,
                                        Ending::jailFailed, Ending::failed};
inline constexpr std::array kRefusals = {
    Refusal::full,     Refusal::addressCap, Refusal::busy,   Refusal::doorFull,
    Refusal::stopping, Refusal::draining,   Refusal::origin, Refusal::proofOfWork,
    Refusal::left,     Refusal::badRequest, Refusal::proxy,  Refusal::tls,
    Refusal::rate};

// The metrics' label: over, bad_answer, idle, ...
std::string_view labelOf(Ending ending);
std::string_view labelOf(Refusal refusal);

// The log's words for an ending (the settings give its numbers).
std::string logWords(Ending ending, const Settings& settings);
// What the player is told, without its line end; empty where they are gone.
std::string playerLine(Ending ending, const Settings& settings);

std::string logWords(Refusal refusal, const Settings& settings);
// The end line's words for a session that ended so, given words (the
// ending's own, or a failure's), after a win or not: a game over after its
// win was won, and any other ending is told with ", after a win".
std::string endWords(Ending ending, const std::string& words, bool won);
std::string playerLine(Refusal refusal, const Settings& settings);

// How a game ended, from what the session decided (none: the game ended by
// itself) and the game's wait status.
struct GameExit {
    int status = 0;            // the wait status
    bool spoke = false;        // the game wrote something
    bool inputClosed = false;  // the player had closed their side
    bool cpuByStatus = false;  // a jail that reports SIGXCPU as 128 + SIGXCPU
};
Ending endingOf(bool decided, Ending decision, const GameExit& exit);
// The exit status as a shell tells it: the code, or 128 + the signal.
int shellStatus(int waitStatus);
// "killed by SIGSEGV" or "exited with 3", for an ending that is failed.
// signalsByStatus: the jail reports its game's signal as 128 + the number,
// as bubblewrap does.
std::string failureWords(int waitStatus, bool signalsByStatus = false);

}  // namespace serve
