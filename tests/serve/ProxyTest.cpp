// Players' real addresses behind a proxy: the senders believed, the PROXY
// header a load balancer sends before the game's bytes, and the forwarding
// headers a web proxy adds.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "door/Proxy.h"

namespace {

namespace ip = boost::asio::ip;
using serve::ProxyHeader;
using Status = serve::ProxyHeader::Status;

// The make_address overload without an error code throws on text that is no address, so a typo in
// a table stops the test instead of comparing against some default address.
ip::address at(const char* text) { return ip::make_address(text); }

// A v2 header: the signature, version 2 and the command, the family, the
// body's length and the body.
std::string v2(unsigned command, unsigned family, const std::string& body) {
    // The signature holds a NUL as its fifth byte, so the length of 12 has to be given. Built from
    // the literal alone, the string would end after four bytes.
    std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
    // The high four bits carry the version and the low four the command, so command 1 gives 0x21
    // and command 0 gives 0x20.
    header += static_cast<char>(0x20U | command);
    header += static_cast<char>(family);
    // The length goes out high byte first. A body of 216 bytes gives 0x00 0xD8, and one of 1025
    // bytes gives 0x04 0x01.
    header += static_cast<char>(body.size() >> 8U);
    header += static_cast<char>(body.size() & 0xFFU);
    return header + body;
}

// Takes numbers rather than a string literal so that zero bytes and bytes above 0x7F can be
// written plainly. Ports are two entries, high byte first: 0xDC, 0x04 is 220 * 256 + 4 = 56324,
// and 0x12, 0x67 is 4711.
std::string raw(std::initializer_list<unsigned> bytes) {
    std::string text;
    for (const unsigned byte : bytes) {
        text += static_cast<char>(byte);
    }
    return text;
}

// 192.0.2.1:56324 to 198.51.100.2:443.
const std::string kTcp4 = raw({192, 0, 2, 1, 198, 51, 100, 2, 0xDC, 0x04, 0x01, 0xBB});
// [2001:db8::1]:4711 to [2001:db8::2]:4444.
const std::string kTcp6 =
    raw({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0x20, 0x01,
         0x0D, 0xB8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x12, 0x67, 0x11, 0x5C});

// Turns each pair of hex digits into one byte, so "7f" becomes 127 and "00" a real NUL inside the
// string. The bound i + 1 < size means that a last digit without a partner is left out, and
// std::stoi throws on a pair that does not start as a number.
std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// Makes a line of exactly length bytes, its CR LF included. For 107 and the 14 bytes of "PROXY
// UNKNOWN ", 91 x's are added and then the two end bytes. The length must be at least that of the
// start plus two, or resize cuts the start short.
std::string padded(std::string start, std::size_t length) {
    start.resize(length - 2, 'x');
    return start + "\r\n";
}

// One header that must be accepted, and what must be read from it. The header field holds the
// header alone: the tests add the game's bytes themselves and use its size as the place where
// reading has to stop.
struct Good {
    const char* why;
    std::string header;
    const char* address;  // nullptr: the connection's own peer
    // Compared only when an address is expected; the rows with nullptr carry a 0 that no test
    // looks at.
    std::uint16_t port;
};

// Serves two tests: the first reads each row as it stands, and the random test uses the shorter
// rows as seeds for its mutations. A row added here therefore takes part in both.
std::vector<Good> goodHeaders() {
    // Both addresses are 39 characters long, so the line comes to 11 + 39 + 1 + 39 + 1 + 11 + 2 =
    // 104 bytes, still within the 107 that a v1 header may have.
    const std::string longest6 =
        "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
        "65535 65535\r\n";
    // The sizes in some rows sit right on a limit. The longest v2 body is 12 bytes of addresses, 3
    // of TLV head and 1009 of value (0x03F1), which makes 1024, or 1040 with the 16 bytes before
    // it. The UNIX row has exactly the 216 bytes its family needs; 215 is among the bad headers.
    // LOCAL rows hold bodies that would be refused under command 1, which shows that the command
    // is looked at before the family.
    return {
        {"v1 TCP4", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", "192.0.2.1", 56324},
        {"v1 TCP6", "PROXY TCP6 2001:db8::1 2001:db8::2 4711 4444\r\n", "2001:db8::1", 4711},
        {"v1 TCP6, v4-mapped", "PROXY TCP6 ::ffff:192.0.2.1 ::1 1 2\r\n", "::ffff:192.0.2.1", 1},
        {"v1, the shortest TCP4", "PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n", "0.0.0.0", 0},
        {"v1, the shortest TCP6", "PROXY TCP6 :: :: 0 0\r\n", "::", 0},
        {"v1, the longest TCP6", longest6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", nullptr, 0},
        {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", nullptr, 0},
        {"v1 UNKNOWN of 107 bytes", padded("PROXY UNKNOWN ", 107), nullptr, 0},
        {"v2 TCP4", v2(1, 0x11, kTcp4), "192.0.2.1", 56324},
        {"v2 TCP6", v2(1, 0x21, kTcp6), "2001:db8::1", 4711},
        {"v2 TCP4, TLVs skipped", v2(1, 0x11, kTcp4 + raw({0x01, 0, 2, 'h', '2', 0x04, 0, 0})),
         "192.0.2.1", 56324},
        {"v2 TCP4, as long as taken",
         v2(1, 0x11, kTcp4 + raw({0x04, 0x03, 0xF1}) + std::string(1009, '\0')), "192.0.2.1",
         56324},
        {"v2 LOCAL, a health check", v2(0, 0x00, ""), nullptr, 0},
        // As Debian's haproxy 2.6.12 sent them to a listener on 127.0.0.1,
        // from players on 127.0.0.1 and ::1 (send-proxy-v2, send-proxy,
        // proxy-v2-options crc32c,unique-id, and its health check).
        {"haproxy, v2 TCP4", fromHex("0d0a0d0a000d0a515549540a2111000c7f0000017f000001cef85f7c"),
         "127.0.0.1", 52984},
        {"haproxy, v2 TCP6",
         fromHex("0d0a0d0a000d0a515549540a21210024000000000000000000000000000000010000000000000"
                 "0000000000000000001aa9e5f7c"),
         "::1", 43678},
        {"haproxy, v2 TLVs",
         fromHex("0d0a0d0a000d0a515549540a211100167f0000017f000001c7da5f7f030004d8023873050000"),
         "127.0.0.1", 51162},
        {"haproxy, v1 TCP6", "PROXY TCP6 ::1 ::1 33862 24446\r\n", "::1", 33862},
        {"haproxy, a health check", fromHex("0d0a0d0a000d0a515549540a20000000"), nullptr, 0},
        {"v2 LOCAL, addresses ignored", v2(0, 0x11, kTcp4), nullptr, 0},
        {"v2 LOCAL, its body never read", v2(0, 0x77, "not TLVs"), nullptr, 0},
        {"v2 UNSPEC", v2(1, 0x00, ""), nullptr, 0},
        {"v2 UNIX stream", v2(1, 0x31, std::string(216, '\0')), nullptr, 0},
    };
}

// Each header is read in three ways: whole with game bytes behind it, cut at every length, and
// piece by piece as the allowances permit. All three must agree on where the header ends, because
// a byte read too many would be missing from the player's input.
TEST(ProxyHeader, ReadsEveryKindOfGoodHeaderAndNoByteOfTheGame) {
    for (const Good& row : goodHeaders()) {
        SCOPED_TRACE(row.why);
        // Ties the table to the library's limit: a row longer than a caller is ever told to read
        // could not arrive whole.
        ASSERT_LE(row.header.size(), serve::kProxyHeaderMax);
        // The player's first answers arrive in the same segment.
        const std::string stream = row.header + "1\n3\n";
        const ProxyHeader whole = serve::readProxyHeader(stream);
        // An assertion rather than an expectation, because the lines below use the length and the
        // address, which mean something only once the status is done.
        ASSERT_EQ(whole.status, Status::done) << whole.why;
        // The length counts the header alone, without the four bytes of answers added behind it.
        EXPECT_EQ(whole.length, row.header.size());
        if (row.address == nullptr) {
            // No address is the sign for the caller to keep the connection's own peer, as for
            // UNKNOWN, LOCAL and UNIX headers.
            EXPECT_FALSE(whole.address);
        } else {
            // The optional must hold a value before it is dereferenced on the next line.
            ASSERT_TRUE(whole.address);
            // Asio compares the family as well as the bytes, so the v4-mapped row passes only if
            // the address is still IPv6 here and has not been turned into plain IPv4.
            EXPECT_EQ(*whole.address, at(row.address));
            EXPECT_EQ(whole.port, row.port);
        }
        // Cut short anywhere, byte by byte: never done, never bad, and never
        // a read allowed past the header's end.
        for (std::size_t cut = 0; cut < row.header.size(); ++cut) {
            const ProxyHeader part =
                serve::readProxyHeader(std::string_view(stream).substr(0, cut));
            ASSERT_EQ(part.status, Status::more) << "after " << cut << " bytes: " << part.why;
            // An allowance of zero with the status more would leave a reader waiting for nothing,
            // and the loop further down would never end.
            ASSERT_GE(part.atMost, 1U);
            // The allowance must fit what the header still lacks. "PROXY UNKNOWN" and its CR LF
            // are 15 bytes, so after 13 of them no more than 2 may be allowed, and after the CR
            // just 1.
            ASSERT_LE(cut + part.atMost, row.header.size()) << "after " << cut << " bytes";
        }
        // As the server reads: as much as allowed each time, from a socket
        // that holds the header and the game's bytes.
        std::string read;
        // Begins with nothing read, so the very first allowance also comes from the parser and not
        // from a size chosen here.
        ProxyHeader now = serve::readProxyHeader(read);
        while (now.status == Status::more) {
            // Takes the full allowance each time, the greediest a caller can be. The parser gets
            // everything read so far again on each turn, since it keeps no state between calls.
            read += stream.substr(read.size(), now.atMost);
            now = serve::readProxyHeader(read);
        }
        ASSERT_EQ(now.status, Status::done) << now.why;
        // What was read is the header to the byte, so the game's first answers are still waiting
        // in the stream.
        EXPECT_EQ(read, row.header);
        EXPECT_EQ(now.address, whole.address);
    }
}

// Every row is checked for its exact reason and then at each shorter length. A caller that reads
// piece by piece depends on this: no prefix may pass for a finished header, and a refusal has to
// be final.
TEST(ProxyHeader, SaysWhyABadHeaderIsBadAndNeverTakesPartOfIt) {
    // Ends with the space before the source port, so the rows that use it add only the ports and
    // whatever comes after them.
    const std::string tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 ";
    // An IPv6 address at its longest in text: six groups with their colons are 30 characters and
    // the dotted part 15. Two of these make a line of 11 + 45 + 1 + 45 + 6 = 108 bytes, one over
    // the limit even with ports of one digit.
    const std::string mapped45 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    // Most rows differ from a good header in one detail, so the reason tells which check refused
    // them. In the v2 rows, replace(12, 1, ...) overwrites the byte of version and command just
    // after the signature, and replace(14, 2, ...) the body's length. The body of 1025 bytes is 12
    // + 1013, one more than the longest that is taken. The row that claims 65535 has no body at
    // all, so it must be refused on the length alone.
    const struct {
        const char* why;
        std::string header;
        // The whole reason, compared word for word, so a change to a message in the parser has to
        // be made here too.
        const char* said;
    } cases[] = {
        {"a player's answer", "1\n", "not a PROXY header"},
        {"an HTTP request", "GET / HTTP/1.1\r\n", "not a PROXY header"},
        {"an empty line, then a request", "\r\nGET / HTTP/1.1\r\n", "not a PROXY header"},
        {"no protocol", "PROXY\r\n", "not a PROXY header"},
        {"lower case", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", "not a PROXY header"},
        {"TCP5", "PROXY TCP5 192.0.2.1 198.51.100.2 1 2\r\n",
         "a PROXY v1 header of an unknown protocol"},
        {"tcp4", "PROXY tcp4 192.0.2.1 198.51.100.2 1 2\r\n",
         "a PROXY v1 header of an unknown protocol"},
        {"UNKNOWN run on", "PROXY UNKNOWNS\r\n", "a PROXY v1 header of an unknown protocol"},
        {"TCP4 and nothing", "PROXY TCP4\r\n", "a PROXY v1 header with too few fields"},
        {"no destination port", tcp4 + "56324\r\n", "a PROXY v1 header with too few fields"},
        {"a fifth field", tcp4 + "56324 443 7\r\n", "a PROXY v1 header with too many fields"},
        {"a trailing space", tcp4 + "56324 443 \r\n", "a PROXY v1 header with too many fields"},
        {"two spaces", "PROXY TCP4  192.0.2.1 198.51.100.2 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"IPv6 under TCP4", "PROXY TCP4 2001:db8::1 198.51.100.2 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"IPv4 under TCP6", "PROXY TCP6 192.0.2.1 2001:db8::2 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"an octet of 256", "PROXY TCP4 192.0.2.256 198.51.100.2 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"a leading zero", "PROXY TCP4 192.0.2.01 198.51.100.2 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"three octets", "PROXY TCP4 192.0.2 198.51.100.2 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"a zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"a host name", "PROXY TCP4 localhost 198.51.100.2 1 2\r\n",
         "a PROXY v1 header with a bad source address"},
        {"a bad destination", "PROXY TCP4 192.0.2.1 198.51.100 1 2\r\n",
         "a PROXY v1 header with a bad destination address"},
        {"port 65536", tcp4 + "65536 443\r\n", "a PROXY v1 header with a bad source port"},
        {"a port of six digits", tcp4 + "000001 443\r\n",
         "a PROXY v1 header with a bad source port"},
        {"a negative port", tcp4 + "-1 443\r\n", "a PROXY v1 header with a bad source port"},
        {"a hex port", tcp4 + "0x10 443\r\n", "a PROXY v1 header with a bad source port"},
        {"an empty port", tcp4 + " 443\r\n", "a PROXY v1 header with a bad source port"},
        {"a bad destination port", tcp4 + "1 44a\r\n",
         "a PROXY v1 header with a bad destination port"},
        {"a bare line feed", tcp4 + "56324 443\n", "a PROXY v1 header with a line feed inside"},
        {"CR then a letter", tcp4 + "56324 443\rX",
         "a PROXY v1 header with a carriage return inside"},
        {"CR CR LF", tcp4 + "56324 443\r\r\n", "a PROXY v1 header with a carriage return inside"},
        {"a NUL in a port", tcp4 + "56" + std::string(1, '\0') + "324 443\r\n",
         "a PROXY v1 header with a bad source port"},
        {"UNKNOWN of 108 bytes", padded("PROXY UNKNOWN ", 108),
         "a PROXY v1 header longer than 107 bytes"},
        {"107 bytes and no end", std::string("PROXY UNKNOWN ") + std::string(93, 'x'),
         "a PROXY v1 header longer than 107 bytes"},
        {"TCP6 with room for no ports", "PROXY TCP6 " + mapped45 + " " + mapped45 + " 1 2\r\n",
         "a PROXY v1 header longer than 107 bytes"},
        {"v2, signature's last byte", std::string("\r\n\r\n\0\r\nQUIT\x0B", 12) + "!\x11",
         "not a PROXY header"},
        {"v2, version 1", v2(1, 0x11, kTcp4).replace(12, 1, "\x11"),
         "a PROXY v2 header of version 1"},
        {"v2, version 3", v2(1, 0x11, kTcp4).replace(12, 1, "\x31"),
         "a PROXY v2 header of version 3"},
        {"v2, command 2", v2(2, 0x11, kTcp4), "a PROXY v2 header with command 2"},
        {"v2, UDP over IPv4", v2(1, 0x12, kTcp4), "a PROXY v2 header for datagrams"},
        {"v2, UDP over IPv6", v2(1, 0x22, kTcp6), "a PROXY v2 header for datagrams"},
        {"v2, family 4", v2(1, 0x41, kTcp4), "a PROXY v2 header of an unknown family"},
        {"v2, IPv4 of no transport", v2(1, 0x10, kTcp4), "a PROXY v2 header of an unknown family"},
        {"v2, transport 3", v2(1, 0x13, kTcp4), "a PROXY v2 header of an unknown family"},
        {"v2, a body of 1025 bytes", v2(1, 0x11, kTcp4 + std::string(1013, '\0')),
         "a PROXY v2 header longer than 1040 bytes"},
        {"v2, a body of 65535 bytes", v2(1, 0x11, "").replace(14, 2, "\xFF\xFF"),
         "a PROXY v2 header longer than 1040 bytes"},
        {"v2, TCP4 in 11 bytes", v2(1, 0x11, kTcp4.substr(0, 11)),
         "a PROXY v2 header too short for its addresses"},
        {"v2, TCP6 in TCP4's 12", v2(1, 0x21, kTcp4),
         "a PROXY v2 header too short for its addresses"},
        {"v2, UNIX in 215", v2(1, 0x31, std::string(215, '\0')),
         "a PROXY v2 header too short for its addresses"},
        {"v2, a TLV's head cut", v2(1, 0x11, kTcp4 + raw({0x01, 0})),
         "a PROXY v2 header with a TLV past its end"},
        {"v2, a TLV's value cut", v2(1, 0x11, kTcp4 + raw({0x01, 0, 5, 'h', '2'})),
         "a PROXY v2 header with a TLV past its end"},
        {"v2, UNSPEC, not TLVs", v2(1, 0x00, "x"), "a PROXY v2 header with a TLV past its end"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const ProxyHeader whole = serve::readProxyHeader(row.header);
        // The status comes first, since a reason means nothing for a header that is not bad.
        ASSERT_EQ(whole.status, Status::bad);
        EXPECT_EQ(whole.why, row.said);
        // No part of it is ever taken for a header, and once it is bad
        // nothing more makes it good.
        bool wasBad = false;
        // Runs up to and including the full size, so the last turn repeats the whole input.
        for (std::size_t cut = 0; cut <= row.header.size(); ++cut) {
            const ProxyHeader part =
                serve::readProxyHeader(std::string_view(row.header).substr(0, cut));
            // A prefix may still ask for more, but done would hand the caller an address out of a
            // header that turns out to be bad.
            ASSERT_NE(part.status, Status::done) << "after " << cut << " bytes";
            // Reads as an implication: if the prefix one byte shorter was bad, this one must be
            // bad as well. A caller may thus close the connection at the first refusal without
            // waiting for further bytes.
            ASSERT_TRUE(!wasBad || part.status == Status::bad) << "after " << cut << " bytes";
            wasBad = part.status == Status::bad;
        }
    }
}

// Random bytes, and good headers with bytes changed, dropped, doubled or
// cut, each followed by bytes of the game: whatever a prefix says, the
// longer ones agree with it, and no read it allows passes the header.
TEST(ProxyHeader, HoldsItsPromisesOnRandomBytes) {
    std::vector<std::string> seeds;
    for (const Good& row : goodHeaders()) {
        // Leaves out just the row of 1040 bytes. Every prefix of an input is parsed, so the work
        // grows quickly with its length; the next longest row, the UNIX one, has 232 bytes.
        if (row.header.size() < 300) {
            seeds.push_back(row.header);
        }
    }
    // A fixed seed repeats the same rounds on each run with the same standard library, so a
    // failure can be seen again and the totals at the end stay put.
    std::mt19937 random(20261223);
    // Gives a number from 0 to n - 1. n must not be 0, because n - 1 would wrap round to the
    // largest size.
    const auto below = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto anyByte = [&] { return static_cast<char>(below(256)); };
    int done = 0;
    int bad = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string input;
        // One round in eight, 500 in all, is pure noise of 0 to 119 bytes. The others start from a
        // good header, since noise hardly ever gets past the first bytes of a signature.
        if (round % 8 == 0) {
            input.resize(below(120));
            for (char& c : input) {
                c = anyByte();
            }
        } else {
            input = seeds[below(seeds.size())];
            // One to three edits. The test for an empty input is needed on each turn, because a
            // cut at position 0 or the erasing of a last byte can leave nothing for below() to
            // choose from.
            for (std::size_t edits = 1 + below(3); edits > 0 && !input.empty(); --edits) {
                const std::size_t where = below(input.size());
                switch (below(5)) {
                    case 0:
                        input[where] = anyByte();
                        break;
                    case 1:
                        input.erase(where, 1);
                        break;
                    case 2:
                        input.insert(where, 1, input[where]);
                        break;
                    case 3:
                        // Keeps the first where bytes and drops the rest, so the game's bytes
                        // added below follow directly on a header cut in the middle.
                        input.resize(where);
                        break;
                    default:
                        // Puts in a character that v1 lines are made of, which upsets their fields
                        // far more often than a random byte would. The 15 counts CR, LF, space,
                        // colon, dot and ten digits, and so leaves out the literal's closing NUL.
                        input[where] = "\r\n :.0123456789"[below(15)];
                        break;
                }
            }
            // The tail ends in a complete v1 header with an address no seed has. If the parser
            // read on past the first header, its length, address or port would change at a longer
            // prefix and fail the comparison below.
            input += "2\n1\nPROXY TCP4 6.6.6.6 6.6.6.6 6 6\r\n";
        }
        // PrintToString escapes the unprintable bytes, so a failing input can be copied from the
        // output.
        SCOPED_TRACE(testing::PrintToString(input));
        std::optional<ProxyHeader> first;  // the first that was not more
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            const ProxyHeader part = serve::readProxyHeader(std::string_view(input).substr(0, cut));
            // Once there is a verdict, more bytes must not alter it: the same status, length,
            // address and port for each longer prefix. The reason is not compared.
            if (first) {
                ASSERT_EQ(part.status, first->status) << "after " << cut << " bytes";
                ASSERT_EQ(part.length, first->length);
                ASSERT_EQ(part.address, first->address);
                ASSERT_EQ(part.port, first->port);
                continue;
            }
            if (part.status == Status::more) {
                ASSERT_GE(part.atMost, 1U);
                // Where the header ends is not known yet, so only the overall limit can be checked
                // here. The stricter check against the real end follows once the length is known.
                ASSERT_LE(cut + part.atMost, serve::kProxyHeaderMax);
                continue;
            }
            if (part.status == Status::bad) {
                ASSERT_FALSE(part.why.empty());
            } else {
                // A finished header cannot be longer than the bytes the parser was shown.
                ASSERT_LE(part.length, cut);
            }
            first = part;
        }
        // An input that runs out while the parser still asks for more has no verdict and counts
        // neither as done nor as bad.
        if (first && first->status == Status::done) {
            ++done;
            // Every allowance before it stopped at its end.
            for (std::size_t cut = 0; cut < first->length; ++cut) {
                const ProxyHeader part =
                    serve::readProxyHeader(std::string_view(input).substr(0, cut));
                ASSERT_EQ(part.status, Status::more);
                ASSERT_LE(cut + part.atMost, first->length) << "after " << cut << " bytes";
            }
        } else if (first) {
            ++bad;
        }
    }
    // The mutations reach both ends, or the loop proves little.
    EXPECT_GT(done, 100);
    // Of 4000 rounds, more than 100 must end in a good header and more than 1000 in a bad one. A
    // change to the seeds or edits that left one side nearly untested would fail here instead of
    // passing unnoticed.
    EXPECT_GT(bad, 1000);
}

TEST(TrustedProxies, MatchesNetworksOfBothFamiliesAndIPv4OnIPv6Sockets) {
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
        // parse() answers with an empty string when it took the list and with the message for the
        // user when it did not.
        ASSERT_EQ(trusted.parse(row.list), "");
        EXPECT_EQ(trusted.contains(at(row.address)), row.trusted);
    }
    // A list that was never filled matches nobody, not even loopback, so forwarding headers count
    // only after a proxy has been named.
    EXPECT_FALSE(serve::TrustedProxies().contains(at("127.0.0.1")));
}

// Two things are checked for each refused list: the exact message, and that the list taken before
// it still stands unchanged.
TEST(TrustedProxies, SaysWhyAListIsRefusedAndKeepsTheOneBefore) {
    // The start of the message, up to the opening quote. Each row adds the list as the user gave
    // it and the closing quote, so the whole list is quoted even when only one entry is at fault.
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
        // Gives the object a good list first, so that there is something for the refused one to
        // leave alone.
        ASSERT_EQ(trusted.parse("192.0.2.1"), "");
        EXPECT_EQ(trusted.parse(row.list), row.said);
        EXPECT_TRUE(trusted.contains(at("192.0.2.1")));
        EXPECT_FALSE(trusted.contains(at("10.0.0.1")));
    }
}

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
    const struct {
        const char* why;
        const char* peer;
        // One entry for each header field, in the order received. Several fields count as one long
        // list, so the right-most hop is the last one of the last field.
        Fields forwarded;
        // Looked at only when the Forwarded fields name no element: a Forwarded of just a comma
        // and spaces falls through to this one, while any real element there wins.
        Fields xff;
        // The status peer covers three cases: the peer is not trusted, in which case even
        // malformed headers do no harm, there are no hops at all, or the walk meets a hop that is
        // unknown, hidden or has no for=. In that last case the addresses further left are not
        // used.
        Found status;
        // Expected in every row: for the status peer it is the peer's own address, so a caller can
        // use the result without a case of its own.
        const char* address;
    } cases[] = {
        {"a peer not trusted, who says it is someone else",
         "203.0.113.9",
         {},
         {"198.51.100.7"},
         Found::peer,
         "203.0.113.9"},
        {"a peer not trusted, whose headers do not parse",
         "203.0.113.9",
         {"for=[::1]"},
         {"x"},
         Found::peer,
         "203.0.113.9"},
        {"a trusted peer that names nobody", "10.0.0.1", {}, {}, Found::peer, "10.0.0.1"},
        {"XFF, one hop", "10.0.0.1", {}, {"198.51.100.7"}, Found::client, "198.51.100.7"},
        {"XFF, a spoofed left-most",
         "10.0.0.1",
         {},
         {"192.0.2.66, 198.51.100.7"},
         Found::client,
         "198.51.100.7"},
        {"XFF, a spoofed trusted left-most",
         "10.0.0.1",
         {},
         {"10.6.6.6, 198.51.100.7"},
         Found::client,
         "198.51.100.7"},
        {"XFF, through trusted hops",
         "10.0.0.1",
         {},
         {"198.51.100.7, 10.0.0.2,10.0.0.3"},
         Found::client,
         "198.51.100.7"},
        {"XFF, a field each hop",
         "10.0.0.1",
         {},
         {"192.0.2.66", "198.51.100.7", "10.0.0.2"},
         Found::client,
         "198.51.100.7"},
        {"XFF, every hop trusted",
         "10.0.0.1",
         {},
         {"10.0.0.5, 10.0.0.6"},
         Found::client,
         "10.0.0.5"},
        {"XFF, a v4-mapped trusted peer",
         "::ffff:10.0.0.1",
         {},
         {"198.51.100.7"},
         Found::client,
         "198.51.100.7"},
        {"XFF, a v4-mapped trusted hop",
         "10.0.0.1",
         {},
         {"198.51.100.7, ::ffff:10.0.0.2"},
         Found::client,
         "198.51.100.7"},
        {"XFF, IPv6", "2001:db8:cafe::1", {}, {"2001:db8::7"}, Found::client, "2001:db8::7"},
        {"XFF, with ports",
         "10.0.0.1",
         {},
         {"[2001:db8::7]:4711, 198.51.100.7:80"},
         Found::client,
         "198.51.100.7"},
        {"XFF, empty entries",
         "10.0.0.1",
         {},
         {" , 198.51.100.7,,\t"},
         Found::client,
         "198.51.100.7"},
        {"XFF, an unknown hop",
         "10.0.0.1",
         {},
         {"198.51.100.7, unknown, 10.0.0.2"},
         Found::peer,
         "10.0.0.1"},
        {"Forwarded, one hop", "10.0.0.1", {"for=198.51.100.7"}, {}, Found::client, "198.51.100.7"},
        {"Forwarded, quoted IPv6 and port",
         "10.0.0.1",
         {"for=\"[2001:db8::7]:4711\""},
         {},
         Found::client,
         "2001:db8::7"},
        {"Forwarded, an escaped character",
         "10.0.0.1",
         {R"(for="[2001:db8::\7]")"},
         {},
         Found::client,
         "2001:db8::7"},
        {"Forwarded, names in any case",
         "10.0.0.1",
         {"For=198.51.100.7;PROTO=https"},
         {},
         Found::client,
         "198.51.100.7"},
        {"Forwarded, elements and fields",
         "10.0.0.1",
         {"for=192.0.2.66, for=198.51.100.7;by=10.0.0.2;host=hexbrawl.example",
          "for=10.0.0.2;proto=http"},
         {},
         Found::client,
         "198.51.100.7"},
        {"Forwarded, a spoofed trusted left-most",
         "10.0.0.1",
         {"for=10.6.6.6, for=198.51.100.7"},
         {},
         Found::client,
         "198.51.100.7"},
        {"Forwarded, every hop trusted",
         "127.0.0.1",
         {"for=\"127.0.0.1:50000\""},
         {},
         Found::client,
         "127.0.0.1"},
        {"Forwarded, an obfuscated port",
         "10.0.0.1",
         {"for=\"198.51.100.7:_p0rt\""},
         {},
         Found::client,
         "198.51.100.7"},
        {"Forwarded over XFF",
         "10.0.0.1",
         {"for=198.51.100.7"},
         {"192.0.2.66"},
         Found::client,
         "198.51.100.7"},
        {"an empty Forwarded, then XFF",
         "10.0.0.1",
         {" , "},
         {"192.0.2.66"},
         Found::client,
         "192.0.2.66"},
        // What haproxy 2.6 added for players on 127.0.0.2 and ::1, after
        // what one of them sent itself.
        {"haproxy, IPv4",
         "127.0.0.1",
         {"for=\"127.0.0.2:44819\""},
         {"127.0.0.2"},
         Found::client,
         "127.0.0.2"},
        {"haproxy, IPv6", "127.0.0.1", {"for=\"[::1]:42122\""}, {"::1"}, Found::client, "::1"},
        {"haproxy, after a spoof",
         "127.0.0.1",
         {"for=6.6.6.6", "for=\"127.0.0.2:40723\""},
         {"6.6.6.6", "127.0.0.2"},
         Found::client,
         "127.0.0.2"},
        {"Forwarded, an obfuscated hop",
         "10.0.0.1",
         {"for=198.51.100.7, for=_hidden"},
         {},
         Found::peer,
         "10.0.0.1"},
        {"Forwarded, an unknown hop",
         "10.0.0.1",
         {"for=unknown, for=10.0.0.2"},
         {},
         Found::peer,
         "10.0.0.1"},
        {"Forwarded, an element with no for=",
         "10.0.0.1",
         {"for=198.51.100.7, proto=https"},
         {},
         Found::peer,
         "10.0.0.1"},
    };
    const serve::TrustedProxies trusted = behind();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        const serve::ForwardedClient client =
            serve::forwardedClient(at(row.peer), trusted, row.forwarded, row.xff);
        EXPECT_EQ(client.status, row.status) << client.why;
        // Compared for both statuses, so a result that says peer but carries an address out of the
        // headers fails as well.
        EXPECT_EQ(client.address, at(row.address));
    }
}

