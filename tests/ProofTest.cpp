// The door's proof of work: hashcash stamps as the server checks them.

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "Proof.h"

namespace {

// 2026-12-23 00:00:00 UTC.
constexpr std::time_t kDay = 1797984000;

// A stamp of at least `bits` for resource, dated date, found here.
std::string mint(int bits, const std::string& resource, const std::string& date) {
    // The fields are version, bits, date, resource, an empty extension, salt and counter, so the
    // first try for 10 bits is 1:10:261223:hexbrawl-r::salt:0.
    const std::string prefix =
        "1:" + std::to_string(bits) + ":" + date + ":" + resource + "::salt:";
    // Each extra bit doubles the expected work: 10 bits take about 1024 tries, which keeps these
    // tests quick.
    for (unsigned counter = 0;; ++counter) {
        const std::string stamp = prefix + std::to_string(counter);
        if (serve::zeroBits(stamp) >= bits) {
            return stamp;
        }
    }
}

TEST(Proof, CountsTheLeadingZeroBitsOfSha1) {
    // The first hex digit, a, is 1010 in binary, so the very first bit is already set.
    EXPECT_EQ(serve::zeroBits("abc"), 0);  // a9993e36...
    // Made by Debian's hashcash -mb20 hexbrawl-abc.
    EXPECT_GE(serve::zeroBits("1:20:261223:hexbrawl-abc::A7PdTyejqD/kOSh0:000000Iu5"), 20);
    // Only the last character differs from the stamp above, and the work is lost, since the hash
    // covers the whole stamp.
    EXPECT_LT(serve::zeroBits("1:20:261223:hexbrawl-abc::A7PdTyejqD/kOSh0:000000Iu6"), 20);
}

TEST(Proof, TakesAGoodStampOnceAndSaysWhyNotOtherwise) {
    serve::Stamps stamps;
    const std::string good = mint(10, "hexbrawl-r", "261223");
    // The first check also records the stamp, so the same text is refused an hour later although
    // its date still holds.
    EXPECT_EQ(stamps.check(good, "hexbrawl-r", 10, kDay + 3600), "");
    EXPECT_EQ(stamps.check(good, "hexbrawl-r", 10, kDay + 7200), "a stamp already used");
    const struct {
        const char* why;
        std::string stamp;
        std::time_t now;
        std::string said;
    } cases[] = {
        {"another resource", mint(10, "hexbrawl-s", "261223"), kDay,
         "a stamp for another resource"},
        {"fewer bits claimed", mint(8, "hexbrawl-r", "261223"), kDay, "a stamp of 8 bits, not 10"},
        {"bits claimed, not worked", "1:10:261223:hexbrawl-r::salt:x", kDay,
         "a stamp whose work does not add up"},
        {"three days old", mint(10, "hexbrawl-r", "261220"), kDay, "a stamp not dated today"},
        {"two days ahead", mint(10, "hexbrawl-r", "261225"), kDay, "a stamp not dated today"},
        {"no such month", mint(10, "hexbrawl-r", "261323"), kDay, "a stamp not dated today"},
        {"a date of seven digits", mint(10, "hexbrawl-r", "2612230"), kDay,
         "a stamp not dated today"},
        {"version 0", "0:10:261223:hexbrawl-r::salt:1", kDay, "not a hashcash stamp"},
        {"too few fields", "1:10:261223:hexbrawl-r", kDay, "not a hashcash stamp"},
        {"bits not a number", "1:ten:261223:hexbrawl-r::salt:1", kDay, "not a hashcash stamp"},
        {"empty", "", kDay, "not a hashcash stamp"},
    };
    // Most rows spoil one thing about an otherwise good stamp, and the minted ones carry real
    // work, so the refusal must come from the field named. The 8-bit row is judged by the bits it
    // claims, whatever its hash happens to reach.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(stamps.check(row.stamp, "hexbrawl-r", 10, row.now), row.said);
    }
    // Dated to the minute or the second, and a day's clock skew either way.
    for (const std::string date : {"2612221200", "261223235959", "261224"}) {
        SCOPED_TRACE(date);
        // The clock stands at midnight opening the 23rd: the first date is twelve hours behind it,
        // the second almost a day ahead, the third exactly a day ahead.
        EXPECT_EQ(stamps.check(mint(10, "hexbrawl-r", date), "hexbrawl-r", 10, kDay), "");
    }
}

TEST(Proof, ForgetsAStampOnlyOnceItIsStale) {
    serve::Stamps stamps;
    const std::string good = mint(6, "hexbrawl-r", "261223");
    EXPECT_EQ(stamps.check(good, "hexbrawl-r", 6, kDay), "");
    // 47 hours on it is 23:00 on the 24th, within the day's skew, so the stamp must still be
    // remembered. At 49 hours it is 01:00 on the 25th and the date alone refuses it, so no record
    // is needed.
    EXPECT_EQ(stamps.check(good, "hexbrawl-r", 6, kDay + 47 * 3600), "a stamp already used");
    EXPECT_EQ(stamps.check(good, "hexbrawl-r", 6, kDay + 49 * 3600), "a stamp not dated today");
}

TEST(Proof, EachConnectionGetsAResourceOfItsOwn) {
    const std::string first = serve::newResource();
    // The prefix checked below takes 9 characters, which leaves 16 to tell one connection from
    // another.
    EXPECT_EQ(first.size(), 25U);
    EXPECT_EQ(first.rfind("hexbrawl-", 0), 0U);
    EXPECT_NE(first, serve::newResource());
    EXPECT_EQ(serve::challengeLine(20, first),
              "hexbrawl-serve: proof of work first: send the stamp that  hashcash -mb20 " + first +
                  "  prints");
}

}  // namespace
