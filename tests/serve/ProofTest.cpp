// The door's proof of work: hashcash stamps as the server checks them.

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "door/Proof.h"

namespace {

// 2026-12-23 00:00:00 UTC.
constexpr std::time_t kDay = 1797984000;
constexpr std::time_t kHour = 3600;

// A stamp of at least `bits` for resource, dated date, found here.
std::string mint(int bits, const std::string& resource, const std::string& date) {
    const std::string prefix =
        "1:" + std::to_string(bits) + ":" + date + ":" + resource + "::salt:";
    for (unsigned counter = 0;; ++counter) {
        const std::string stamp = prefix + std::to_string(counter);
        if (serve::zeroBits(stamp) >= bits) {
            return stamp;
        }
    }
}

TEST(Proof, CountsTheLeadingZeroBitsOfSha1) {
    EXPECT_EQ(serve::zeroBits("abc"), 0);  // a9993e36...
    // Made by Debian's hashcash -mb20 hexbrawl-abc.
    EXPECT_GE(serve::zeroBits("1:20:261223:hexbrawl-abc::A7PdTyejqD/kOSh0:000000Iu5"), 20);
    EXPECT_LT(serve::zeroBits("1:20:261223:hexbrawl-abc::A7PdTyejqD/kOSh0:000000Iu6"), 20);
}

TEST(Proof, TakesAGoodStampAndSaysWhyNotOtherwise) {
    serve::Stamps stamps;
    const std::string far = "a stamp dated more than 7 days from today";
    const std::string unread = "a stamp whose date cannot be read";
    const struct {
        const char* why;
        std::string stamp;
        std::string said;
    } cases[] = {
        {"dated today", mint(10, "hexbrawl-r", "261223"), ""},
        {"to the minute", mint(10, "hexbrawl-r", "2612221200"), ""},
        {"to the second", mint(10, "hexbrawl-r", "261223235959"), ""},
        // A client's clock or time zone may be days off; the resource is
        // what proves the stamp new.
        {"two calendar days back", mint(10, "hexbrawl-r", "261221"), ""},
        {"a week back", mint(10, "hexbrawl-r", "261216"), ""},
        {"a week ahead", mint(10, "hexbrawl-r", "261230"), ""},
        {"eight days back", mint(10, "hexbrawl-r", "261215"), far},
        {"eight days ahead", mint(10, "hexbrawl-r", "261231"), far},
        {"years back", mint(10, "hexbrawl-r", "001223"), far},
        {"no such month", mint(10, "hexbrawl-r", "261323"), unread},
        {"no such day", mint(10, "hexbrawl-r", "270230"), unread},
        {"no such hour", mint(10, "hexbrawl-r", "2612232400"), unread},
        {"a date of seven digits", mint(10, "hexbrawl-r", "2612230"), unread},
        {"a date with a sign", mint(10, "hexbrawl-r", "+61223"), unread},
        {"another resource", mint(10, "hexbrawl-s", "261223"), "a stamp for another resource"},
        {"fewer bits claimed", mint(8, "hexbrawl-r", "261223"), "a stamp of 8 bits, not 10"},
        {"bits claimed, not worked", "1:10:261223:hexbrawl-r::salt:x",
         "a stamp whose work does not add up"},
        {"version 0", "0:10:261223:hexbrawl-r::salt:1", "not a hashcash stamp"},
        {"too few fields", "1:10:261223:hexbrawl-r", "not a hashcash stamp"},
        {"bits not a number", "1:ten:261223:hexbrawl-r::salt:1", "not a hashcash stamp"},
        {"empty", "", "not a hashcash stamp"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(stamps.check(row.stamp, "hexbrawl-r", 10, kDay + kHour), row.said);
    }
}

// Each connection's resource is random and stamped once, so nothing need be
// kept of a stamp once checked: the door holds no memory that grows with
// its players.
TEST(Proof, RemembersNoStamp) {
    EXPECT_TRUE(std::is_empty_v<serve::Stamps>);
    serve::Stamps stamps;
    const std::string good = mint(6, "hexbrawl-r", "261223");
    EXPECT_EQ(stamps.check(good, "hexbrawl-r", 6, kDay), "");
    EXPECT_EQ(stamps.check(good, "hexbrawl-r", 6, kDay + kHour), "");
}

TEST(Proof, EachConnectionGetsAResourceOfItsOwnAndACommandToCopy) {
    const std::string first = serve::newResource();
    EXPECT_EQ(first.size(), 25U);
    EXPECT_EQ(first.rfind("hexbrawl-", 0), 0U);
    EXPECT_NE(first, serve::newResource());
    // At the most bits --pow takes, every line fits an 80-column terminal,
    // and each command that answers it has a line of its own.
    for (const int bits : {1, 20, 30}) {
        SCOPED_TRACE(bits);
        std::istringstream lines(serve::challengeLine(bits, first));
        std::string line;
        std::vector<std::string> commands;
        while (std::getline(lines, line)) {
            EXPECT_LE(line.size(), 80U) << line;
            if (line.rfind("  ", 0) == 0) {
                commands.push_back(line.substr(2));
            }
        }
        const std::string asked = std::to_string(bits) + " " + first;
        EXPECT_EQ(commands,
                  (std::vector<std::string>{"hashcash -mb" + asked, "python3 pow.py " + asked}))
            << serve::challengeLine(bits, first);
    }
    EXPECT_EQ(serve::challengeLine(20, first),
              "hexbrawl-serve: proof of work first: send the stamp either command prints:\n"
              "  hashcash -mb20 " +
                  first + "\n  python3 pow.py 20 " + first);
}

}  // namespace
