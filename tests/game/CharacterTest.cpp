/*
 * Checks the rules a Character keeps for its numbers: levelling, experience, damage, healing, mana
 * and copying. The numbers are gathered from the getters into one Numbers value and compared field
 * by field. The large table starts each row from a Character of its own, applies one change and
 * compares the result; the smaller tests after it cover the level threshold, one level per call,
 * spell costs and copies. The table's one spell is cast on a target that outlives the rows and is
 * checked after them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Character.h"
#include "Spell.h"

namespace {

// The rows fill this by position, so the field order is part of each expected value: {2, 4, 110,
// 110, 55, 55, 5} is level 2 with 4 experience, full HP and MP, and 5 to go.
struct Numbers {
    int level, experience, curHP, maxHP, curMP, maxMP, toNext;
};

Numbers numbersOf(const Character& c) {
    return {c.getLevel(), c.getExperience(), c.getCurHP(),   c.getMaxHP(),
            c.getCurMP(), c.getMaxMP(),      c.toNextLevel()};
}

void expectNumbers(const Character& c, const Numbers& want) {
    const Numbers got = numbersOf(c);
    // Separate checks rather than one comparison, so that a broken rule shows each number it
    // disturbed in the same run.
    EXPECT_EQ(got.level, want.level);
    EXPECT_EQ(got.experience, want.experience);
    EXPECT_EQ(got.curHP, want.curHP);
    EXPECT_EQ(got.maxHP, want.maxHP);
    EXPECT_EQ(got.curMP, want.curMP);
    EXPECT_EQ(got.maxMP, want.maxMP);
    EXPECT_EQ(got.toNext, want.toNext);
}

// HP and MP are given once and serve as both current and maximum. With 1 experience at level 1,
// the next level is 2 * 2 - 1 = 3 away.
Character player() { return Character("X", 1, 1, 100, 50, 1, 1); }

TEST(Character, StartsFullWithThreeToTheNextLevel) {
    expectNumbers(player(), {1, 1, 100, 100, 50, 50, 3});
}

// Each row starts from a fresh character, applies one change and reads the
// numbers back.
struct RuleCase {
    const char* why;
    Character start;
    std::function<void(Character&)> change;
    Numbers want;
    bool alive;
};

TEST(Character, Rules) {
    const Spell manaBolt("Mana Bolt", 1, 5, 1);
    // Declared outside the rows, so what a row does to it stays. Only the last row casts at it,
    // hence 10 - 5 = 5 HP after the loop.
    Character target("T", 1, 1, 10, 5, 1, 1);
    const RuleCase cases[] = {
        {"four experience at level 1 is enough for level 2",
         Character("X", 1, 4, 100, 50, 1, 1),
         [](Character& c) { c.levelUp(); },
         {2, 4, 110, 110, 55, 55, 5},
         true},
        {"a level-up that is not due still refills HP and MP",
         player(),
         [](Character& c) {
             // Lowered to 70 HP and 30 MP first, or the refill would not show. The 1 experience is
             // short of the 4 that level 2 asks for.
             c.reduceHP(30);
             c.reduceMP(20);
             c.levelUp();
         },
         {1, 1, 100, 100, 50, 50, 3},
         true},
        {"level 100 can still take level 101",
         Character("X", 100, 101 * 101, 1090, 545, 1, 1),
         [](Character& c) { c.levelUp(); },
         {101, 101 * 101, 1100, 1100, 550, 550, 999999},
         true},
        {"level 101 is the last: nothing but the refill",
         Character("X", 101, 999999999, 1100, 550, 1, 1),
         [](Character& c) {
             c.reduceHP(5);
             c.levelUp();
             c.levelUp();
         },
         {101, 999999999, 1100, 1100, 550, 550, 999999},
         true},
        {"the Arch-Mage never has a next level",
         Character("Arch-Mage", 999, 999999, 999999, 999999, 1, 1),
         [](Character&) {},
         {999, 999999, 999999, 999999, 999999, 999999, 999999},
         true},
        {"experience stops at the cap",
         Character("X", 101, 999999999 - 500, 100, 50, 1, 1),
         [](Character& c) { c.increaseExperience(999999); },
         {101, 999999999, 100, 100, 50, 50, 999999},
         true},
        {"experience just under the cap is kept",
         Character("X", 1, 1, 100, 50, 1, 1),
         [](Character& c) { c.increaseExperience(999999997); },
         {1, 999999998, 100, 100, 50, 50, 4 - 999999998},
         true},
        {"healing from below zero counts up from there",
         player(),
         [](Character& c) {
             // 100 - 105 + 1 = -4: the debt is kept, and healing that stays below 1 HP does not
             // bring the fighter back.
             c.reduceHP(105);
             c.restoreHP(1);
         },
         {1, 1, -4, 100, 50, 50, 3},
         false},
        {"healing stops at the maximum",
         player(),
         [](Character& c) {
             c.reduceHP(1);
             c.restoreHP(1);
             c.restoreHP(1);
         },
         {1, 1, 100, 100, 50, 50, 3},
         true},
        {"a big heal is capped",
         player(),
         [](Character& c) {
             c.reduceHP(90);
             c.restoreHP(1000);
         },
         {1, 1, 100, 100, 50, 50, 3},
         true},
        {"mana is capped the same way",
         player(),
         [](Character& c) {
             // 50 - 60 + 5 = -5, still below zero; the next 1000 then stop at the maximum of 50.
             c.reduceMP(60);
             c.restoreMP(5);
             c.restoreMP(1000);
         },
         {1, 1, 100, 100, 50, 50, 3},
         true},
        {"damage has no floor",
         player(),
         [](Character& c) { c.reduceHP(111111); },
         {1, 1, 100 - 111111, 100, 50, 50, 3},
         false},
        {"exactly zero HP is dead",
         player(),
         [](Character& c) { c.reduceHP(100); },
         {1, 1, 0, 100, 50, 50, 3},
         false},
        {"mana can be driven below zero",
         player(),
         [](Character& c) { c.reduceMP(53); },
         {1, 1, 100, 100, -3, 50, 3},
         true},
        {"casting pays the cost",
         player(),
         [&](Character& c) { c.castSpell(manaBolt, target); },
         {1, 1, 100, 100, 49, 50, 3},
         true},
    };
    for (const RuleCase& row : cases) {
        SCOPED_TRACE(row.why);
        // The rows are const, while the change needs a character it can alter.
        Character c = row.start;
        row.change(c);
        expectNumbers(c, row.want);
        EXPECT_EQ(c.isAlive(), row.alive);
    }
    EXPECT_EQ(target.getCurHP(), 5) << "the target takes the spell's amount";
    EXPECT_EQ(target.getCurMP(), 5) << "and pays nothing";
}

TEST(Character, ReadyToLevelUpAtTheSquareOfTheNextLevel) {
    const struct {
        int level, experience;
        bool ready;
    } cases[] = {
        {1, 3, false}, {1, 4, true},        {2, 8, false},      {2, 9, true},
        {3, 16, true}, {100, 10200, false}, {100, 10201, true}, {101, 999999999, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE("level " + std::to_string(row.level) + ", experience " +
                     std::to_string(row.experience));
        // The threshold is (level + 1) squared and equality is enough: 101 * 101 = 10201 at level
        // 100. Level 101 is refused whatever the experience.
        EXPECT_EQ(Character("X", row.level, row.experience, 100, 50, 1, 1).readytoLevelUp(),
                  row.ready);
    }
}

TEST(Character, OneLevelUpTakesOneLevelEvenWhenMoreArePaid) {
    Character c("X", 1, 11, 100, 50, 1, 1);  // enough for level 3
    // 11 covers both 4 and 9, yet one call stops at level 2. A caller that wants each level
    // already paid for must repeat while readytoLevelUp holds.
    c.levelUp();
    EXPECT_EQ(c.getLevel(), 2);
    EXPECT_TRUE(c.readytoLevelUp());
    c.levelUp();
    EXPECT_EQ(c.getLevel(), 3);
    EXPECT_FALSE(c.readytoLevelUp());
}

TEST(Character, AffordabilityIsMPAtLeastTheCost) {
    const struct {
        int mp, cost;
        bool can;
    } cases[] = {{3, 3, true}, {3, 4, false}, {0, 0, true}, {-1, 0, false}, {50, 1, true}};
    for (const auto& row : cases) {
        SCOPED_TRACE(std::to_string(row.mp) + " MP against a cost of " + std::to_string(row.cost));
        Character c("X", 1, 1, 100, 50, 1, 1);
        // From 50 this lands on the row's MP: taking 50 - (-1) = 51 leaves -1, where even a free
        // spell is out of reach.
        c.reduceMP(50 - row.mp);
        EXPECT_EQ(c.canCastSpell(Spell("S", 1, 1, row.cost)), row.can);
    }
}

TEST(Character, CopiesAreIndependentAndShareTheName) {
    const Character original("Red Mage", 1, 1, 10, 5, 1, 1);
    Character copy = original;
    copy.reduceHP(20);
    EXPECT_EQ(original.getCurHP(), 10);
    EXPECT_EQ(copy.getCurHP(), -10);
    EXPECT_EQ(copy.getName(), original.getName());
}

}  // namespace