// Bad headers are refused as a whole. An entry that does not parse counts even where the walk from
// the right would have stopped before it, as in the row whose earlier X-Forwarded-For field is no
// address, and a good X-Forwarded-For does not make up for a bad Forwarded.
TEST(ForwardedClient, SaysWhyHeadersThatDoNotParseAreBad) {
    // Also the answer for an unquoted IPv6 address or port: a colon or a bracket may not stand in
    // a bare value, so the list itself fails before the value is looked at as an address.
    const char* pairs = "a Forwarded header that is not a list of name=value pairs";
    // For values that are well formed as a pair but name no node, such as IPv6 in quotes without
    // brackets, IPv4 inside them, or a port of 65536.
    const char* node = "a Forwarded for= that is not an address, unknown or obfuscated";
    const char* xff = "an X-Forwarded-For header with something other than addresses";
    const struct {
        const char* why;
        std::vector<std::string_view> forwarded;
        std::vector<std::string_view> xff;
        const char* said;
    } cases[] = {
        {"IPv6 unquoted", {"for=[2001:db8::7]"}, {}, pairs},
        {"IPv6 unquoted and unbracketed, as for=%[src] makes it", {"for=::1"}, {"::1"}, pairs},
        {"a port unquoted", {"for=198.51.100.7:80"}, {}, pairs},
        {"no value", {"for="}, {}, pairs},
        {"no =", {"for"}, {}, pairs},
        {"a space between pairs", {"for=198.51.100.7 by=10.0.0.2"}, {}, pairs},
        {"a bare word", {"hello"}, {}, pairs},
        {"bad, though XFF is good", {"for=[::1]"}, {"198.51.100.7"}, pairs},
        {"bad in a later field", {"for=198.51.100.7", "for"}, {}, pairs},
        {"unended quotes",
         {"for=\"198.51.100.7"},
         {},
         "a Forwarded header with an unended quoted value"},
        {"an escape at the end",
         {"for=\"198.51.100.7\\"},
         {},
         "a Forwarded header with an unended quoted value"},
        {"a control character",
         {"for=\"198.51.100.7\x01\""},
         {},
         "a Forwarded header with a control character"},
        {"for= twice",
         {"for=198.51.100.7;for=10.0.0.2"},
         {},
         "a Forwarded element that names a parameter twice"},
        {"proto twice",
         {"proto=http;Proto=https"},
         {},
         "a Forwarded element that names a parameter twice"},
        {"IPv6 without brackets", {"for=\"2001:db8::7\""}, {}, node},
        {"an unclosed bracket", {"for=\"[2001:db8::7\""}, {}, node},
        {"IPv4 in brackets", {"for=\"[198.51.100.7]\""}, {}, node},
        {"a port too big", {"for=\"[2001:db8::7]:65536\""}, {}, node},
        {"an empty port", {"for=\"198.51.100.7:\""}, {}, node},
        {"a zone", {"for=\"[fe80::1%25eth0]\""}, {}, node},
        {"a bare underscore", {"for=_"}, {}, node},
        {"an obfuscated name with a slash", {"for=\"_a/b\""}, {}, node},
        {"a host name", {"for=proxy.example"}, {}, node},
        {"XFF, a host name", {}, {"198.51.100.7, proxy.example"}, xff},
        {"XFF, a space inside", {}, {"198.51.100.7 10.0.0.2"}, xff},
        {"XFF, an obfuscated name", {}, {"_hidden"}, xff},
        {"XFF, a zone", {}, {"fe80::1%eth0"}, xff},
        {"XFF, bad in an earlier field", {}, {"not-an-address", "198.51.100.7"}, xff},
    };
    const serve::TrustedProxies trusted = behind();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        // The peer has to be one of the trusted proxies, because the headers of any other are not
        // parsed and the status would be peer instead of bad.
        const serve::ForwardedClient client =
            serve::forwardedClient(at("10.0.0.1"), trusted, row.forwarded, row.xff);
        EXPECT_EQ(client.status, serve::ForwardedClient::Status::bad);
        EXPECT_EQ(client.why, row.said);
    }
}

