/*
 * Builds the texts a game session is compared with, and renders a recorded run in a form that
 * shows its pacing. The first group of functions returns fixed wording with the given values
 * filled in, down to each space and newline. timeline() merges an Outcome's output with its trace
 * into one string, and paced() writes an expected text in the same notation, so the two can be
 * compared directly.
 */
#include "Transcript.h"

namespace transcript {

std::string intro(const std::string& name, const std::string& shownFlag) {
    return "Welcome to Hexbrawl!\n"
           "You are a young mage named '" +
           name +
           "'\n"
           "Here's your flag: " +
           shownFlag +
           "\n"
           "Oh no!\n"
           "The Arch-Mage took your flag!\n"
           "He said you are not worthy of it,\n"
           "defeat him to get it back!\n";
}

std::string fullInfo(const Stats& s) {
    return "Name : " + s.name + "\n" + "Level: " + std::to_string(s.level) + "\n" +
           "Exp  : " + std::to_string(s.exp) + " | next: " + std::to_string(s.next) + "\n" +
           "HP   : " + std::to_string(s.hp) + "/" + std::to_string(s.maxHP) + "\n" +
           "MP   : " + std::to_string(s.mp) + "/" + std::to_string(s.maxMP) + "\n";
}

std::string shortInfo(const std::string& name, int hp, int maxHP, int mp, int maxMP) {
    return "Name : " + name + "\n" + "HP   : " + std::to_string(hp) + "/" + std::to_string(maxHP) +
           "\n" + "MP   : " + std::to_string(mp) + "/" + std::to_string(maxMP) + "\n";
}

std::string menu(const Stats& stats) {
    return separator + fullInfo(stats) + separator +
           "[1] Sleep\n"
           "[2] Meditate\n"
           "[3] Spar with other mages\n"
           "[4] Search info about Arch-Mage\n"
           "[5] Challenge the Arch-Mage\n"
           "[0] Give up on life\n"
           "Choose your action: ";
}

std::string afterChoice() { return separator; }

std::string rest() {
    return "You take a rest in your dormitory...\n"
           "You recovered to full HP and MP\n";
}

std::string meditation(int gain) {
    return "You meditate on your mana...\n"
           "And got " +
           std::to_string(gain) + " experience!\n";
}

std::string farewell() { return "Farewell young mage, see you in the afterlife...\n"; }

// Only the current HP and MP vary; the other figures are fixed.
std::string archMageInfo(int hp, int mp) {
    return "You are searching info about the Arch-Mage...\n"
           "Here's some info about the Arch-Mage:\n" +
           fullInfo({"Arch-Mage", 999, 999999, 999999, hp, 999999, mp, 999999});
}

std::string enemyList() {
    return "List of challenger:\n"
           "[0] Red Mage\n"
           "[1] Green Mage\n"
           "[2] Blue Mage\n"
           "[3] White Mage\n"
           "[4] Black Mage\n"
           "Choose your enemy: ";
}

}  // namespace transcript

namespace transcript {

// Output "Hello" with the trace lines "flush 5" and "sleep 20" gives "Hello|<20>". position counts
// the output bytes already shown.
std::string timeline(const testing_support::Outcome& outcome) {
    std::string shown;
    std::size_t position = 0;
    std::size_t start = 0;
    while (start < outcome.trace.size()) {
        std::size_t end = outcome.trace.find('\n', start);
        if (end == std::string::npos) {
            // A last line without a newline still counts; start then passes the end and the loop
            // stops.
            end = outcome.trace.size();
        }
        const std::string line = outcome.trace.substr(start, end - start);
        start = end + 1;
        // rfind from position 0 tests the prefix only. Lines of other kinds, such as "read", add
        // nothing.
        if (line.rfind("flush ", 0) == 0) {
            const std::size_t length = std::stoul(line.substr(6));
            // A flush of 0 bytes still adds a bare "|", so flushes with nothing to write stay
            // visible.
            shown += outcome.out.substr(position, length) + "|";
            position += length;
        } else if (line.rfind("sleep ", 0) == 0) {
            shown += "<" + line.substr(6) + ">";
        }
    }
    // Bytes beyond the last recorded flush are marked, so they can't pass for flushed text.
    if (position < outcome.out.size()) {
        shown += "[unflushed]" + outcome.out.substr(position);
    }
    return shown;
}

// One flush and one pause follow each char: "Hi" at 20 ms gives "H|<20>i|<20>".
std::string paced(const std::string& text, int pauseMs) {
    std::string shown;
    for (char c : text) {
        shown += std::string(1, c) + "|<" + std::to_string(pauseMs) + ">";
    }
    return shown;
}

}  // namespace transcript
