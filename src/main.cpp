// Hexbrawl: a young mage rests, meditates, spars with five practice mages and
// at last challenges the Arch-Mage, who took the flag read from flag.txt.
//
// The game reads whole numbers from standard input and writes everything to
// standard output. A line goes out with its line end, before the pause after
// it, and every prompt is flushed before we read, so the game plays the same
// through a pipe or a socket as at a terminal; text written without a line end
// waits for the next flush. An answer we cannot take ends the game at once
// with status 1, and so does an output nobody reads any more.
//
// It writes through stdio, not iostreams: linked statically, a hello that
// uses iostreams is about 2.2 MB and one that uses stdio 0.76 MB.

#include "main.h"

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>

#include "Character.h"
#include "Seam.h"
#include "Spell.h"

namespace game {

namespace {

constexpr const char* kSeparator = "========================================";
constexpr std::int32_t kTurnLimit = 1000;

#ifndef HEXBRAWL_LISTS
constexpr Spell spellBook[] = {
    Spell("Spanish Inquisition", 1, 111111, 0),
    Spell("Mana Bolt", 1, 5, 1),
    Spell("Flame Bolt", 1, 8, 2),
    Spell("Mana Flare", 1, 10, 3),
    Spell("Ice Spear", 1, 13, 4),
    Spell("Mana Misile", 1, 15, 5),
    Spell("Thunder Strike", 1, 18, 6),
    Spell("Mana Blast", 1, 20, 7),
};

const Spell& spellAt(std::int32_t index) { return spellBook[index]; }
constexpr std::int32_t spellCount() { return static_cast<std::int32_t>(std::size(spellBook)); }
#else
const Spell& spellAt(std::int32_t index) { return *spellBook[static_cast<std::size_t>(index)]; }
std::int32_t spellCount() { return static_cast<std::int32_t>(spellBook.size()); }
#endif

// The console: what the game writes and how, and the one prompt it reads.

// A write that fails shows at the next flush, which ends the game.
void put(const char* text, std::size_t length) {
    static_cast<void>(std::fwrite(text, 1, length, stdout));
    seam::wrote(length);
}

void put(const char* text) { put(text, static_cast<std::size_t>(game::strlen(text))); }

void put(std::int32_t number) {
    char digits[16];
    const std::to_chars_result end = std::to_chars(std::begin(digits), std::end(digits), number);
    put(digits, static_cast<std::size_t>(end.ptr - digits));
}

// A flush that fails means the player has gone; there is nobody left to play
// for, so the game ends instead of pausing on into the void.
void flush() {
    seam::flushed();
    if (std::fflush(stdout) != 0) {
        std::_Exit(1);
    }
}

void endLine() {
    put("\n", 1);
    flush();
}

void endLine(const char* text) {
    put(text);
    endLine();
}

bool isSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuseAnswer() { std::exit(1); }

void printListEntry(std::int32_t index, const char* name) {
    put("[");
    put(index);
    put("] ");
    endLine(name);
}

void printHPAndMP(const Character& character) {
    put("HP   : ");
    put(character.getCurHP());
    put("/");
    put(character.getMaxHP());
    endLine();
    put("MP   : ");
    put(character.getCurMP());
    put("/");
    put(character.getMaxMP());
    endLine();
}

void printName(const Character& character) {
    put("Name : ");
    endLine(character.getName());
}

}  // namespace

void sleep(std::int32_t ms) {
    if (ms <= 0 || seam::skipPause(ms)) {
        return;
    }
    // Waking early, for a signal or any other reason, only shortens the next
    // wait: the pause ends at its deadline, never before.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        std::this_thread::sleep_for(deadline - now);
    }
}

std::int32_t getLowest(std::int32_t a, std::int32_t b) { return a < b ? a : b; }

