// The player behind a web request, from the forwarding headers a web proxy
// adds.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "door/Forwarded.h"

namespace {

namespace ip = boost::asio::ip;

// make_address without an error code throws on text that is no address, so a mistyped row ends the
// test instead of being compared as some other address.
ip::address at(const char* text) { return ip::make_address(text); }

// The proxies this server sits behind: a private network, one IPv6 /48 and
// loopback.
serve::TrustedProxies behind() {
    serve::TrustedProxies trusted;
    EXPECT_EQ(trusted.parse("10.0.0.0/8,2001:db8:cafe::/48,127.0.0.1"), "");
    return trusted;
}

TEST(ForwardedClient, TakesTheRightMostHopNotTrusted) {
    using Found = serve::ForwardedClient::Status;
    using Fields = std::vector<std::string_view>;
    using Header = serve::ForwardedHeader;
    constexpr Header kF = Header::forwarded;
    constexpr Header kX = Header::xForwardedFor;
    constexpr Header kR = Header::xRealIp;
    const struct {
        const char* why;
        const char* peer;
        // The one header to be read in this row. X-Real-IP holds a single address and no chain, so
        // it is taken as it stands, even when it is a trusted one such as 10.0.0.2.
        Header header;
        Fields fields;
        Found status;
        const char* address;
    } cases[] = {
        {"a peer not trusted, who says it is someone else",
         "203.0.113.9",
         kX,
         {"198.51.100.7"},
         Found::peer,
         "203.0.113.9"},
        {"a peer not trusted, whose headers do not parse",
         "203.0.113.9",
         kF,
         {"for=[::1]"},
         Found::peer,
         "203.0.113.9"},
        {"a trusted peer that names nobody", "10.0.0.1", kX, {}, Found::peer, "10.0.0.1"},
        {"XFF, one hop", "10.0.0.1", kX, {"198.51.100.7"}, Found::client, "198.51.100.7"},
        {"XFF, a spoofed left-most",
         "10.0.0.1",
         kX,
         {"192.0.2.66, 198.51.100.7"},
         Found::client,
         "198.51.100.7"},
        {"XFF, a spoofed trusted left-most",
         "10.0.0.1",
         kX,
         {"10.6.6.6, 198.51.100.7"},
         Found::client,
         "198.51.100.7"},
        {"XFF, through trusted hops",
         "10.0.0.1",
         kX,
         {"198.51.100.7, 10.0.0.2,10.0.0.3"},
         Found::client,
         "198.51.100.7"},
        {"XFF, a field each hop",
         "10.0.0.1",
         kX,
         {"192.0.2.66", "198.51.100.7", "10.0.0.2"},
         Found::client,
         "198.51.100.7"},
        {"XFF, every hop trusted",
         "10.0.0.1",
         kX,
         {"10.0.0.5, 10.0.0.6"},
         Found::client,
         "10.0.0.5"},
        {"XFF, a v4-mapped trusted peer",
         "::ffff:10.0.0.1",
         kX,
         {"198.51.100.7"},
         Found::client,
         "198.51.100.7"},
        {"XFF, a v4-mapped trusted hop",
         "10.0.0.1",
         kX,
         {"198.51.100.7, ::ffff:10.0.0.2"},
         Found::client,
         "198.51.100.7"},
        {"XFF, IPv6", "2001:db8:cafe::1", kX, {"2001:db8::7"}, Found::client, "2001:db8::7"},
        {"XFF, with ports",
         "10.0.0.1",
         kX,
         {"[2001:db8::7]:4711, 198.51.100.7:80"},
         Found::client,
         "198.51.100.7"},
        {"XFF, empty entries",
         "10.0.0.1",
         kX,
         {" , 198.51.100.7,,\t"},
         Found::client,
         "198.51.100.7"},
        {"XFF, an unknown hop",
         "10.0.0.1",
         kX,
         {"198.51.100.7, unknown, 10.0.0.2"},
         Found::peer,
         "10.0.0.1"},
        {"Forwarded, one hop", "10.0.0.1", kF, {"for=198.51.100.7"}, Found::client, "198.51.100.7"},
        {"Forwarded, quoted IPv6 and port",
         "10.0.0.1",
         kF,
         {"for=\"[2001:db8::7]:4711\""},
         Found::client,
         "2001:db8::7"},
        {"Forwarded, an escaped character",
         "10.0.0.1",
         kF,
         {R"(for="[2001:db8::\7]")"},
         Found::client,
         "2001:db8::7"},
        {"Forwarded, names in any case",
         "10.0.0.1",
         kF,
         {"For=198.51.100.7;PROTO=https"},
         Found::client,
         "198.51.100.7"},
        {"Forwarded, elements and fields",
         "10.0.0.1",
         kF,
         {"for=192.0.2.66, for=198.51.100.7;by=10.0.0.2;host=hexbrawl.example",
          "for=10.0.0.2;proto=http"},
         Found::client,
         "198.51.100.7"},
        {"Forwarded, a spoofed trusted left-most",
         "10.0.0.1",
         kF,
         {"for=10.6.6.6, for=198.51.100.7"},
         Found::client,
         "198.51.100.7"},
        {"Forwarded, every hop trusted",
         "127.0.0.1",
         kF,
         {"for=\"127.0.0.1:50000\""},
         Found::client,
         "127.0.0.1"},
        {"Forwarded, an obfuscated port",
         "10.0.0.1",
         kF,
         {"for=\"198.51.100.7:_p0rt\""},
         Found::client,
         "198.51.100.7"},
        {"an empty Forwarded names nobody", "10.0.0.1", kF, {" , "}, Found::peer, "10.0.0.1"},
        {"X-Real-IP", "10.0.0.1", kR, {"198.51.100.7"}, Found::client, "198.51.100.7"},
        {"X-Real-IP, IPv6 and spaces",
         "10.0.0.1",
         kR,
         {" 2001:db8::7 "},
         Found::client,
         "2001:db8::7"},
        {"X-Real-IP, a trusted address", "10.0.0.1", kR, {"10.0.0.2"}, Found::client, "10.0.0.2"},
        {"X-Real-IP, a trusted peer that names nobody",
         "10.0.0.1",
         kR,
         {},
         Found::peer,
         "10.0.0.1"},
        // What haproxy 2.6 added for players on 127.0.0.2 and ::1, after
        // what one of them sent itself.
        {"haproxy's Forwarded, IPv4",
         "127.0.0.1",
         kF,
         {"for=\"127.0.0.2:44819\""},
         Found::client,
         "127.0.0.2"},
        {"haproxy's Forwarded, IPv6",
         "127.0.0.1",
         kF,
         {"for=\"[::1]:42122\""},
         Found::client,
         "::1"},
        {"haproxy's XFF, after a spoof",
         "127.0.0.1",
         kX,
         {"6.6.6.6", "127.0.0.2"},
         Found::client,
         "127.0.0.2"},
        {"Forwarded, an obfuscated hop",
         "10.0.0.1",
         kF,
         {"for=198.51.100.7, for=_hidden"},
         Found::peer,
         "10.0.0.1"},
        {"Forwarded, an unknown hop",
         "10.0.0.1",
         kF,
         {"for=unknown, for=10.0.0.2"},
         Found::peer,
         "10.0.0.1"},
        {"Forwarded, an element with no for=",
         "10.0.0.1",
         kF,
         {"for=198.51.100.7, proto=https"},
         Found::peer,
         "10.0.0.1"},
    };
    const serve::TrustedProxies trusted = behind();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const serve::ForwardedClient client =
            serve::forwardedClient(at(row.peer), trusted, row.header, row.fields);
        // On a mismatch the parser's own reason is printed too, which tells a rejected header from
        // a hop chosen wrongly.
        EXPECT_EQ(client.status, row.status) << client.why;
        // Compared as addresses and not as text, so ports, brackets, quotes and escapes must be
        // gone by now, while the spelling of an IPv6 address makes no difference.
        EXPECT_EQ(client.address, at(row.address));
    }
}

