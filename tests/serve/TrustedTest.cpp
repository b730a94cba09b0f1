// The senders believed when they say where a player comes from.

#include <gtest/gtest.h>

#include <string>

#include "door/Trusted.h"

namespace {

namespace ip = boost::asio::ip;

// Checks how a comma-separated list of proxy addresses and networks is parsed and then matched.
// Each row starts from a fresh TrustedProxies, gives parse() a list, and compares its answer,
// empty on success and otherwise the message, before asking contains() about addresses.
// make_address throws on malformed text, so a mistyped address in a table fails the test instead
// of passing unnoticed.
ip::address at(const char* text) { return ip::make_address(text); }

TEST(TrustedProxies, MatchesNetworksOfBothFamiliesAndIPv4OnIPv6Sockets) {
    // Rows probe both edges of a network. A /12 fixes the top four bits of the second byte, so
    // 172.16 to 172.31 match and 172.32 does not; a /33 fixes the top bit of the third group, so
    // 7fff matches and 8000 does not.
    const struct {
        const char* list;
        const char* address;
        bool trusted;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0", true},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"10.0.0.0/8", "::a01:203", false},  // IPv4-compatible, not an IPv4 player
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"172.16.0.0/12", "172.15.255.255", false},
        {"192.0.2.7", "192.0.2.7", true},
        {"192.0.2.7", "192.0.2.6", false},
        {"192.0.2.7", "::ffff:192.0.2.7", true},
        {"192.0.2.7/32", "192.0.2.7", true},
        {"0.0.0.0/0", "203.0.113.9", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"2001:db8::/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8::/33", "2001:db8:8000::", false},
        {"2001:db8::/33", "2001:db8:7fff::", true},
        {"2001:db8::/32", "::ffff:32.1.13.184", false},
        {"::1", "::1", true},
        {"::1", "::2", false},
        {"::1", "127.0.0.1", false},
        {"::1/128", "::1", true},
        {"::ffff:10.0.0.0/104", "10.9.8.7", true},
        {"::ffff:10.0.0.0/104", "::ffff:10.9.8.7", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"::/0", "203.0.113.9", true},
        {"10.0.0.0/8, 2001:db8::/32,127.0.0.1", "127.0.0.1", true},
        {"10.0.0.0/8, 2001:db8::/32,127.0.0.1", "2001:db8::5", true},
        {"10.0.0.0/8, 2001:db8::/32,127.0.0.1", "127.0.0.2", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.list) + " and " + row.address);
        serve::TrustedProxies trusted;
        ASSERT_EQ(trusted.parse(row.list), "");
        EXPECT_EQ(trusted.contains(at(row.address)), row.trusted);
    }
    // With no list parsed nobody is trusted, not even loopback.
    EXPECT_FALSE(serve::TrustedProxies().contains(at("127.0.0.1")));
}

TEST(TrustedProxies, SaysWhyAListIsRefusedAndKeepsTheOneBefore) {
    // Ends at an open quote; each row appends the refused list and closes it.
    const std::string takes =
        "--proxy-from takes IPv4 or IPv6 addresses or networks split by commas, such as "
        "10.0.0.0/8,::1, not '";
    const std::string clear =
        "--proxy-from takes networks with no bits set past their length, such as 10.0.0.0/8, "
        "not '";
    const struct {
        const char* list;
        std::string said;
    } cases[] = {
        {"", "--proxy-from needs a value (see --help)"},
        {"10.0.0.0/33", takes + "10.0.0.0/33'"},
        {"::/129", takes + "::/129'"},
        {"10.0.0.0/", takes + "10.0.0.0/'"},
        {"/8", takes + "/8'"},
        {"10.0.0.0/8/8", takes + "10.0.0.0/8/8'"},
        {"10.0.0.0/+8", takes + "10.0.0.0/+8'"},
        {"10.0.0.0/0008", takes + "10.0.0.0/0008'"},
        {"10.0.0/8", takes + "10.0.0/8'"},
        {"010.0.0.1", takes + "010.0.0.1'"},
        {"proxy.example", takes + "proxy.example'"},
        {"fe80::1%eth0", takes + "fe80::1%eth0'"},
        {"[::1]", takes + "[::1]'"},
        {"192.0.2.1 192.0.2.2", takes + "192.0.2.1 192.0.2.2'"},
        {"10.0.0.0/8,,::1", takes + "10.0.0.0/8,,::1' (an empty entry)"},
        {"10.0.0.0/8,", takes + "10.0.0.0/8,' (an empty entry)"},
        {"10.0.0.1/8", clear + "10.0.0.1/8'"},
        {"172.16.0.0/11", clear + "172.16.0.0/11'"},
        {"2001:db8::1/32", clear + "2001:db8::1/32'"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.list);
        serve::TrustedProxies trusted;
        // A good list goes in first, so that a refusal has something to preserve.
        ASSERT_EQ(trusted.parse("192.0.2.1"), "");
        EXPECT_EQ(trusted.parse(row.list), row.said);
        EXPECT_TRUE(trusted.contains(at("192.0.2.1")));
        EXPECT_FALSE(trusted.contains(at("10.0.0.1")));
    }
}

}  // namespace
