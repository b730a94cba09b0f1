/*
 * Keeps a fighter's numbers: level, total experience, and HP and MP that start full. Levels follow
 * from the experience total, while a spell takes MP from its caster and HP from its target.
 * Restoring stops at the maximum but reducing has no floor, so isAlive and canCastSpell are the
 * checks to make around a cast.
 */
#include "Character.h"

#include <cstdint>

namespace {

constexpr std::int32_t kLastLevellingLevel = 100;
constexpr std::int32_t kNoNextLevel = 999999;
constexpr std::int32_t kExperienceCap = 999999999;

}  // namespace

Character::Character(const char* name, std::int32_t level, std::int32_t experience,
                     std::int32_t maxHP, std::int32_t maxMP, std::int32_t atk, std::int32_t def)
    : name_(name),
      level_(level),
      experience_(experience),
      maxHP_(maxHP),
      curHP_(maxHP),
      maxMP_(maxMP),
      curMP_(maxMP),
      atk_(atk),
      def_(def) {}

std::int32_t Character::toNextLevel() const {
    if (level_ > kLastLevellingLevel) {
        return kNoNextLevel;
    }
    // The next level's square is the total it needs: at level 1 with 1 point, 4 - 1 = 3 are
    // missing.
    return (level_ + 1) * (level_ + 1) - experience_;
}

bool Character::readytoLevelUp() const { return toNextLevel() <= 0; }

void Character::levelUp() {
    // Experience is not spent, so one gain can be worth several calls: 9 points at level 1 reach
    // level 2, then 3, where 16 - 9 = 7 are missing.
    if (level_ <= kLastLevellingLevel && readytoLevelUp()) {
        level_ += 1;
        maxHP_ += 10;
        maxMP_ += 5;
    }
    curHP_ = maxHP_;
    curMP_ = maxMP_;
}

void Character::increaseExperience(std::int32_t amount) {
    experience_ += amount;
    if (experience_ > kExperienceCap) {
        experience_ = kExperienceCap;
    }
}

void Character::restoreHP(std::int32_t amount) {
    curHP_ += amount;
    if (curHP_ > maxHP_) {
        curHP_ = maxHP_;
    }
}

void Character::restoreMP(std::int32_t amount) {
    curMP_ += amount;
    if (curMP_ > maxMP_) {
        curMP_ = maxMP_;
    }
}

// A later restore starts from the negative value: 3 - 10 + 5 leaves -2, still not alive.
void Character::reduceHP(std::int32_t amount) { curHP_ -= amount; }

void Character::reduceMP(std::int32_t amount) { curMP_ -= amount; }

void Character::castSpell(const Spell& spell, Character& target) {
    reduceMP(spell.getCost());
    target.reduceHP(spell.getAmount());
}

#ifdef HEXBRAWL_LISTS
namespace {

std::vector<std::unique_ptr<const Character>> makeEnemyRoster() {
    // Pushed one by one because a braced list would copy its elements, which unique_ptr forbids.
    std::vector<std::unique_ptr<const Character>> roster;
    roster.reserve(5);
    roster.push_back(std::make_unique<const Character>("Red Mage", 1, 1, 10, 5, 1, 1));
    roster.push_back(std::make_unique<const Character>("Green Mage", 2, 3, 20, 10, 1, 1));
    roster.push_back(std::make_unique<const Character>("Blue Mage", 3, 7, 40, 25, 1, 1));
    roster.push_back(std::make_unique<const Character>("White Mage", 4, 11, 80, 40, 1, 1));
    roster.push_back(std::make_unique<const Character>("Black Mage", 5, 16, 160, 80, 1, 1));
    return roster;
}
}  // namespace

const std::vector<const char*> playerNames = {"Vessa", "Orvik",   "Tamsel",
                                              "Dravy", "Quennel", "Ebbo"};
const std::vector<std::unique_ptr<const Character>> enemyRoster = makeEnemyRoster();
#endif