std::int32_t strlen(const char* text) {
    std::int32_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

void intervalPrint(const char* text, std::int32_t delayMs, std::int32_t count) {
    if (count <= 0) {
        count = game::strlen(text);
    }
    for (std::int32_t i = 0; i < count; ++i) {
        put(text + i, 1);
        flush();
        sleep(delayMs);
    }
    endLine();
}

void intervalPrint(const std::string& text, std::int32_t delayMs, std::int32_t count) {
    std::size_t shown = text.size();
    if (count > 0 && static_cast<std::size_t>(count) < shown) {
        shown = static_cast<std::size_t>(count);
    }
    for (std::size_t i = 0; i < shown; ++i) {
        put(&text[i], 1);
        flush();
        sleep(delayMs);
    }
    endLine();
}

std::int32_t getNumber(const char* prompt, std::int32_t lo, std::int32_t hi) {
    put(prompt);
    flush();
    seam::aboutToRead();

    int c = std::getchar();
    while (isSpace(c)) {
        c = std::getchar();
    }
    const bool negative = c == '-';
    if (c == '-' || c == '+') {
        c = std::getchar();
    }
    if (!isDigit(c)) {
        refuseAnswer();
    }
    // Every answer we take is small, so once the digits pass the bound there
    // is no need to read the rest of them.
    std::int64_t magnitude = 0;
    while (isDigit(c)) {
        magnitude = magnitude * 10 + (c - '0');
        const std::int64_t value = negative ? -magnitude : magnitude;
        if (value > hi || (negative && value < lo)) {
            refuseAnswer();
        }
        c = std::getchar();
    }
    if (c != EOF) {
        // One byte just read always goes back: the next prompt reads it first.
        static_cast<void>(std::ungetc(c, stdin));
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < lo) {
        refuseAnswer();
    }
    return static_cast<std::int32_t>(value);
}

void printCharacterInfo(const Character& character) {
    printName(character);
    printHPAndMP(character);
}

void printCharacterFullInfo(const Character& character) {
    printName(character);
    put("Level: ");
    put(character.getLevel());
    endLine();
    put("Exp  : ");
    put(character.getExperience());
    put(" | next: ");
    put(character.toNextLevel());
    endLine();
    printHPAndMP(character);
}

// The game flow: start-up, the introduction, the menu and its quiet actions.

std::string loadFlag() {
    std::string flag;
    std::FILE* file = std::fopen("flag.txt", "r");
    if (file == nullptr) {
        return flag;
    }
    int c = std::getc(file);
    while (isSpace(c)) {
        c = std::getc(file);
    }
    while (c != EOF && !isSpace(c)) {
        flag.push_back(static_cast<char>(c));
        c = std::getc(file);
    }
    // Closing a file we only read loses nothing, whatever it says.
    static_cast<void>(std::fclose(file));
    return flag;
}

Character generatePlayer() {
#ifdef HEXBRAWL_LISTS
    const std::size_t pick = static_cast<std::size_t>(std::rand()) % playerNames.size();
#else
    static constexpr const char* playerNames[] = {"Vessa", "Orvik",   "Tamsel",
                                                  "Dravy", "Quennel", "Ebbo"};
    const std::size_t pick = static_cast<std::size_t>(std::rand()) % std::size(playerNames);
#endif
    return {playerNames[pick], 1, 1, 100, 50, 1, 1};
}

namespace {

unsigned int startingSeed() { return seam::seed(static_cast<unsigned int>(std::time(nullptr))); }

// The shared level-up step of meditation and of both kinds of win: one
// message, however many levels the experience pays for.
void levelUpStep(Character& player) {
    if (!player.readytoLevelUp()) {
        return;
    }
    endLine("Congratulations, you leveled up!");
    while (player.readytoLevelUp()) {
        player.levelUp();
    }
    sleep(200);
}

void rest(Character& player) {
    endLine("You take a rest in your dormitory...");
    sleep(1000);
    endLine("You recovered to full HP and MP");
    sleep(1000);
    player.restoreHP(player.getMaxHP());
    player.restoreMP(player.getMaxMP());
}

void meditate(Character& player) {
    const std::int32_t gain = std::rand() % 10 + 1;
    endLine("You meditate on your mana...");
    sleep(1000);
    put("And got ");
    put(gain);
    endLine(" experience!");
    sleep(1000);
    player.increaseExperience(gain);
    levelUpStep(player);
}

void searchArchMage(const Character& archMage) {
    endLine("You are searching info about the Arch-Mage...");
    sleep(1000);
    endLine("Here's some info about the Arch-Mage:");
    printCharacterFullInfo(archMage);
}

void introduce(const Character& player, const std::string& flag) {
    endLine("Welcome to Hexbrawl!");
    sleep(1000);
    put("You are a young mage named '");
    put(player.getName());
    endLine("'");
    sleep(1000);
    put("Here's your flag: ");
    intervalPrint(flag, 250, 10);
    endLine("Oh no!");
    sleep(1000);
    endLine("The Arch-Mage took your flag!");
    sleep(1000);
    endLine("He said you are not worthy of it,");
    sleep(1000);
    endLine("defeat him to get it back!");
    sleep(1000);
}

void showMenu(const Character& player) {
    endLine(kSeparator);
    printCharacterFullInfo(player);
    endLine(kSeparator);
    endLine("[1] Sleep");
    endLine("[2] Meditate");
    endLine("[3] Spar with other mages");
    endLine("[4] Search info about Arch-Mage");
    endLine("[5] Challenge the Arch-Mage");
    endLine("[0] Give up on life");
}

// The two actions that lead into a battle, further down.
void spar(Character& player);
void challengeArchMage(Character& player, Character& archMage, const std::string& flag);

}  // namespace

}  // namespace game

