#ifndef CHARACTER_H
#define CHARACTER_H

#include <cstdint>

#include "Spell.h"

#ifdef HEXBRAWL_LISTS
#include <memory>
#include <vector>
#endif

// Every combatant of the game: the player, the practice mages and the
// Arch-Mage. Copies share the name, which is always a literal.
class Character {
public:
    Character(const char* name, std::int32_t level, std::int32_t experience, std::int32_t maxHP,
              std::int32_t maxMP, std::int32_t atk, std::int32_t def);

    const char* getName() const { return name_; }
    std::int32_t getLevel() const { return level_; }
    std::int32_t getExperience() const { return experience_; }
    std::int32_t getMaxHP() const { return maxHP_; }
    std::int32_t getCurHP() const { return curHP_; }
    std::int32_t getMaxMP() const { return maxMP_; }
    std::int32_t getCurMP() const { return curMP_; }
    std::int32_t getAtk() const { return atk_; }
    std::int32_t getDef() const { return def_; }

    // Experience still missing for the next level; 0 or less means it can be
    // taken. Past level 100 there is no next level and this is always 999999.
    std::int32_t toNextLevel() const;
    bool readytoLevelUp() const;
    // Takes at most one level, and refills HP and MP whether or not it did.
    void levelUp();

    void increaseExperience(std::int32_t amount);
    void restoreHP(std::int32_t amount);
    void restoreMP(std::int32_t amount);
    void reduceHP(std::int32_t amount);
    void reduceMP(std::int32_t amount);

    bool isAlive() const { return curHP_ > 0; }
    bool canCastSpell(const Spell& spell) const { return curMP_ >= spell.getCost(); }
    // Pays and hits without asking whether the caster can afford it.
    void castSpell(const Spell& spell, Character& target);

private:
    const char* name_;
    std::int32_t level_;
    std::int32_t experience_;
    std::int32_t maxHP_;
    std::int32_t curHP_;
    std::int32_t maxMP_;
    std::int32_t curMP_;
    std::int32_t atk_;
    std::int32_t def_;
};

#ifdef HEXBRAWL_LISTS
// The pool of player names and the five practice mages, filled before main
// runs. The roster owns its mages; a spar always fights a copy of one.
extern const std::vector<const char*> playerNames;
extern const std::vector<std::unique_ptr<const Character>> enemyRoster;
#endif

#endif  // CHARACTER_H
