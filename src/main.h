#ifndef MAIN_H
#define MAIN_H

#include <cstdint>
#include <string>

#include "Character.h"
#include "Spell.h"

// The console side of the game: pauses, the paced printer, the number prompt,
// the stat blocks and the screens built from them.
namespace game {

// Blocks for ms milliseconds, all of them even when a signal interrupts the
// wait; zero or less returns at once.
void sleep(std::int32_t ms);
std::int32_t getLowest(std::int32_t a, std::int32_t b);
std::int32_t strlen(const char* text);

// Writes count characters of text (all of it when count is 0 or less), each
// flushed and followed by a pause of delayMs, then ends the line. The string
// form never writes past the end of the string, whatever count asks for.
void intervalPrint(const char* text, std::int32_t delayMs, std::int32_t count);
void intervalPrint(const std::string& text, std::int32_t delayMs, std::int32_t count);

// Shows prompt and reads one whole number. Anything but a number from lo to hi
// ends the game at once with status 1.
std::int32_t getNumber(const char* prompt, std::int32_t lo, std::int32_t hi);

void printCharacterInfo(const Character& character);
void printCharacterFullInfo(const Character& character);

// The first word of flag.txt in the working directory, or nothing.
std::string loadFlag();
Character generatePlayer();
// Shows the practice mages and returns a fresh copy of the one chosen.
Character chooseEnemy();
// Fights until one side falls or the turn limit is reached; returns the
// winner, which is one of the two arguments.
Character* startBattle(Character* player, Character* enemy);

}  // namespace game

#endif  // MAIN_H