// The whole header is judged before a hop is chosen: "not-an-address" in an earlier field is bad,
// although the search from the right would have stopped at 198.51.100.7. Hidden hops differ by
// header: _hidden is a proper value in Forwarded, but bad in X-Forwarded-For.
TEST(ForwardedClient, SaysWhyHeadersThatDoNotParseAreBad) {
    // A value without quotes has to be a token, which holds no colon or bracket. So for=::1
    // already fails as a pair, before anyone asks whether it is an address.
    const char* pairs = "a Forwarded header that is not a list of name=value pairs";
    // For values that are well formed as pairs but name no node: IPv6 outside brackets, IPv4
    // inside them, a port of 65536 where 65535 is the highest, or a host name.
    const char* node = "a Forwarded for= that is not an address, unknown or obfuscated";
    const char* xff = "an X-Forwarded-For header with something other than addresses";
    // One field that is a list, empty or a word gets this. Two fields get words of their own, even
    // when both hold good addresses.
    const char* real = "an X-Real-IP header that is not one address";
    constexpr serve::ForwardedHeader kF = serve::ForwardedHeader::forwarded;
    constexpr serve::ForwardedHeader kX = serve::ForwardedHeader::xForwardedFor;
    constexpr serve::ForwardedHeader kR = serve::ForwardedHeader::xRealIp;
    const struct {
        const char* why;
        serve::ForwardedHeader header;
        std::vector<std::string_view> fields;
        const char* said;
    } cases[] = {
        {"IPv6 unquoted", kF, {"for=[2001:db8::7]"}, pairs},
        {"IPv6 unquoted and unbracketed, as for=%[src] makes it", kF, {"for=::1"}, pairs},
        {"a port unquoted", kF, {"for=198.51.100.7:80"}, pairs},
        {"no value", kF, {"for="}, pairs},
        {"no =", kF, {"for"}, pairs},
        {"a space between pairs", kF, {"for=198.51.100.7 by=10.0.0.2"}, pairs},
        {"a bare word", kF, {"hello"}, pairs},
        {"bad in a later field", kF, {"for=198.51.100.7", "for"}, pairs},
        {"unended quotes",
         kF,
         {"for=\"198.51.100.7"},
         "a Forwarded header with an unended quoted value"},
        {"an escape at the end",
         kF,
         {"for=\"198.51.100.7\\"},
         "a Forwarded header with an unended quoted value"},
        {"a control character",
         kF,
         {"for=\"198.51.100.7\x01\""},
         "a Forwarded header with a control character"},
        {"for= twice",
         kF,
         {"for=198.51.100.7;for=10.0.0.2"},
         "a Forwarded element that names a parameter twice"},
        {"proto twice",
         kF,
         {"proto=http;Proto=https"},
         "a Forwarded element that names a parameter twice"},
        {"IPv6 without brackets", kF, {"for=\"2001:db8::7\""}, node},
        {"an unclosed bracket", kF, {"for=\"[2001:db8::7\""}, node},
        {"IPv4 in brackets", kF, {"for=\"[198.51.100.7]\""}, node},
        {"a port too big", kF, {"for=\"[2001:db8::7]:65536\""}, node},
        {"an empty port", kF, {"for=\"198.51.100.7:\""}, node},
        {"a zone", kF, {"for=\"[fe80::1%25eth0]\""}, node},
        {"a bare underscore", kF, {"for=_"}, node},
        {"an obfuscated name with a slash", kF, {"for=\"_a/b\""}, node},
        {"a host name", kF, {"for=proxy.example"}, node},
        {"XFF, a host name", kX, {"198.51.100.7, proxy.example"}, xff},
        {"XFF, a space inside", kX, {"198.51.100.7 10.0.0.2"}, xff},
        {"XFF, an obfuscated name", kX, {"_hidden"}, xff},
        {"XFF, a zone", kX, {"fe80::1%eth0"}, xff},
        {"XFF, bad in an earlier field", kX, {"not-an-address", "198.51.100.7"}, xff},
        {"X-Real-IP, a list", kR, {"192.0.2.66, 198.51.100.7"}, real},
        {"X-Real-IP, empty", kR, {""}, real},
        {"X-Real-IP, unknown", kR, {"unknown"}, real},
        {"X-Real-IP, a host name", kR, {"proxy.example"}, real},
        {"X-Real-IP twice", kR, {"192.0.2.66", "198.51.100.7"}, "more than one X-Real-IP header"},
    };
    const serve::TrustedProxies trusted = behind();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const serve::ForwardedClient client =
            serve::forwardedClient(at("10.0.0.1"), trusted, row.header, row.fields);
        EXPECT_EQ(client.status, serve::ForwardedClient::Status::bad);
        EXPECT_EQ(client.why, row.said);
    }
}

