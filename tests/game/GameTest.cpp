// Whole games played through standard input and output, by both programs in
// their test build: same sources, pauses skipped and recorded, seed fixed.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "Draws.h"
#include "Process.h"
#include "Programs.h"
#include "Text.h"
#include "Transcript.h"

namespace {

using testing_support::FlagFile;
using testing_support::Outcome;
using transcript::Stats;

// In the order the game picks from: the first draw of a run, modulo 6, is the index, so reordering
// these breaks each expected transcript.
const char* const kNames[] = {"Vessa", "Orvik", "Tamsel", "Dravy", "Quennel", "Ebbo"};
// One word without white space, because the introduction reads only the first word. It is longer
// than ten characters, so the cut to "FLAG{test-" can be told from the whole flag.
const std::string kFlag = "FLAG{test-the-arch-mage}";

using testing_support::count;
using testing_support::Program;
using testing_support::repeat;

const Program& kStatic = testing_support::kInstantStatic;
const Program& kLists = testing_support::kInstantLists;

// Replays the generator for the same seed, so a test knows the name before the game has printed
// it.
std::string nameFor(unsigned seed) { return kNames[testing_support::draws(seed, 1)[0] % 6]; }

// The first seed from 1 whose first meditation gains exactly `gain`.
unsigned seedForFirstGain(int gain) {
    // Draw 0 goes to the name and draw 1 to the first meditation, whose gain is draw % 10 + 1. The
    // search has no upper end, so the gain asked for must lie in 1 to 10, or it would never
    // return.
    for (unsigned seed = 1;; ++seed) {
        if (testing_support::draws(seed, 2)[1] % 10 + 1 == gain) {
            return seed;
        }
    }
}

// The fixture for tests that must hold for both programs. The parameter chooses the program, so
// each TEST_P below runs once for either of them.
class Game : public ::testing::TestWithParam<Program> {
protected:
    // Runs one whole game and makes the checks that hold for any input: it ends in time, no signal
    // kills it and standard error stays empty. The exit status is left to the caller, since bad
    // answers end with 1. The default flag file is made anew for each call.
    Outcome play(const std::string& input, unsigned seed = 1,
                 FlagFile flag = FlagFile::holding(kFlag + "\n")) const {
        testing_support::Request request;
        request.program = GetParam().path;
        request.input = input;
        request.seed = seed;
        request.flag = std::move(flag);
        Outcome outcome = testing_support::run(request);
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.signal, 0);
        EXPECT_EQ(outcome.err, "") << "nothing ever goes to standard error";
        return outcome;
    }
};

// The generator names each instance after its program, so a failing test tells which of the two
// builds went wrong.
INSTANTIATE_TEST_SUITE_P(BothPrograms, Game, ::testing::Values(kStatic, kLists),
                         [](const auto& instance) {
                             return testing_support::programName(instance.param);
                         });

TEST_P(Game, IntroductionFirstMenuAndGivingUp) {
    const Outcome game = play("0\n");
    const std::string name = nameFor(1);
    // The whole output is compared, not a part of it, so one stray or missing byte anywhere
    // between the welcome and the farewell fails the test.
    EXPECT_EQ(game.out, transcript::intro(name, "FLAG{test-") + transcript::menu({name}) +
                            transcript::afterChoice() + transcript::farewell());
    EXPECT_EQ(game.exitStatus, 0);
}

TEST_P(Game, IntroductionIsPacedAndFlushedLineByLine) {
    const std::string name = nameFor(1);
    // The timeline merges the output with the recorded flushes and pauses: '|' marks a flush and
    // <1000> a pause, in the order in which they happened. It shows what the plain output cannot,
    // that a line is on the screen before the wait that follows it.
    const std::string timeline = transcript::timeline(play("0\n"));
    const std::string paced = transcript::paced("FLAG{test-", 250);
    const std::string intro = "Welcome to Hexbrawl!\n|<1000>You are a young mage named '" + name +
                              "'\n|<1000>Here's your flag: " + paced +
                              "\n|Oh no!\n|<1000>The Arch-Mage took your flag!\n|<1000>"
                              "He said you are not worthy of it,\n|<1000>"
                              "defeat him to get it back!\n|<1000>";
    ASSERT_EQ(timeline.substr(0, intro.size()), intro);
    // The menu goes out line by line, the prompt with the flush before the read.
    EXPECT_EQ(timeline.substr(intro.size(), transcript::separator.size() + 1),
              transcript::separator + "|");
    // The prompt has no line end of its own, so without a flush before the read the player would
    // be asked nothing visible.
    EXPECT_NE(timeline.find("[0] Give up on life\n|Choose your action: |"), std::string::npos);
    EXPECT_EQ(timeline.find("[unflushed]"), std::string::npos);
}

