#ifndef SPELL_H
#define SPELL_H

#include <cstdint>

#ifdef HEXBRAWL_LISTS
#include <memory>
#include <vector>
#endif

// One entry of the spell book: what it is called, how much HP it takes from
// its target and how much MP its caster pays.
class Spell {
public:
    constexpr Spell(const char* name, std::int32_t type, std::int32_t amount, std::int32_t cost)
        : name_(name), type_(type), amount_(amount), cost_(cost) {}

    constexpr const char* getName() const { return name_; }
    constexpr std::int32_t getType() const { return type_; }
    constexpr std::int32_t getAmount() const { return amount_; }
    constexpr std::int32_t getCost() const { return cost_; }

private:
    const char* name_;  // a literal, borrowed for the whole run
    std::int32_t type_;
    std::int32_t amount_;
    std::int32_t cost_;
};

#ifdef HEXBRAWL_LISTS
// The eight spells, entry 0 first, filled before main runs. The list owns its
// spells, so they are released with it when the process ends.
extern const std::vector<std::unique_ptr<const Spell>> spellBook;
#endif

#endif  // SPELL_H
