#ifndef TRANSCRIPT_H
#define TRANSCRIPT_H

#include <string>

#include "Process.h"

// The game's screens as a player reads them, to build expected transcripts.
namespace transcript {

struct Stats {
    std::string name;
    int level = 1;
    int exp = 1;
    int next = 3;
    int hp = 100;
    int maxHP = 100;
    int mp = 50;
    int maxMP = 50;
};

inline const std::string separator = "========================================\n";

std::string intro(const std::string& name, const std::string& shownFlag);
std::string fullInfo(const Stats& stats);
std::string shortInfo(const std::string& name, int hp, int maxHP, int mp, int maxMP);
// The stat block, the menu and its prompt.
std::string menu(const Stats& stats);
// What follows an answer at the menu.
std::string afterChoice();
std::string rest();
std::string meditation(int gain);
std::string farewell();
std::string archMageInfo(int hp = 999999, int mp = 999999);
std::string enemyList();

// The output of a test-build run cut where it was flushed ("|") with its
// pauses in between ("<1000>"), so that a test sees what reached the player
// and when. Output never flushed ends in "[unflushed]...".
std::string timeline(const testing_support::Outcome& outcome);

// Text paced out a character at a time, each followed by its pause, as a
// timeline shows it.
std::string paced(const std::string& text, int pauseMs);

}  // namespace transcript

#endif  // TRANSCRIPT_H
