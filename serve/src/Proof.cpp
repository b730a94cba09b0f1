/*
 * Sets a hashcash challenge and checks the stamp that comes back. newResource() makes a name for
 * the challenge, challengeLine() tells the player what to run, and Stamps::check() must then be
 * given that same resource and number of bits. A stamp passes on its form, resource, claimed bits,
 * date and real work, in that order, and is then remembered so that it cannot pass twice. It is
 * forgotten only when its date alone would have it refused.
 */
#include "Proof.h"

#include <sys/random.h>

#include <boost/uuid/detail/sha1.hpp>
#include <charconv>
#include <vector>

namespace serve {
namespace {

// A stamp dated within the last two days or the next one counts as now:
// hashcash dates to the day, and clocks differ.
constexpr std::time_t kFreshFor = 2 * 24 * 3600;
constexpr std::time_t kAheadBy = 24 * 3600;

std::vector<std::string> fieldsOf(const std::string& stamp) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = stamp.find(':', start);
        // At the last field colon is npos, and substr() cuts the huge length down to what is left.
        // Empty fields are kept, so a stamp with no extension still has seven.
        fields.push_back(stamp.substr(start, colon - start));
        if (colon == std::string::npos) {
            return fields;
        }
        start = colon + 1;
    }
}

bool number(const std::string& text, int& into) {
    const char* end = text.data() + text.size();
    // The whole text must be used up: "20x" stops at the x and is refused.
    return !text.empty() && std::from_chars(text.data(), end, into).ptr == end;
}

// YYMMDD, YYMMDDhhmm or YYMMDDhhmmss, in UTC; -1 when it is none of them.
std::time_t dateOf(const std::string& text) {
    // The checks on length and digits come first because two() reads by position and tests nothing
    // itself.
    if ((text.size() != 6 && text.size() != 10 && text.size() != 12) ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    std::tm when{};
    auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
    // tm counts years from 1900 and months from 0, so "261231" becomes 126, 11 and 31. Without a
    // time of day it means midnight UTC.
    when.tm_year = 100 + two(0);
    when.tm_mon = two(2) - 1;
    when.tm_mday = two(4);
    if (text.size() >= 10) {
        when.tm_hour = two(6);
        when.tm_min = two(8);
    }
    if (text.size() == 12) {
        when.tm_sec = two(10);
    }
    if (when.tm_mon > 11 || when.tm_mday < 1 || when.tm_mday > 31 || when.tm_hour > 23 ||
        when.tm_min > 59 || when.tm_sec > 60) {
        return -1;
    }
    return timegm(&when);
}

}  // namespace

std::string newResource() {
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Never short for 8 bytes once the kernel has entropy; the clock is
        // a poor stand-in, but a stamp still cannot be reused.
        const auto now = static_cast<unsigned long long>(std::time(nullptr));
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(now >> (8 * i));
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string resource = "hexbrawl-";
    for (const unsigned char byte : bytes) {
        resource += kHex[byte >> 4];
        resource += kHex[byte & 15];
    }
    return resource;
}

std::string challengeLine(int bits, const std::string& resource) {
    return "hexbrawl-serve: proof of work first: send the stamp that  hashcash -mb" +
           std::to_string(bits) + " " + resource + "  prints";
}

// Counts the zero bits that begin the stamp's SHA-1, highest bit of each word first: a first word
// of 0x00000FFF gives 20, and a word of 0 gives 32 and carries on into the next. The 31 holds only
// for a digest made of 32-bit words.
int zeroBits(const std::string& stamp) {
    boost::uuids::detail::sha1 hash;
    hash.process_bytes(stamp.data(), stamp.size());
    boost::uuids::detail::sha1::digest_type digest;
    hash.get_digest(digest);
    int zeros = 0;
    for (const unsigned int word : digest) {
        for (int bit = 31; bit >= 0; --bit) {
            if (((word >> bit) & 1U) != 0) {
                return zeros;
            }
            ++zeros;
        }
    }
    return zeros;
}

std::string Stamps::check(const std::string& stamp, const std::string& resource, int bits,
                          std::time_t now) {
    // Sweeps out stamps past their last good moment, earliest first, so the memory of used ones
    // stays bounded by those still fresh.
    while (!expiring_.empty() && expiring_.begin()->first < now) {
        used_.erase(expiring_.begin()->second);
        expiring_.erase(expiring_.begin());
    }
    // 1:BITS:DATE:RESOURCE:EXTENSION:RANDOM:COUNTER
    const std::vector<std::string> fields = fieldsOf(stamp);
    int claimed = 0;
    if (fields.size() != 7 || fields[0] != "1" || !number(fields[1], claimed)) {
        return "not a hashcash stamp";
    }
    if (fields[3] != resource) {
        return "a stamp for another resource";
    }
    if (claimed < bits) {
        return "a stamp of " + fields[1] + " bits, not " + std::to_string(bits);
    }
    const std::time_t dated = dateOf(fields[2]);
    if (dated < 0 || dated < now - kFreshFor || dated > now + kAheadBy) {
        return "a stamp not dated today";
    }
    // The real work is measured against the bits asked for, not those claimed: with 20 asked, a
    // stamp claiming 24 passes with 21.
    if (zeroBits(stamp) < bits) {
        return "a stamp whose work does not add up";
    }
    if (used_.count(stamp) != 0) {
        return "a stamp already used";
    }
    // Reached only by a stamp that passed every test, so refused ones take no memory.
    used_.insert(stamp);
    // The same bound as the date test above: at dated + kFreshFor the stamp is still fresh and
    // still remembered, and a second later it is neither. A shorter time here would let it be used
    // again.
    expiring_.emplace(dated + kFreshFor, stamp);
    return {};
}

}  // namespace serve
