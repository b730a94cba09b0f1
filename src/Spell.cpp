/*
 * Builds the spell list on the heap when HEXBRAWL_LISTS is defined; without it, nothing here but
 * the include is compiled.
 */
#include "Spell.h"

#ifdef HEXBRAWL_LISTS
namespace {

std::vector<std::unique_ptr<const Spell>> makeSpellBook() {
    std::vector<std::unique_ptr<const Spell>> book;
    book.reserve(8);
    // Order matters: battles pick spells by index, list them from 1 and never draw entry 0 for the
    // enemy.
    book.push_back(std::make_unique<const Spell>("Spanish Inquisition", 1, 111111, 0));
    book.push_back(std::make_unique<const Spell>("Mana Bolt", 1, 5, 1));
    book.push_back(std::make_unique<const Spell>("Flame Bolt", 1, 8, 2));
    book.push_back(std::make_unique<const Spell>("Mana Flare", 1, 10, 3));
    book.push_back(std::make_unique<const Spell>("Ice Spear", 1, 13, 4));
    book.push_back(std::make_unique<const Spell>("Mana Misile", 1, 15, 5));
    book.push_back(std::make_unique<const Spell>("Thunder Strike", 1, 18, 6));
    book.push_back(std::make_unique<const Spell>("Mana Blast", 1, 20, 7));
    return book;
}

}  // namespace

// Other files' static initializers must not read this, since their order is unspecified.
const std::vector<std::unique_ptr<const Spell>> spellBook = makeSpellBook();
#endif