// Whether some stretch of text is the address, as written in any form.
bool named(const std::string& text, const ip::address& address) {
    for (std::size_t start = 0; start < text.size(); ++start) {
        // The end is one past the last character, and 45 is the length of the longest IPv6 text
        // without a zone, the one with a dotted tail.
        for (std::size_t end = start + 1; end <= text.size() && end - start <= 45; ++end) {
            const char c = text[end - 1];
            // No longer stretch from this start can be an address once it holds a character that
            // addresses do not use, so the inner loop ends. The cast matters because isxdigit
            // takes no negative values, and the 0xFF byte among the pieces is negative where char
            // is signed.
            if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') {
                break;
            }
            boost::system::error_code error;
            // The left side runs first and sets the error. It still has to be checked, since a
            // failed parse gives back a default address, which would equal 0.0.0.0.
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
    // The separators, quotes, brackets and keywords that the two grammars turn on, with a control
    // character and a byte above 0x7F. Put in at random places, they break or rejoin fields in
    // ways that single random bytes seldom would.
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
    const std::vector<std::string> forwardedSeeds = {
        "for=198.51.100.7",
        "for=\"[2001:db8::7]:80\";proto=https",
        "for=10.0.0.2, for=198.51.100.7;by=10.0.0.2",
        "for=unknown",
    };
    const std::vector<std::string> xffSeeds = {"198.51.100.7, 10.0.0.2", "2001:db8::7"};
    // Numbers are drawn straight from the engine with %, and the standard fixes what the engine
    // gives for a seed, so the rounds do not depend on the library.
    std::mt19937 random(7239);
    const serve::TrustedProxies trusted = behind();
    int clients = 0;
    int bad = 0;
    for (int round = 0; round < 4000; ++round) {
        // Odd rounds try X-Forwarded-For and even ones Forwarded, 2000 of each.
        const bool xff = round % 2 == 1;
        const std::vector<std::string>& seeds = xff ? xffSeeds : forwardedSeeds;
        std::vector<std::string> fields(1 + random() % 3);
        std::string all;
        for (std::string& field : fields) {
            field = seeds[random() % seeds.size()];
            // None, one or two edits, so some fields stay good and the rounds also reach the
            // status client.
            for (std::size_t edits = random() % 3; edits > 0; --edits) {
                // The position may be one past the last character: an insert there appends, and an
                // erase there removes nothing. An erase that asks for more than is left stops at
                // the field's end.
                const std::size_t where = random() % (field.size() + 1);
                if (random() % 2 == 0) {
                    field.insert(where, pieces[random() % pieces.size()]);
                } else {
                    field.erase(where, random() % 4);
                }
            }
            // The line feed keeps named() from finding an address that is only formed where two
            // fields meet.
            all += field + "\n";
            // Only the copy that is searched loses its backslashes; the parser still gets the
            // fields with them. Without this, a quoted 2001:db8::\7 would be read as a client that
            // the search could not find.
            std::erase(all, '\\');  // an escaped character stands for itself
        }
        SCOPED_TRACE(testing::PrintToString(fields));
        // The views point into the strings of fields, which must neither change nor go away before
        // the call below is done.
        const std::vector<std::string_view> views(fields.begin(), fields.end());
        const std::vector<std::string_view> none;
        const serve::ForwardedClient client =
            serve::forwardedClient(at("10.0.0.1"), trusted, xff ? none : views, xff ? views : none);
        // Holds in both directions: a bad result must give a reason, and a client or peer must not
        // carry one.
        ASSERT_EQ(client.status == serve::ForwardedClient::Status::bad, !client.why.empty());
        if (client.status == serve::ForwardedClient::Status::client) {
            ++clients;
            // The parser may not make an address up: whatever it returns as the client must stand
            // somewhere in the fields it was given.
            ASSERT_TRUE(named(all, client.address)) << client.address;
        } else if (client.status == serve::ForwardedClient::Status::peer) {
            // Without a client the result falls back to the address the call was given for the
            // peer.
            ASSERT_EQ(client.address, at("10.0.0.1"));
        } else {
            ++bad;
        }
    }
    EXPECT_GT(clients, 100);
    // As with the PROXY headers, the totals make sure that the edits leave enough fields good and
    // break enough of them for both outcomes to be tested.
    EXPECT_GT(bad, 1000);
}

}  // namespace
