// Battles fought in-process between fighters made for the case, with the
// answers read from a file and the output caught in another.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "Character.h"
#include "Draws.h"
#include "Process.h"
#include "Text.h"
#include "main.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// g++ pairs the malloc below with the operator new it replaces, not with
// the matching operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation the process makes, so that a battle can show it
// makes none per turn.
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using testing_support::count;
using testing_support::repeat;

struct Fought {
    std::string out;
    bool playerWon = false;
    Character player;
    Character enemy;
    long allocations = 0;
};

// Runs the game's code with answers on standard input and returns what it
// wrote to standard output. Both live in memory files: a case that ends the
// process (the death tests) leaves nothing behind.
template <typename Code>
std::string shown(const std::string& answers, Code code) {
    const int in = memfd_create("answers", 0);
    if (in < 0 ||
        write(in, answers.data(), answers.size()) != static_cast<ssize_t>(answers.size()) ||
        std::freopen(("/proc/self/fd/" + std::to_string(in)).c_str(), "r", stdin) == nullptr) {
        ADD_FAILURE() << "cannot give the answers";
    }
    close(in);
    std::fflush(stdout);
    const int saved = dup(1);
    const int capture = memfd_create("out", 0);
    dup2(capture, 1);
    code();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buffer[4096];
    ssize_t got = 0;
    lseek(capture, 0, SEEK_SET);
    while ((got = read(capture, buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(capture);
    return out;
}

// Fights one battle with the generator seeded as given and returns what the
// player saw and how both fighters came out of it.
Fought fight(Character player, Character enemy, const std::string& answers, unsigned seed = 1) {
    const Character* winner = nullptr;
    long during = 0;
    std::string out = shown(answers, [&] {
        std::srand(seed);
        const long before = allocations.load();
        winner = game::startBattle(&player, &enemy);
        during = allocations.load() - before;
    });
    return {out, winner == &player, player, enemy, during};
}

Character mage(int level, int hp, int mp) { return Character("Mage", level, 1, hp, mp, 1, 1); }
Character dummy(int hp = 1, int mp = 0) { return Character("Dummy", 1, 1, hp, mp, 1, 1); }

const char* const kSpellNames[] = {"Spanish Inquisition", "Mana Bolt", "Flame Bolt",
                                   "Mana Flare",          "Ice Spear", "Mana Misile",
                                   "Thunder Strike",      "Mana Blast"};
const int kSpellDamage[] = {111111, 5, 8, 10, 13, 15, 18, 20};

TEST(Battle, OneTurnInFull) {
    const Fought f = fight(mage(1, 100, 50), dummy(5, 0), "1\n");
    EXPECT_EQ(f.out,
              "===== BATTLE START ======\n"
              "== Turn 1 ==\n"
              "Player =====\nName : Mage\nHP   : 100/100\nMP   : 50/50\n"
              "Enemy ======\nName : Dummy\nHP   : 5/5\nMP   : 0/0\n"
              "===== Spell Books =====\n"
              "[1] Mana Bolt\n"
              "Choose your spell: "
              "Mage cast Mana Bolt\nDummy took 5 damage\n"
              "Dummy failed to cast Mana Bolt\nDummy does not have enough MP to cast it!\n");
    EXPECT_TRUE(f.playerWon);
    EXPECT_EQ(f.player.getCurMP(), 49);
    EXPECT_EQ(f.player.getCurHP(), 100) << "a caster without MP loses nothing by failing";
    EXPECT_EQ(f.enemy.getCurHP(), 0);
}

// The list shows the spells up to the player's level, never entry 0 and
// never past the last one; the prompt takes 0 up to the last one shown.
TEST(Battle, SpellListAndPromptFollowTheLevel) {
    for (int level : {1, 2, 6, 7, 8, 101}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const int last = level < 7 ? level : 7;
        std::string list = "===== Spell Books =====\n";
        for (int i = 1; i <= last; ++i) {
            list += "[" + std::to_string(i) + "] " + kSpellNames[i] + "\n";
        }
        const Fought f = fight(mage(level, 100, 50), dummy(), std::to_string(last) + "\n");
        EXPECT_NE(f.out.find(list + "Choose your spell: Mage cast " + kSpellNames[last] + "\n"),
                  std::string::npos);
        EXPECT_TRUE(f.playerWon);
        EXPECT_EQ(f.player.getCurMP(), 50 - last) << "each listed spell costs its number";
        EXPECT_EXIT(fight(mage(level, 100, 50), dummy(), std::to_string(last + 1) + "\n"),
                    ::testing::ExitedWithCode(1), "");
    }
}

TEST(Battle, EntryZeroIsHiddenFreeAndDeadly) {
    const Fought f =
        fight(mage(1, 100000, 0), Character("Arch-Mage", 999, 999999, 999999, 999999, 1, 1),
              repeat("0\n", 9), 3);
    EXPECT_EQ(f.out.find("[0]"), std::string::npos);
    EXPECT_EQ(count(f.out, "Mage cast Spanish Inquisition\nArch-Mage took 111111 damage\n"), 9u);
    EXPECT_EQ(f.player.getCurMP(), 0) << "it costs nothing";
    EXPECT_EQ(f.enemy.getCurHP(), 0) << "nine casts take 999999 HP to exactly 0";
    EXPECT_EQ(count(f.out, "== Turn "), 9u);
    EXPECT_NE(f.out.find("== Turn 9 ==\nPlayer =====\nName : Mage\nHP   : "), std::string::npos);
    EXPECT_NE(f.out.find("Enemy ======\nName : Arch-Mage\nHP   : 111111/999999\n"),
              std::string::npos)
        << "eight casts leave him standing";
}

TEST(Battle, ALevelOneMageCastsManaBoltUntilItsMPIsGone) {
    const Fought f =
        fight(mage(1, 1000, 0), Character("Red Mage", 1, 1, 10, 5, 1, 1), repeat("1\n", 7) + "0\n");
    EXPECT_EQ(count(f.out, "Red Mage cast Mana Bolt\nMage took 5 damage\n"), 5u);
    EXPECT_EQ(count(f.out,
                    "Red Mage failed to cast Mana Bolt\n"
                    "Red Mage does not have enough MP to cast it!\n"),
              3u);
    EXPECT_EQ(count(f.out,
                    "Mage failed to cast Mana Bolt\nMage does not have enough MP to cast it!\n"
                    "Red Mage"),
              7u)
        << "the opponent acts after every failed cast";
    EXPECT_EQ(f.player.getCurHP(), 1000 - 25);
    EXPECT_EQ(f.enemy.getCurMP(), 0);
}

// The opponent's spell is (draw mod the smaller of its level and 7) + 1,
// one draw per turn, so a known seed predicts every reply.
TEST(Battle, OpponentRepliesAreDrawnOncePerTurn) {
    for (int level : {2, 5, 7, 999}) {
        SCOPED_TRACE("opponent level " + std::to_string(level));
        const unsigned seed = 42;
        const int turns = 30;
        const Fought f = fight(mage(1, 100000, 0), Character("Foe", level, 1, 100000, 100000, 1, 1),
                               repeat("1\n", turns) + "0\n", seed);
        const std::vector<int> draws = testing_support::draws(seed, turns + 1);
        std::string expected;
        for (int draw : draws) {
            const int spell = draw % (level < 7 ? level : 7) + 1;
            expected += "Foe cast " + std::string(kSpellNames[spell]) + "\nMage took " +
                        std::to_string(kSpellDamage[spell]) + " damage\n";
        }
        std::string replies;
        for (std::size_t at = f.out.find("Foe cast "); at != std::string::npos;
             at = f.out.find("Foe cast ", at + 1)) {
            replies += f.out.substr(at, f.out.find(" damage\n", at) + 8 - at);
        }
        EXPECT_EQ(replies, expected);
    }
}

TEST(Battle, BothDownInOneTurnIsTheEnemysWin) {
    const Fought f = fight(mage(1, 5, 0), Character("Red Mage", 1, 1, 10, 5, 1, 1), "0\n");
    EXPECT_NE(
        f.out.find("Red Mage took 111111 damage\nRed Mage cast Mana Bolt\nMage took 5 damage\n"),
        std::string::npos)
        << "a fallen opponent still replies";
    EXPECT_FALSE(f.playerWon);
    EXPECT_EQ(f.player.getCurHP(), 0);
    EXPECT_EQ(f.out.find("too long"), std::string::npos);
}

// Neither side can hurt the other but by the hidden spell; the answers
// decide when, if ever, it is cast.
TEST(Battle, TheTurnLimitDecidesByHP) {
    const struct {
        const char* why;
        int playerHP, enemyHP;
        std::string answers;
        bool playerWon;
        int turns;
    } cases[] = {
        {"both alive after 1000 turns, the player ahead", 101, 100, repeat("1\n", 1000), true,
         1000},
        {"both alive after 1000 turns, level on HP", 100, 100, repeat("1\n", 1000), false, 1000},
        {"both alive after 1000 turns, the enemy ahead", 99, 100, repeat("1\n", 1000), false, 1000},
        {"the enemy falls during turn 1000", 50, 100, repeat("1\n", 999) + "0\n", true, 1000},
        {"the enemy falls during turn 999", 50, 100, repeat("1\n", 998) + "0\n", true, 999},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const Fought f = fight(mage(1, row.playerHP, 0), dummy(row.enemyHP, 0), row.answers);
        EXPECT_EQ(f.playerWon, row.playerWon);
        EXPECT_EQ(count(f.out, "== Turn "), static_cast<std::size_t>(row.turns));
        const std::string verdict = "The battle took too long, a winner has to be decided.\n";
        const bool timedOut = f.out.size() >= verdict.size() &&
                              f.out.substr(f.out.size() - verdict.size()) == verdict;
        EXPECT_EQ(timedOut, row.turns == 1000) << "the verdict is the last line of the battle";
        EXPECT_EQ(f.allocations, 0) << "a battle allocates nothing, per turn or otherwise";
    }
}

TEST(Battle, NothingIsRestoredWhenItEnds) {
    const Fought f = fight(mage(3, 100, 50), Character("Red Mage", 1, 1, 10, 5, 1, 1), "3\n");
    EXPECT_EQ(f.player.getCurHP(), 95);
    EXPECT_EQ(f.player.getCurMP(), 47);
    EXPECT_EQ(f.enemy.getCurHP(), 0);
    EXPECT_EQ(f.enemy.getCurMP(), 4);
}

// The stat blocks show the numbers as they are: a fighter felled past zero
// shows how far.
TEST(StatBlocks, ShowNegativeHPAsItIs) {
    const struct {
        const char* why;
        int damage;
        std::string hp;
    } cases[] = {
        {"untouched", 0, "HP   : 10/10\n"},
        {"exactly felled", 10, "HP   : 0/10\n"},
        {"felled past zero", 25, "HP   : -15/10\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        Character fighter = mage(1, 10, 5);
        fighter.reduceHP(row.damage);
        EXPECT_EQ(shown("", [&] { game::printCharacterInfo(fighter); }),
                  "Name : Mage\n" + row.hp + "MP   : 5/5\n");
        EXPECT_NE(shown("", [&] { game::printCharacterFullInfo(fighter); }).find(row.hp),
                  std::string::npos);
    }
}

}  // namespace
