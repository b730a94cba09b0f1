#include "door/Proof.h"

#include <sys/random.h>

#include <boost/uuid/detail/sha1.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

namespace serve {
namespace {

// The random resource, fresh for each connection, is what proves a stamp
// new: it cannot have been made before the connection asked for it. The
// date adds nothing to that, and hashcash writes the client's own idea of
// the day, which a wrong clock or a time zone far from UTC may put days off.
// So any real date within a week of today, either way, is taken, and only
// dates no client could mean are refused.
constexpr std::time_t kDaySeconds = std::time_t{24} * 3600;
constexpr std::time_t kWindowDays = 7;

std::vector<std::string> fieldsOf(const std::string& stamp) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = stamp.find(':', start);
        fields.push_back(stamp.substr(start, colon - start));
        if (colon == std::string::npos) {
            return fields;
        }
        start = colon + 1;
    }
}

bool number(const std::string& text, int& into) {
    const char* end = text.data() + text.size();
    return !text.empty() && std::from_chars(text.data(), end, into).ptr == end;
}

// YYMMDD, YYMMDDhhmm or YYMMDDhhmmss, in UTC; -1 when it is none of them,
// or names no real moment (a 30th of February, an hour 24).
std::time_t dateOf(const std::string& text) {
    if ((text.size() != 6 && text.size() != 10 && text.size() != 12) ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    std::tm when{};
    auto two = [&](std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); };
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
    const std::tm asked = when;
    const std::time_t moment = timegm(&when);
    // timegm carries what is out of range over: a date that comes back
    // changed was none.
    if (asked.tm_mon != when.tm_mon || asked.tm_mday != when.tm_mday ||
        asked.tm_hour != when.tm_hour || asked.tm_min != when.tm_min ||
        asked.tm_sec != when.tm_sec) {
        return -1;
    }
    return moment;
}

// Days since 1970 in UTC, of a moment not before it.
std::time_t dayOf(std::time_t moment) { return moment / kDaySeconds; }

}  // namespace

std::string newResource() {
    unsigned char bytes[8] = {};
    ssize_t got = -1;
    do {
        got = getrandom(bytes, sizeof bytes, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        // Never short for 8 bytes once the kernel has entropy. The clock and
        // a count are a poor stand-in, but no two connections of this server
        // get the same resource, and so no stamp serves twice.
        static unsigned long long count = 0;
        const auto now = static_cast<unsigned long long>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        const unsigned long long mixed = now ^ (++count << 40);
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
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
    const std::string asked = std::to_string(bits) + " " + resource;
    return "hexbrawl-serve: proof of work first: send the stamp either command prints:\n"
           "  hashcash -mb" +
           asked + "\n  python3 pow.py " + asked;
}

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

std::string Stamps::check(  // NOLINT(readability-convert-member-functions-to-static)
    const std::string& stamp, const std::string& resource, int bits, std::time_t now) const {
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
    if (dated < 0) {
        return "a stamp whose date cannot be read";
    }
    // Whole days apart, so that a date to the day is taken all day long.
    const std::time_t apart = dayOf(dated) - dayOf(now);
    if (apart < -kWindowDays || apart > kWindowDays) {
        return "a stamp dated more than " + std::to_string(kWindowDays) + " days from today";
    }
    if (zeroBits(stamp) < bits) {
        return "a stamp whose work does not add up";
    }
    return {};
}

}  // namespace serve