// What the introduction shows of the flag file: at most its first word's
// first ten characters, one pause each, never more than the word has.
TEST_P(Game, IntroductionShowsWhatTheFlagFileGives) {
    // The row with a NUL byte gives its length of 5 explicitly; built from the literal alone, the
    // string would stop before the NUL and the row would test something else.
    const struct {
        const char* why;
        FlagFile flag;
        std::string shown;
    } cases[] = {
        {"no flag.txt", FlagFile::missing(), ""},
        {"an empty file", FlagFile::holding(""), ""},
        {"only white space", FlagFile::holding(" \t\n\r\n  \v\f"), ""},
        {"a directory in its place", FlagFile::directory(), ""},
        {"a flag of three characters", FlagFile::holding("abc"), "abc"},
        {"exactly ten characters", FlagFile::holding("0123456789\n"), "0123456789"},
        {"two words on two lines: only the first counts", FlagFile::holding("  ab\ncd\n"), "ab"},
        {"a long flag shows ten characters", FlagFile::holding(kFlag), "FLAG{test-"},
        {"bytes that are not text", FlagFile::holding(std::string("\x01\xff\x7f\0z", 5) + " tail"),
         std::string("\x01\xff\x7f\0z", 5)},
        {"a single word of 1 MiB", FlagFile::holding(std::string(1 << 20, 'w')), "wwwwwwwwww"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const Outcome game = play("0\n", 1, row.flag);
        EXPECT_EQ(game.exitStatus, 0);
        // The length is put together from the empty introduction, the name and the shown part, so
        // the cut falls exactly where the menu starts. Too many flag characters shift the text and
        // fail as surely as too few.
        ASSERT_EQ(game.out.substr(
                      0, transcript::intro("", "").size() + nameFor(1).size() + row.shown.size()),
                  transcript::intro(nameFor(1), row.shown));
        // One pause for each character shown, so a missing flag gives none and the 1 MiB word
        // gives ten.
        EXPECT_EQ(count(game.trace, "sleep 250\n"), row.shown.size());
    }
}

TEST_P(Game, RestingRefillsAfterTwoPauses) {
    const std::string name = nameFor(1);
    const Outcome game = play("1\n0\n");
    // The same menu serves before and after the rest, because a new player already has full HP and
    // MP and a rest changes nothing else.
    const std::string menu = transcript::menu({name});
    EXPECT_EQ(game.out, transcript::intro(name, "FLAG{test-") + menu + transcript::afterChoice() +
                            transcript::rest() + menu + transcript::afterChoice() +
                            transcript::farewell());
    EXPECT_NE(transcript::timeline(game).find("You take a rest in your dormitory...\n|<1000>You "
                                              "recovered to full HP and MP\n|<1000>" +
                                              transcript::separator),
              std::string::npos);
}

TEST_P(Game, MeditationGainsAndLevelsUp) {
    // The player starts with 1 experience. A gain of 3 makes 4 = 2 * 2, level 2 with 9 - 4 = 5 to
    // go. A gain of 10 makes 11, past both 4 and 9, so level 3 with 16 - 11 = 5 to go; each level
    // adds 10 HP and 5 MP.
    const struct {
        const char* why;
        int gain;
        Stats after;
        bool levelled;
    } cases[] = {
        {"a gain of 1 is no level", 1, {"", 1, 2, 2, 100, 100, 50, 50}, false},
        {"a gain of 3 reaches level 2", 3, {"", 2, 4, 5, 110, 110, 55, 55}, true},
        {"a gain of 10 passes two thresholds in one step",
         10,
         {"", 3, 11, 5, 120, 120, 60, 60},
         true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const unsigned seed = seedForFirstGain(row.gain);
        const std::string name = nameFor(seed);
        // The rows cannot hold the name, since it depends on the seed that the wanted gain leads
        // to.
        Stats after = row.after;
        after.name = name;
        const Outcome game = play("2\n0\n", seed);
        // At most one congratulation, even when the gain of 10 carries the player over two levels.
        const std::string levelUp = row.levelled ? "Congratulations, you leveled up!\n" : "";
        EXPECT_EQ(game.out, transcript::intro(name, "FLAG{test-") + transcript::menu({name}) +
                                transcript::afterChoice() + transcript::meditation(row.gain) +
                                levelUp + transcript::menu(after) + transcript::afterChoice() +
                                transcript::farewell());
        // The pause after the level-up line is 200, not the 1000 of the other lines; without a
        // level-up the separator of the next menu follows at once.
        const std::string paced = "You meditate on your mana...\n|<1000>And got " +
                                  std::to_string(row.gain) + " experience!\n|<1000>" +
                                  (row.levelled ? "Congratulations, you leveled up!\n|<200>" : "") +
                                  transcript::separator + "|";
        EXPECT_NE(transcript::timeline(game).find(paced), std::string::npos);
    }
}

TEST_P(Game, SearchingShowsTheArchMage) {
    const std::string name = nameFor(1);
    const Outcome game = play("4\n0\n");
    // Looking him up costs the player nothing and starts no battle: the menu comes back with the
    // same numbers.
    EXPECT_EQ(game.out, transcript::intro(name, "FLAG{test-") + transcript::menu({name}) +
                            transcript::afterChoice() + transcript::archMageInfo() +
                            transcript::menu({name}) + transcript::afterChoice() +
                            transcript::farewell());
    EXPECT_NE(
        transcript::timeline(game).find(
            "Arch-Mage...\n|<1000>Here's some info about the Arch-Mage:\n|Name : Arch-Mage\n|"),
        std::string::npos);
}

// Any answer the game cannot take ends it at once with status 1, right
// after the prompt that asked, with nothing more written.
TEST_P(Game, BadAnswersEndTheGameWithStatusOne) {
    // 4294967297 is 2^32 + 1, which cut down to 32 bits would be 1 and pass for a rest. In "3x"
    // the 3 is a complete answer and opens the enemy prompt, where the x is then refused.
    const struct {
        const char* why;
        std::string input;
        std::string lastPrompt;
    } cases[] = {
        {"no input at all", "", "Choose your action: "},
        {"only white space, then the end", " \n\n\t ", "Choose your action: "},
        {"a letter", "x\n", "Choose your action: "},
        {"one past the menu", "6\n", "Choose your action: "},
        {"below the menu", "-1\n", "Choose your action: "},
        {"a sign alone", "-\n", "Choose your action: "},
        {"beyond 32 bits", "4294967297\n", "Choose your action: "},
        {"far beyond 32 bits", "99999999999999999999999999\n", "Choose your action: "},
        {"a number with junk after it leaves the junk for the next prompt", "3x\n",
         "Choose your enemy: "},
        {"one past the roster of the static game", "3\n6\n", "Choose your enemy: "},
        {"a spell the player does not know", "3\n0\n2\n", "Choose your spell: "},
        {"a letter at the spell prompt", "3\n0\nq\n", "Choose your spell: "},
        {"the end of input in a battle", "3\n0\n", "Choose your spell: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const Outcome game = play(row.input);
        EXPECT_EQ(game.exitStatus, 1);
        // Guards the subtraction below: the sizes are unsigned, so an output shorter than the
        // prompt would wrap round and make substr throw instead of failing with a message.
        ASSERT_GE(game.out.size(), row.lastPrompt.size());
        EXPECT_EQ(game.out.substr(game.out.size() - row.lastPrompt.size()), row.lastPrompt);
        // Even a game that ends on a refused answer must have flushed all it wrote.
        EXPECT_EQ(transcript::timeline(game).find("[unflushed]"), std::string::npos);
    }
}

TEST_P(Game, AnswersFollowTheStreamRules) {
    const std::string name = nameFor(1);
    const std::string menu = transcript::menu({name});
    // One round of menu, choice and rest. It can be repeated unchanged because resting at full HP
    // and MP leaves the menu as it was.
    const std::string rested = menu + transcript::afterChoice() + transcript::rest();
    const std::string end = menu + transcript::afterChoice() + transcript::farewell();
    const struct {
        const char* why;
        std::string input;
        // How many of the answers are rests; the final 0 gives up and is covered by the ending
        // that follows the repeated rounds.
        int rests;
    } cases[] = {
        {"leading blank lines and spaces are skipped", "\n\n   \t1\n0\n", 1},
        {"two answers on one line answer two prompts", "1 0\n", 1},
        {"a plus sign is a number's sign", "+1\n+0", 1},
        {"leading zeros", "0001\n00\n", 1},
        {"no line end after the last answer", "1\n1\n0", 2},
        {"carriage returns are white space", "1\r\n0\r\n", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const Outcome game = play(row.input);
        EXPECT_EQ(game.exitStatus, 0);
        EXPECT_EQ(game.out,
                  transcript::intro(name, "FLAG{test-") + repeat(rested, row.rests) + end);
    }
}

TEST_P(Game, SparWonAgainstTheRedMage) {
    const std::string name = nameFor(1);
    // Reads as spar, Red Mage, Mana Bolt twice, give up. The Red Mage has 10 HP and falls to two
    // bolts of 5. At level 1 it can draw nothing but Mana Bolt, so the text is the same for any
    // seed but for the player's name.
    const Outcome game = play("3\n0\n1\n1\n0\n");
    const std::string turn1 = "== Turn 1 ==\nPlayer =====\n" +
                              transcript::shortInfo(name, 100, 100, 50, 50) + "Enemy ======\n" +
                              transcript::shortInfo("Red Mage", 10, 10, 5, 5) +
                              "===== Spell Books =====\n[1] Mana Bolt\nChoose your spell: ";
    // Used for both turns: the Red Mage falls to the second bolt but still answers it, so the
    // player ends at 100 - 5 - 5 = 90 HP and 50 - 2 = 48 MP.
    const std::string casts1 = name +
                               " cast Mana Bolt\nRed Mage took 5 damage\n"
                               "Red Mage cast Mana Bolt\n" +
                               name + " took 5 damage\n";
    const std::string turn2 = "== Turn 2 ==\nPlayer =====\n" +
                              transcript::shortInfo(name, 95, 100, 49, 50) + "Enemy ======\n" +
                              transcript::shortInfo("Red Mage", 5, 10, 4, 5) +
                              "===== Spell Books =====\n[1] Mana Bolt\nChoose your spell: ";
    // The last menu shows that a won spar refills nothing by itself: 90 HP and 48 MP remain, and 1
    // + 1 experience leaves 2 to go.
    EXPECT_EQ(game.out, transcript::intro(name, "FLAG{test-") + transcript::menu({name}) +
                            transcript::afterChoice() + transcript::enemyList() +
                            "===== BATTLE START ======\n" + turn1 + casts1 + turn2 + casts1 +
                            "You win! You got 1exp\n" +
                            transcript::menu({name, 1, 2, 2, 90, 100, 48, 50}) +
                            transcript::afterChoice() + transcript::farewell());
    EXPECT_EQ(game.exitStatus, 0);
    // The flush in front of the cast belongs to the prompt; after it, each line of the exchange
    // gets a pause of its own.
    EXPECT_NE(
        transcript::timeline(game).find("Choose your spell: |" + name +
                                        " cast Mana Bolt\n|<1000>Red Mage took 5 damage\n|<1000>"),
        std::string::npos);
    EXPECT_NE(
        transcript::timeline(game).find("You win! You got 1exp\n|<1000>" + transcript::separator),
        std::string::npos);
}

// What a won spar pays is the mage's own experience, and what a rest after it
// refills is HP and MP both.
TEST_P(Game, SparsPayTheMagesExperienceAndRestsRefillBoth) {
    const std::string name = nameFor(1);
    // The Green Mage's 20 HP take four bolts, and its 3 experience make 1 + 3 = 4, so the level-up
    // refills whatever its draws took away. In the last row the third 1 after the mage's number is
    // no longer a cast but a rest at the menu.
    const struct {
        const char* why;
        std::string input;
        std::string paid;
        Stats after;
    } cases[] = {
        {"the Red Mage pays 1",
         "3\n0\n1\n1\n0\n",
         "You win! You got 1exp\n",
         {name, 1, 2, 2, 90, 100, 48, 50}},
        {"the Green Mage pays 3, a level's worth",
         "3\n1\n" + repeat("1\n", 4) + "0\n",
         "You win! You got 3exp\nCongratulations, you leveled up!\n",
         {name, 2, 4, 5, 110, 110, 55, 55}},
        {"a rest after a spar refills HP and MP",
         "3\n0\n1\n1\n1\n0\n",
         "You win! You got 1exp\n",
         {name, 1, 2, 2, 100, 100, 50, 50}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const Outcome game = play(row.input);
        EXPECT_EQ(game.exitStatus, 0);
        // Searched for as one text, so that where a level-up is due its line must follow the pay
        // directly.
        const std::size_t paid = game.out.find(row.paid);
        ASSERT_NE(paid, std::string::npos) << game.out;
        // Only the end of the output is compared, which keeps the rows free of the opponent's
        // draws during the battle.
        const std::string last =
            transcript::menu(row.after) + transcript::afterChoice() + transcript::farewell();
        ASSERT_GE(game.out.size(), last.size());
        EXPECT_EQ(game.out.substr(game.out.size() - last.size()), last);
    }
}

// The spell book and the roster as the game's own tables give them; the
// tests below hold both programs to them through what a player sees.
struct SpellEntry {
    const char* name;
    int damage;
    int cost;
};
// The index is the number a player types at the spell prompt. Entry 0 can be cast but is never
// listed, and opponents draw from entry 1 upwards.
const SpellEntry kSpellBook[] = {
    {"Spanish Inquisition", 111111, 0},
    {"Mana Bolt", 5, 1},
    {"Flame Bolt", 8, 2},
    {"Mana Flare", 10, 3},
    {"Ice Spear", 13, 4},
    {"Mana Misile", 15, 5},
    {"Thunder Strike", 18, 6},
    {"Mana Blast", 20, 7},
};
struct MageEntry {
    const char* name;
    int level;
    int experience;
    int hp;
    int mp;
};
// The index is the number typed at the enemy prompt. The level also limits the spells: a mage of
// level 3 draws from entries 1 to 3 of the spell book.
const MageEntry kRoster[] = {
    {"Red Mage", 1, 1, 10, 5},     {"Green Mage", 2, 3, 20, 10},   {"Blue Mage", 3, 7, 40, 25},
    {"White Mage", 4, 11, 80, 40}, {"Black Mage", 5, 16, 160, 80},
};

// One side of a turn as its stat block showed it at the turn's start, and
// what it cast in that turn.
struct Side {
    std::string name;
    int hp = 0;
    int mp = 0;
    std::string cast;
    int damage = -1;  // what its target took; -1 when it failed to cast
};
struct Turn {
    Side player;
    Side enemy;
};

// Moves the caller's position just past the label, so that calls in a row read the fields in
// order. stoi stops at the first character that is not a digit: from "95/100" it takes 95. Without
// the label it returns -1 and leaves the position at npos.
int numberAfter(const std::string& text, std::size_t& at, const std::string& label) {
    at = text.find(label, at);
    if (at == std::string::npos) {
        return -1;
    }
    at += label.size();
    return std::stoi(text.substr(at));
}

// Every turn of every battle in a transcript.
std::vector<Turn> turnsOf(const std::string& out) {
    std::vector<Turn> turns;
    // The header does not advance the position; the body does, by reading past the stat blocks and
    // casts, so the next search finds the following turn.
    for (std::size_t at = out.find("== Turn "); at != std::string::npos;
         at = out.find("== Turn ", at)) {
        Turn turn;
        // The stat blocks and then the casts both come player first, which is why one position
        // that only moves forward can read the whole turn. The 7 is the length of "Name : ".
        for (Side* side : {&turn.player, &turn.enemy}) {
            at = out.find("Name : ", at) + 7;
            side->name = out.substr(at, out.find('\n', at) - at);
            side->hp = numberAfter(out, at, "HP   : ");
            side->mp = numberAfter(out, at, "MP   : ");
        }
        for (Side* side : {&turn.player, &turn.enemy}) {
            const std::string cast = side->name + " cast ";
            const std::string failed = side->name + " failed to cast ";
            // Both searches may run on into later turns, so the nearer hit is the one for this
            // turn. A text that is not found gives npos, the largest value, and loses the
            // comparison; if neither is found the two are equal and the second condition leaves
            // the cast empty.
            const std::size_t castAt = out.find(cast, at);
            const std::size_t failedAt = out.find(failed, at);
            if (castAt < failedAt) {
                at = castAt + cast.size();
                side->cast = out.substr(at, out.find('\n', at) - at);
                side->damage = numberAfter(out, at, " took ");
            } else if (failedAt != std::string::npos) {
                at = failedAt + failed.size();
                // The spell's name is kept for a failed cast too, while the damage stays at -1 to
                // tell it from one that hit.
                side->cast = out.substr(at, out.find('\n', at) - at);
            }
        }
        turns.push_back(turn);
    }
    return turns;
}

// A player who meditates to level 7 and more, then in one challenge of the
// Arch-Mage casts every spell of the book, the highest first, and the one
// no list shows until he falls: what each took and what each cost, read
// from the casts and the next turn's MP.
TEST_P(Game, EverySpellDoesItsDamageForItsCost) {
    // Each meditation gains at least 1, so 60 of them bring at least 61 experience, past the 49
    // that level 7 needs. Then come a rest, the challenge, spells 7 down to 1, nine hidden casts
    // and giving up.
    const Outcome game =
        play(repeat("2\n", 60) + "1\n5\n7\n6\n5\n4\n3\n2\n1\n" + repeat("0\n", 9) + "0\n");
    EXPECT_EQ(game.exitStatus, 0);
    std::string list = "===== Spell Books =====\n";
    for (int index = 1; index <= 7; ++index) {
        list += "[" + std::to_string(index) + "] " + kSpellBook[index].name + "\n";
    }
    // The prompt right after entry 7 proves that the list ends there, however far above 7 the
    // player's level is.
    EXPECT_NE(game.out.find(list + "Choose your spell: "), std::string::npos);

    const std::vector<Turn> turns = turnsOf(game.out);
    // Seven listed spells take 89 HP in all. Eight hidden casts add 888888, which still leaves him
    // standing out of 999999, so the ninth is needed: 7 + 9 = 16 turns.
    ASSERT_EQ(turns.size(), 16U);
    std::vector<bool> seen(8, false);
    for (std::size_t index = 0; index < turns.size(); ++index) {
        // Turns 0 to 6 map to spells 7 down to 1, and each later turn to the hidden entry 0.
        const int chosen = index < 7 ? 7 - static_cast<int>(index) : 0;
        const SpellEntry& spell = kSpellBook[chosen];
        SCOPED_TRACE(spell.name);
        const Side& player = turns[index].player;
        EXPECT_EQ(player.cast, spell.name);
        EXPECT_EQ(player.damage, spell.damage);
        // Cost and lost HP show only as the difference to the next turn's stat block. The last
        // turn has no successor, so there only the cast itself is checked.
        if (index + 1 < turns.size()) {
            EXPECT_EQ(player.mp - turns[index + 1].player.mp, spell.cost);
            EXPECT_EQ(turns[index].enemy.hp - turns[index + 1].enemy.hp, spell.damage);
        }
        seen[static_cast<std::size_t>(chosen)] = true;
    }
    // The Arch-Mage answers from the same book, at the same prices.
    for (std::size_t index = 0; index + 1 < turns.size(); ++index) {
        const Side& arch = turns[index].enemy;
        // Starts at entry 1, as an opponent never draws the hidden spell. The check below must
        // stop the test on a miss, because the end of the table may not be read.
        const auto spell =
            std::find_if(std::begin(kSpellBook) + 1, std::end(kSpellBook),
                         [&](const SpellEntry& entry) { return arch.cast == entry.name; });
        ASSERT_NE(spell, std::end(kSpellBook)) << arch.cast;
        EXPECT_EQ(arch.damage, spell->damage);
        EXPECT_EQ(arch.mp - turns[index + 1].enemy.mp, spell->cost);
        // Nothing heals during a battle, so the player's HP must fall by exactly what the reply is
        // said to have taken.
        EXPECT_EQ(turns[index].player.hp - turns[index + 1].player.hp, spell->damage);
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 8);
    EXPECT_NE(game.out.find("You win! You got 999999exp\n"), std::string::npos);
}

// Each practice mage, beaten a dozen times with the spell no list shows
// and a rest between: the list, its full HP and MP in the first turn, the
// spells its level lets it draw (each spar's one draw, replayed), and the
// experience it pays.
TEST_P(Game, EveryPracticeMageHasItsNumbers) {
    constexpr std::size_t kSpars = 12;
    for (int index = 0; index < 5; ++index) {
        const MageEntry& mage = kRoster[index];
        SCOPED_TRACE(mage.name);
        // Spar, the mage's number, the hidden spell, a rest. The 111111 damage fells even the 160
        // HP of the Black Mage in one turn. Its replies take up to 15, so twelve without a rest
        // could add up to 180.
        const std::string spar = "3\n" + std::to_string(index) + "\n0\n1\n";
        const Outcome game = play(repeat(spar, kSpars) + "0\n");
        EXPECT_EQ(game.exitStatus, 0);
        EXPECT_EQ(count(game.out, transcript::enemyList()), kSpars);
        const std::vector<Turn> turns = turnsOf(game.out);
        // Stops the test here, since the loop below indexes one turn for each spar.
        ASSERT_EQ(turns.size(), kSpars);
        // One draw for the name and one for the single reply of each spar, 13 in all; a rest draws
        // nothing, so spar `round` uses draw round + 1.
        const std::vector<int> draws = testing_support::draws(1, static_cast<int>(kSpars) + 1);
        for (std::size_t round = 0; round < kSpars; ++round) {
            const Side& enemy = turns[round].enemy;
            EXPECT_EQ(enemy.name, mage.name);
            // Full again in each of the twelve spars: beating a practice mage must not wear down
            // the entry the next spar starts from.
            EXPECT_EQ(enemy.hp, mage.hp);
            EXPECT_EQ(enemy.mp, mage.mp);
            EXPECT_NE(
                game.out.find(transcript::shortInfo(mage.name, mage.hp, mage.hp, mage.mp, mage.mp)),
                std::string::npos);
            // For the Black Mage, draw % 5 + 1 gives spells 1 to 5, so a reply above its level
            // would already differ in name.
            const SpellEntry& drawn = kSpellBook[draws[round + 1] % mage.level + 1];
            EXPECT_EQ(enemy.cast, drawn.name) << "spar " << round + 1;
            EXPECT_EQ(enemy.damage, drawn.damage);
        }
        EXPECT_EQ(count(game.out, "You win! You got " + std::to_string(mage.experience) + "exp\n"),
                  kSpars);
    }
}

// The first seed from 1 whose spar with the Black Mage, answered with Mana
// Bolt every turn, ends with the player's HP at `fallen`: exactly 0, or
// below it.
unsigned seedForSparLost(bool exactlyZero) {
    for (unsigned seed = 1;; ++seed) {
        // A reply takes at least 5, so 100 HP last at most 20 turns and 64 draws are plenty. The
        // mage cannot fall first: 20 bolts of 5 take 100 of its 160 HP.
        const std::vector<int> draws = testing_support::draws(seed, 64);
        int hp = 100;
        int mp = 80;
        // Counts from 1 because draw 0 has gone to the player's name.
        for (std::size_t turn = 1; hp > 0; ++turn) {
            const SpellEntry& spell = kSpellBook[draws[turn] % 5 + 1];
            if (mp >= spell.cost) {
                mp -= spell.cost;
                hp -= spell.damage;
            }
        }
        // Accepts the seed when its ending is of the wanted kind: hp is 0 and exactly 0 was asked
        // for, or hp is below 0 and it was not.
        if ((hp == 0) == exactlyZero) {
            return seed;
        }
    }
}

// Fallen is fallen: at exactly 0 HP as below it, a lost spar leaves the
// player at 1 HP and the MP the battle left, back at the menu.
TEST_P(Game, SparLostLeavesOneHPAndTheMPTheBattleLeft) {
    for (const bool exactlyZero : {false, true}) {
        SCOPED_TRACE(exactlyZero ? "the last blow leaves exactly 0 HP"
                                 : "the last blow goes below 0");
        const unsigned seed = seedForSparLost(exactlyZero);
        const std::string name = nameFor(seed);
        // More ones than the battle can use, as its length depends on the seed; the fight takes
        // one for each turn.
        const Outcome game = play("3\n4\n" + repeat("1\n", 60), seed);
        const std::size_t lost = game.out.find("You lose the fight, it was a fair fight.\n");
        ASSERT_NE(lost, std::string::npos);
        const std::vector<Turn> turns = turnsOf(game.out);
        ASSERT_FALSE(turns.empty());
        // The battle ends without another stat block, so the final HP is worked out as the last
        // one shown minus the last reply.
        const int fallen = turns.back().player.hp - turns.back().enemy.damage;
        if (exactlyZero) {
            EXPECT_EQ(fallen, 0);
        } else {
            EXPECT_LT(fallen, 0);
        }
        const auto played = static_cast<int>(turns.size());
        EXPECT_EQ(count(game.out, name + " cast Mana Bolt\n"), static_cast<std::size_t>(played));
        // 41 is the length of the losing line with its line end, so this begins at the next menu.
        const std::string next = game.out.substr(lost + 41);
        // The experience stays at 1 and HP is lifted to 1, but MP is not touched: each turn paid 1
        // for a Mana Bolt, leaving 50 - played.
        const std::string menu = transcript::menu({name, 1, 1, 3, 1, 100, 50 - played, 50});
        EXPECT_EQ(next.substr(0, menu.size()), menu);
        EXPECT_NE(transcript::timeline(game).find("fair fight.\n|<1000>" + transcript::separator),
                  std::string::npos);
        // The rest of the ones are rests at the menu, then the input runs out.
        EXPECT_EQ(game.exitStatus, 1);
    }
}

// Enough meditation to outlast nine replies of the Arch-Mage, then nine casts
// of the spell no list shows.
const std::string kWinningGame = repeat("2\n", 60) + "5\n" + repeat("0\n", 9);

TEST_P(Game, ArchMageBeatenThenTheFlagOnRequest) {
    // After the win: a look at the beaten Arch-Mage, the flag asked for twice, then giving up.
    const Outcome game = play(kWinningGame + "4\n5\n5\n0\n");
    EXPECT_EQ(game.exitStatus, 0);
    const std::string won =
        "You win! You got 999999exp\n|<1000>Congratulations, you leveled up!\n|<200>"
        "You did a good job! Now you are the Arch-Mage!\n|<1000>"
        "Here's the flag the previous Arch-Mage took from you: \n|<1000>";
    const std::string paced = transcript::paced(kFlag, 250);
    const std::string timeline = transcript::timeline(game);
    EXPECT_NE(timeline.find(won + paced + "\n|"), std::string::npos);
    EXPECT_EQ(count(game.out, "== Turn "), 9u);
    // Nine casts of 111111 are exactly 999999, so he is shown at 0 and no later step refills him.
    EXPECT_NE(game.out.find("Exp  : 999999 | next: 999999\nHP   : 0/999999\n"), std::string::npos)
        << "he stays beaten";
    // The 999999 experience is far beyond the 101 * 101 = 10201 for the last level, so the one
    // victory carries the player all the way to 101.
    EXPECT_NE(game.out.find("Level: 101\n"), std::string::npos);
    // Asked again, twice: the flag follows its label directly, and the label
    // reaches the screen only with the flag's first character.
    const std::string again =
        "You are the Arch-Mage now.\n|<1000><1000>Here's your flag:" + paced + "\n|";
    EXPECT_EQ(count(timeline, again), 2u);
    // Once at the victory and once for each request. The introduction does not count, as it shows
    // only the first ten characters.
    EXPECT_EQ(count(game.out, kFlag), 3u);
}

TEST_P(Game, ArchMageChallengeIsTauntedSlowly) {
    const std::string timeline = transcript::timeline(play(kWinningGame + "0\n"));
    // Spelled out at 200 a character, quicker than the 250 of the flag. The speaker's name has no
    // flush of its own and goes out with the first character.
    const std::string taunt =
        transcript::paced("so you have come to challenge me. Prepare to die!", 200);
    const std::string start =
        "You are challenging the Arch-Mage\n|<1000><1000>Arch-Mage: " + taunt +
        "\n|===== BATTLE START ======\n|";
    EXPECT_NE(timeline.find(start), std::string::npos);
}

TEST_P(Game, ArchMageWithAnEmptyFlagRevealsOnlyTheLineEnd) {
    const Outcome game = play(kWinningGame + "5\n0\n", 1, FlagFile::missing());
    EXPECT_EQ(game.exitStatus, 0);
    // The first line end closes the label's line and the second is the one written after the flag,
    // here with nothing between them.
    EXPECT_NE(game.out.find("took from you: \n\n"), std::string::npos);
    // On request the label shares the flag's line, so with an empty flag the line end follows the
    // colon at once, without a pause.
    EXPECT_NE(transcript::timeline(game).find("now.\n|<1000><1000>Here's your flag:\n|"),
              std::string::npos);
}

TEST_P(Game, LosingToTheArchMageIsGameOver) {
    // More answers than needed: each reply takes at least 5 of the player's 100 HP, so he falls
    // within 20 turns and the other ones are never read.
    const Outcome game = play("5\n" + repeat("1\n", 100));
    // A death is a regular end of the game, unlike an answer it cannot take.
    EXPECT_EQ(game.exitStatus, 0);
    const std::string gameOver = transcript::paced("GAME OVER", 250);
    const std::string end =
        "You lose the fight...\n|<1000>"
        "Unfortunately, the Arch-Mage was serious about this fight...\n|<1000>"
        "You were killed in battle...\n|" +
        gameOver + "\n|";
    const std::string timeline = transcript::timeline(game);
    ASSERT_GE(timeline.size(), end.size());
    EXPECT_EQ(timeline.substr(timeline.size() - end.size()), end) << "the game ends right there";
}

// The same game gives the same bytes in both programs: the lists change how
// the tables are kept, not what the player sees.
TEST(BothPrograms, PlayAlikeOnTheSameSeedAndInput) {
    // The rows cover each way a game can end as well as all five practice mages, so that a
    // difference in how the tables are kept has somewhere to show. None of them answers 5 at the
    // enemy prompt, where the programs do differ.
    const struct {
        const char* why;
        std::string input;
        unsigned seed;
    } cases[] = {
        {"giving up at once", "0\n", 7},
        {"rests, meditations and a look at the Arch-Mage", "1\n2\n2\n4\n2\n0\n", 3},
        {"a spar won", "3\n0\n1\n1\n0\n", 5},
        {"a spar lost, then more", "3\n4\n" + repeat("1\n", 40), 11},
        {"every mage once, with the hidden spell",
         "3\n0\n0\n3\n1\n0\n3\n2\n0\n3\n3\n0\n3\n4\n0\n0\n", 2},
        {"the Arch-Mage beaten and asked again", kWinningGame + "5\n2\n5\n0\n", 1},
        {"lost to the Arch-Mage", "5\n" + repeat("1\n", 100), 4},
        {"a bad answer in battle", "3\n1\n1\n7\n", 9},
        {"a word at the menu", "2\nfight\n", 6},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        testing_support::Request request;
        request.input = row.input;
        request.seed = row.seed;
        request.program = kStatic.path;
        const Outcome fixed = testing_support::run(request);
        request.program = kLists.path;
        const Outcome lists = testing_support::run(request);
        EXPECT_EQ(fixed.out, lists.out);
        // The trace holds the pauses, so the programs must agree in pace as well as in text.
        EXPECT_EQ(fixed.trace, lists.trace);
        EXPECT_EQ(fixed.exitStatus, lists.exitStatus);
        // The joined text is empty only when both programs kept standard error empty.
        EXPECT_EQ(fixed.err + lists.err, "");
    }
}

TEST(BothPrograms, DifferOnlyAtTheEnemyPrompt) {
    testing_support::Request request;
    request.program = kLists.path;
    // The lists build asks again for as long as it is told 5, not just once.
    for (int fives = 1; fives <= 3; ++fives) {
        SCOPED_TRACE(fives);
        // After the fives, 2 picks the Blue Mage, 0 fells him with the hidden spell and the last 0
        // gives up at the menu.
        request.input = "3\n" + repeat("5\n", fives) + "2\n0\n0\n";
        const Outcome lists = testing_support::run(request);
        // The enemy list already ends in one prompt, so each 5 adds exactly one more before the
        // battle starts.
        const std::string prompts = transcript::enemyList() + repeat("Choose your enemy: ", fives) +
                                    "===== BATTLE START ======\n";
        EXPECT_NE(lists.out.find(prompts), std::string::npos) << "the list is shown once";
        EXPECT_NE(lists.out.find("Name : Blue Mage\nHP   : 40/40\n"), std::string::npos);
        EXPECT_EQ(lists.exitStatus, 0);
    }
    request.input = "3\n5\n2\n0\n0\n";

    request.program = kStatic.path;
    const Outcome fixed = testing_support::run(request);
    // The static game refuses the first 5 like any other bad answer, so its output ends with the
    // list and the one prompt.
    EXPECT_EQ(fixed.exitStatus, 1);
    EXPECT_EQ(fixed.out.substr(fixed.out.size() - transcript::enemyList().size()),
              transcript::enemyList());

    // 6 is out of range for both programs. With 5 before it, the static game has already ended at
    // the 5, while the lists build asks again and ends at the 6; the status is 1 either way.
    for (const Program& program : {kStatic, kLists}) {
        SCOPED_TRACE(program.label);
        request.program = program.path;
        request.input = "3\n6\n";
        EXPECT_EQ(testing_support::run(request).exitStatus, 1);
        request.input = "3\n5\n6\n";
        EXPECT_EQ(testing_support::run(request).exitStatus, 1);
    }
}

}  // namespace
