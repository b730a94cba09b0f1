// The PROXY header a load balancer sends before the game's bytes, naming
// the player it passes on.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "door/ProxyHeader.h"

namespace {

namespace ip = boost::asio::ip;
using serve::ProxyHeader;
using Status = serve::ProxyHeader::Status;

// A v2 header: the signature, version 2 and the command, the family, the
// body's length and the body.
std::string v2(unsigned command, unsigned family, const std::string& body) {
    // The signature holds a NUL, so its length has to travel with it: taken as a C string it would
    // end after four bytes. The 16 bytes ahead of the body are 12 of signature, one of version and
    // command, one of family and two of length.
    std::string header(serve::kProxyV2Signature);
    // The version sits in the high four bits and the command in the low four: command 1 gives
    // 0x21, command 0 gives 0x20. A command above 15 would spill into the version.
    header += static_cast<char>(0x20U | command);
    header += static_cast<char>(family);
    // The length goes high byte first: a body of 1025 bytes gives 0x04, 0x01. It is taken from the
    // body, so the two agree; a row that needs a false length or version overwrites bytes 14 and
    // 15, or byte 12, afterwards.
    header += static_cast<char>(body.size() >> 8U);
    header += static_cast<char>(body.size() & 0xFFU);
    return header + body;
}

// Builds a string from numbers, so that zero bytes are kept and bytes above 0x7F need no cast
// where they are listed. A string literal passed without a length would end at its first zero.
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

// Takes two hex digits for each byte, so "0d0a" becomes CR LF. An odd digit at the end is dropped
// without a word, and std::stoi throws if a pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// The length counts the closing CR LF: for 107, the 14 bytes of "PROXY UNKNOWN " are filled with x
// to 105 and the line end makes up the rest. A start longer than length - 2 would be cut, not
// padded.
std::string padded(std::string start, std::size_t length) {
    start.resize(length - 2, 'x');
    return start + "\r\n";
}

// One header that must be read to its end, with what it must yield. Where the address is nullptr
// the header is still accepted but must name nobody, and the port is not compared.
struct Good {
    const char* why;
    std::string header;
    const char* address;  // nullptr: the connection's own peer
    std::uint16_t port;
};

// Shared by two tests: one checks each row's exact result, the other takes the rows as seeds for
// its random edits. A row added here therefore also changes what every later random round draws.
std::vector<Good> goodHeaders() {
    // Two addresses of 39 characters and two ports of five digits come to 104 bytes with the line
    // end, so the longest plain TCP6 header still fits the 107 that a v1 header may have.
    const std::string longest6 =
        "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
        "65535 65535\r\n";
    // The rows sit on the limits as well as inside them. In "as long as taken" the TLV's length
    // bytes 0x03, 0xF1 say 1009, so the body is 12 + 3 + 1009 = 1024 bytes and the header 1040,
    // the longest v2 header accepted. A UNIX body needs 216 bytes even though no address is taken
    // from it. With LOCAL, neither the family nor the body matters: family 0x77 is fine there and
    // would be refused with command 1.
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

TEST(ProxyHeader, ReadsEveryKindOfGoodHeaderAndNoByteOfTheGame) {
    for (const Good& row : goodHeaders()) {
        SCOPED_TRACE(row.why);
        // A good row longer than the maximum would contradict the constant that bounds how much is
        // ever read for a header.
        ASSERT_LE(row.header.size(), serve::kProxyHeaderMax);
        // The player's first answers arrive in the same segment.
        const std::string stream = row.header + "1\n3\n";
        // The header is read with the game's bytes already behind it, so the length reported must
        // come from the header itself and not from the size of the input.
        const ProxyHeader whole = serve::readProxyHeader(stream);
        ASSERT_EQ(whole.status, Status::done) << whole.why;
        EXPECT_EQ(whole.length, row.header.size());
        if (row.address == nullptr) {
            EXPECT_FALSE(whole.address);
        } else {
            // Has to be fatal: the next line dereferences the optional.
            ASSERT_TRUE(whole.address);
            EXPECT_EQ(*whole.address, ip::make_address(row.address));
            EXPECT_EQ(whole.port, row.port);
        }
        // Cut short anywhere, byte by byte: never done, never bad, and never
        // a read allowed past the header's end.
        for (std::size_t cut = 0; cut < row.header.size(); ++cut) {
            // Both bounds matter to a reader that cannot put bytes back: an allowance of 0 would
            // stall it, and one too large would swallow the player's input. "PROXY UNKNOWN\r\n"
            // has 15 bytes, so after 14 of them the allowance must be exactly 1.
            const ProxyHeader part =
                serve::readProxyHeader(std::string_view(stream).substr(0, cut));
            ASSERT_EQ(part.status, Status::more) << "after " << cut << " bytes: " << part.why;
            ASSERT_GE(part.atMost, 1U);
            ASSERT_LE(cut + part.atMost, row.header.size()) << "after " << cut << " bytes";
        }
        // As the server reads: as much as allowed each time, from a socket
        // that holds the header and the game's bytes.
        std::string read;
        // Starts from nothing, as a new connection does. The loop ends because the checks above,
        // fatal when they fail, have shown that every step allows at least one byte and never
        // passes the header's end.
        ProxyHeader now = serve::readProxyHeader(read);
        while (now.status == Status::more) {
            read += stream.substr(read.size(), now.atMost);
            now = serve::readProxyHeader(read);
        }
        ASSERT_EQ(now.status, Status::done) << now.why;
        // Equality shows both that the whole header was consumed and that "1\n3\n" is still
        // waiting for the game.
        EXPECT_EQ(read, row.header);
        // Reading in pieces must give the same answer as reading at once; for headers that name
        // nobody, both optionals are empty.
        EXPECT_EQ(now.address, whole.address);
    }
}

TEST(ProxyHeader, SaysWhyABadHeaderIsBadAndNeverTakesPartOfIt) {
    // Ends in a space, so a row adds only its ports and line end. One more space in front of "443"
    // therefore makes an empty source port, not a skipped separator.
    const std::string tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.2 ";
    // This spelling has 45 characters, six more than the longest plain one. Two of them with the
    // ports "1 2" make 11 + 45 + 1 + 45 + 1 + 3 + 2 = 108 bytes, one over the limit, so the length
    // is the complaint although both addresses are well formed.
    const std::string mapped45 = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
    // Each row has one expected reason, so the order of the parser's checks shows here. Several
    // rows are one step past a limit that a good row meets: 108 bytes of v1, a v2 body of 12 +
    // 1013 = 1025, a UNIX body of 215. The row with 14 + 93 = 107 bytes and no line end must be
    // bad already, not waiting for more. A TLV needs three bytes of head, so a body of "x" fails,
    // and so does a length of 5 with two bytes behind it.
    const struct {
        const char* why;
        std::string header;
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
        ASSERT_EQ(whole.status, Status::bad);
        // The text is compared in full, so rewording a reason in the parser means changing it here
        // too.
        EXPECT_EQ(whole.why, row.said);
        // No part of it is ever taken for a header, and once it is bad
        // nothing more makes it good.
        bool wasBad = false;
        // Runs to the full size inclusive. A prefix may be unfinished or bad, but done would mean
        // that the parser accepted a header before seeing what is wrong with it.
        for (std::size_t cut = 0; cut <= row.header.size(); ++cut) {
            const ProxyHeader part =
                serve::readProxyHeader(std::string_view(row.header).substr(0, cut));
            ASSERT_NE(part.status, Status::done) << "after " << cut << " bytes";
            // Reads as "if the shorter prefix was bad, this one is too". A caller may then drop
            // the connection at the first bad answer without waiting for more bytes.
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
        // Leaves out only the header of 1040 bytes; the next longest is the UNIX one, 16 + 216 =
        // 232. In the long one nearly every edit would land in the zeros that fill its TLV.
        if (row.header.size() < 300) {
            seeds.push_back(row.header);
        }
    }
    // The fixed seed makes a failure repeat on the next run. The distribution's algorithm is left
    // to the standard library, so another library may draw other inputs.
    std::mt19937 random(20261223);
    // Gives 0 to n - 1. n must not be 0, because n - 1 would wrap round to the largest size; the
    // edit loop checks for an empty input for this reason.
    const auto below = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto anyByte = [&] { return static_cast<char>(below(256)); };
    // Counts of the rounds that ended in a verdict. A round whose input runs out while the parser
    // still wants more adds to neither.
    int done = 0;
    int bad = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string input;
        // One round in eight, 500 in all, is pure noise of 0 to 119 bytes; the other 3500 start
        // from a good header, since noise hardly ever gets past the signature.
        if (round % 8 == 0) {
            input.resize(below(120));
            for (char& c : input) {
                c = anyByte();
            }
        } else {
            input = seeds[below(seeds.size())];
            // One to three edits. Cutting at position 0 or erasing the last byte can empty the
            // input, and then no position is left to draw.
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
                        input.resize(where);
                        break;
                    default:
                        // Draws from the 15 characters that separate or make up v1 fields, so more
                        // edits reach the checks on addresses, ports and line ends. The bound of
                        // 15 leaves out the literal's closing NUL.
                        input[where] = "\r\n :.0123456789"[below(15)];
                        break;
                }
            }
            input += "2\n1\nPROXY TCP4 6.6.6.6 6.6.6.6 6 6\r\n";
        }
        // Prints the input with its unprintable bytes escaped, as no row name says which input
        // failed.
        SCOPED_TRACE(testing::PrintToString(input));
        std::optional<ProxyHeader> first;  // the first that was not more
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            const ProxyHeader part = serve::readProxyHeader(std::string_view(input).substr(0, cut));
            // Once a prefix has a verdict, every longer one must repeat its status, length,
            // address and port. The reason text is not compared.
            if (first) {
                ASSERT_EQ(part.status, first->status) << "after " << cut << " bytes";
                ASSERT_EQ(part.length, first->length);
                ASSERT_EQ(part.address, first->address);
                ASSERT_EQ(part.port, first->port);
                continue;
            }
            if (part.status == Status::more) {
                ASSERT_GE(part.atMost, 1U);
                // Where the header ends is not known yet, so only the overall maximum can be
                // checked here; the tighter bound follows once a prefix is done.
                ASSERT_LE(cut + part.atMost, serve::kProxyHeaderMax);
                continue;
            }
            if (part.status == Status::bad) {
                ASSERT_FALSE(part.why.empty());
            } else {
                // A header cannot be longer than the bytes seen so far.
                ASSERT_LE(part.length, cut);
            }
            first = part;
        }
        if (first && first->status == Status::done) {
            ++done;
            // Every allowance before it stopped at its end.
            for (std::size_t cut = 0; cut < first->length; ++cut) {
                // Goes back over the prefixes now that the length is known. They must all have
                // asked for more, and none may have allowed a read beyond that length.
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
    EXPECT_GT(bad, 1000);
}

// What a terminal port reads first from a sender it does not trust: a
// header's whole start is a proxy's, anything short of it a player's.
TEST(ProxyHeader, LooksLikeOneOnlyFromAWholeStart) {
    // The answer is a plain yes or no, with no "more" in between. The start that counts is "PROXY
    // " with its space, or all 12 signature bytes. "\r\n" also begins the v2 signature, yet must
    // count as a player's. The row cut at the NUL would catch a comparison that stops there, and
    // the last row has a CR where the signature ends in LF.
    const struct {
        const char* why;
        std::string bytes;
        bool looks;
    } cases[] = {
        {"v1", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n1\n", true},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", true},
        {"v1's start alone", "PROXY ", true},
        {"v2 TCP4", v2(1, 0x11, kTcp4) + "1\n", true},
        {"v2 LOCAL", v2(0, 0x00, ""), true},
        {"v2's signature alone", std::string(serve::kProxyV2Signature), true},
        {"v1 cut short", "PROXY", false},
        {"v2 cut at its NUL", std::string(serve::kProxyV2Signature.substr(0, 4)), false},
        {"v2 cut before its last byte", std::string(serve::kProxyV2Signature.substr(0, 11)), false},
        {"a telnet player's Enter", "\r\n", false},
        {"an answer", "1\n", false},
        {"a name", "Proxy Sam\n", false},
        {"lower case", "proxy TCP4 192.0.2.1 198.51.100.2 1 2\r\n", false},
        {"nothing", "", false},
        {"v2's signature one byte off", std::string("\r\n\r\n\0\r\nQUIT\r", 12), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        // True speaks for the start only: "PROXY " alone passes here, while readProxyHeader would
        // still be waiting for the rest.
        EXPECT_EQ(serve::looksLikeProxyHeader(row.bytes), row.looks);
    }
}

}  // namespace