int main() {
    using namespace game;

    std::srand(startingSeed());
    const std::string flag = loadFlag();
    Character player = generatePlayer();
    Character archMage("Arch-Mage", 999, 999999, 999999, 999999, 1, 1);

    introduce(player, flag);
    while (player.isAlive()) {
        showMenu(player);
        const std::int32_t choice = getNumber("Choose your action: ", 0, 5);
        endLine(kSeparator);
        switch (choice) {
            case 0:
                endLine("Farewell young mage, see you in the afterlife...");
                player.reduceHP(player.getMaxHP());
                break;
            case 1:
                rest(player);
                break;
            case 2:
                meditate(player);
                break;
            case 3:
                spar(player);
                break;
            case 4:
                searchArchMage(archMage);
                break;
            default:
                challengeArchMage(player, archMage, flag);
                break;
        }
    }
    return 0;
}

namespace game {

// The battle: turn after turn until one side falls or time runs out.

namespace {

void castOrFail(Character& caster, const Spell& spell, Character& target) {
    if (caster.canCastSpell(spell)) {
        caster.castSpell(spell, target);
        put(caster.getName());
        put(" cast ");
        endLine(spell.getName());
        sleep(1000);
        put(target.getName());
        put(" took ");
        put(spell.getAmount());
        endLine(" damage");
        sleep(1000);
    } else {
        put(caster.getName());
        put(" failed to cast ");
        endLine(spell.getName());
        sleep(1000);
        put(caster.getName());
        endLine(" does not have enough MP to cast it!");
        sleep(1000);
    }
}

}  // namespace

Character* startBattle(Character* player, Character* enemy) {
    endLine("===== BATTLE START ======");
    const std::int32_t lastSpell = spellCount() - 1;
    std::int32_t turn = 0;
    while (player->isAlive() && enemy->isAlive() && ++turn <= kTurnLimit) {
        put("== Turn ");
        put(turn);
        endLine(" ==");
        endLine("Player =====");
        printCharacterInfo(*player);
        endLine("Enemy ======");
        printCharacterInfo(*enemy);
        endLine("===== Spell Books =====");
        for (std::int32_t i = 1; i <= player->getLevel() && i <= lastSpell; ++i) {
            printListEntry(i, spellAt(i).getName());
        }
        const std::int32_t choice =
            getNumber("Choose your spell: ", 0, getLowest(player->getLevel(), lastSpell));
        const std::int32_t enemyChoice = std::rand() % getLowest(enemy->getLevel(), lastSpell) + 1;
        castOrFail(*player, spellAt(choice), *enemy);
        castOrFail(*enemy, spellAt(enemyChoice), *player);
    }
    if (turn >= kTurnLimit) {
        endLine("The battle took too long, a winner has to be decided.");
        return player->getCurHP() > enemy->getCurHP() ? player : enemy;
    }
    return player->isAlive() ? player : enemy;
}

// The spars and the challenge of the Arch-Mage.

Character chooseEnemy() {
    endLine("List of challenger:");
#ifdef HEXBRAWL_LISTS
    const auto size = static_cast<std::int32_t>(enemyRoster.size());
    for (std::int32_t i = 0; i < size; ++i) {
        printListEntry(i, enemyRoster[static_cast<std::size_t>(i)]->getName());
    }
    // One past the last mage is accepted and asked again; the list stays put.
    std::int32_t choice = getNumber("Choose your enemy: ", 0, size);
    while (choice >= size) {
        choice = getNumber("Choose your enemy: ", 0, size);
    }
    return *enemyRoster[static_cast<std::size_t>(choice)];
#else
    const Character roster[] = {
        Character("Red Mage", 1, 1, 10, 5, 1, 1),      Character("Green Mage", 2, 3, 20, 10, 1, 1),
        Character("Blue Mage", 3, 7, 40, 25, 1, 1),    Character("White Mage", 4, 11, 80, 40, 1, 1),
        Character("Black Mage", 5, 16, 160, 80, 1, 1),
    };
    const auto size = static_cast<std::int32_t>(std::size(roster));
    for (std::int32_t i = 0; i < size; ++i) {
        printListEntry(i, roster[i].getName());
    }
    return roster[getNumber("Choose your enemy: ", 0, size - 1)];
#endif
}

namespace {

void spar(Character& player) {
    Character opponent = chooseEnemy();
    if (startBattle(&player, &opponent) == &player) {
        put("You win! You got ");
        put(opponent.getExperience());
        endLine("exp");
        sleep(1000);
        player.increaseExperience(opponent.getExperience());
        levelUpStep(player);
    } else {
        // A spar is never fatal: the player gets back up with one HP.
        if (!player.isAlive()) {
            player.restoreHP(1 - player.getCurHP());
        }
        endLine("You lose the fight, it was a fair fight.");
        sleep(1000);
    }
}

void challengeArchMage(Character& player, Character& archMage, const std::string& flag) {
    if (!archMage.isAlive()) {
        endLine("You are the Arch-Mage now.");
        sleep(1000);
        put("Here's your flag:");
        sleep(1000);
        intervalPrint(flag, 250, 0);
        return;
    }
    endLine("You are challenging the Arch-Mage");
    sleep(1000);
    put("Arch-Mage: ");
    sleep(1000);
    intervalPrint("so you have come to challenge me. Prepare to die!", 200, 0);
    if (startBattle(&player, &archMage) == &player) {
        put("You win! You got ");
        put(archMage.getExperience());
        endLine("exp");
        player.increaseExperience(archMage.getExperience());
        sleep(1000);
        levelUpStep(player);
        endLine("You did a good job! Now you are the Arch-Mage!");
        sleep(1000);
        endLine("Here's the flag the previous Arch-Mage took from you: ");
        sleep(1000);
        intervalPrint(flag, 250, 0);
    } else {
        endLine("You lose the fight...");
        sleep(1000);
        endLine("Unfortunately, the Arch-Mage was serious about this fight...");
        sleep(1000);
        endLine("You were killed in battle...");
        intervalPrint("GAME OVER", 250, 0);
    }
}

}  // namespace

}  // namespace game