// Whether some stretch of text is the address, as written in any form.
bool named(const std::string& text, const ip::address& address) {
    for (std::size_t start = 0; start < text.size(); ++start) {
        for (std::size_t end = start + 1; end <= text.size() && end - start <= 45; ++end) {
            const char c = text[end - 1];
            // Longer stretches from this start would hold the same character, so the search moves
            // on to the next start. The cast matters for bytes such as \xff: isxdigit is undefined
            // for negative values.
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
                break;
            }
            boost::system::error_code error;
            if (ip::make_address(text.substr(start, end - start), error) == address && !error) {
                return true;
            }
        }
    }
    return false;
}

// Good fields with pieces that matter to the parser put in or cut out: each
// is a client, the peer or bad, says why when bad, and a client's address is
// one the fields name.
TEST(ForwardedClient, HoldsOnRandomFields) {
    const std::vector<std::string> pieces = {
        "for=",
        "198.51.100.7",
        "10.0.0.2",
        "2001:db8::7",
        "[2001:db8::7]",
        ":80",
        ":_p",
        "\"",
        ",",
        ";",
        " ",
        "\t",
        "\\",
        "=",
        "[",
        "]",
        ":",
        "unknown",
        "_x",
        "proto=https",
        "by=",
        "\x01",
        "\xff",
        "0",
        ".",
    };
    // Without edits these all parse. "for=unknown" names no address, so the peer outcome turns up
    // as well as the client one.
    const std::vector<std::string> forwardedSeeds = {
        "for=198.51.100.7",
        "for=\"[2001:db8::7]:80\";proto=https",
        "for=10.0.0.2, for=198.51.100.7;by=10.0.0.2",
        "for=unknown",
    };
    const std::vector<std::string> xffSeeds = {"198.51.100.7, 10.0.0.2", "2001:db8::7"};
    const std::vector<std::string> realSeeds = {"198.51.100.7", " 2001:db8::7"};
    // A fixed seed, and remainders instead of the library's distributions, whose results may
    // differ between implementations: mt19937's numbers are laid down by the standard, so a
    // failing round comes back on the next run and the totals checked at the end hold still.
    std::mt19937 random(7239);
    const serve::TrustedProxies trusted = behind();
    int clients = 0;
    int bad = 0;
    for (int round = 0; round < 4000; ++round) {
        // Takes the three headers in turn, so each gets about 1333 of the 4000 rounds.
        const serve::ForwardedHeader header =
            std::array{serve::ForwardedHeader::forwarded, serve::ForwardedHeader::xForwardedFor,
                       serve::ForwardedHeader::xRealIp}[static_cast<std::size_t>(round % 3)];
        const std::vector<std::string>& seeds =
            header == serve::ForwardedHeader::forwarded       ? forwardedSeeds
            : header == serve::ForwardedHeader::xForwardedFor ? xffSeeds
                                                              : realSeeds;
        // One to three fields. For X-Real-IP more than one is bad whatever they hold, which alone
        // makes about two thirds of its rounds bad.
        std::vector<std::string> fields(1 + random() % 3);
        std::string all;
        for (std::string& field : fields) {
            field = seeds[random() % seeds.size()];
            // None, one or two edits, so some fields go in as good as their seed.
            for (std::size_t edits = random() % 3; edits > 0; --edits) {
                // The + 1 lets an edit fall just past the last character: insert appends there and
                // erase removes nothing. One further, both would throw out_of_range.
                const std::size_t where = random() % (field.size() + 1);
                if (random() % 2 == 0) {
                    field.insert(where, pieces[random() % pieces.size()]);
                } else {
                    // Cuts up to three characters, fewer where the field ends sooner; a count of 0
                    // leaves it as it was.
                    field.erase(where, random() % 4);
                }
            }
            // The line break keeps named() from finding an address made of the end of one field
            // and the start of the next.
            all += field + "\n";
            std::erase(all, '\\');  // an escaped character stands for itself
        }
        SCOPED_TRACE(testing::PrintToString(fields));
        // The views point into the strings of fields, so those must stay unchanged until the call
        // below is done.
        const std::vector<std::string_view> views(fields.begin(), fields.end());
        const serve::ForwardedClient client =
            serve::forwardedClient(at("10.0.0.1"), trusted, header, views);
        // A reason is there exactly when the status is bad. ASSERT ends the test at the first
        // round that breaks a rule, and the trace above prints that round's fields.
        ASSERT_EQ(client.status == serve::ForwardedClient::Status::bad, !client.why.empty());
        if (client.status == serve::ForwardedClient::Status::client) {
            ++clients;
            // Whatever the edits did, the parser may not come up with an address that the fields
            // do not hold.
            ASSERT_TRUE(named(all, client.address)) << client.address;
        } else if (client.status == serve::ForwardedClient::Status::peer) {
            // Falling back means the very address passed in, never one picked from the fields.
            ASSERT_EQ(client.address, at("10.0.0.1"));
        } else {
            ++bad;
        }
    }
    // Guards the test itself: if the edits spoiled nearly all fields, or hardly any, the checks
    // for one outcome would seldom run and the loop would pass while proving little.
    EXPECT_GT(clients, 100);
    EXPECT_GT(bad, 1000);
}

}  // namespace
