// The door's arithmetic, in-process: whose caps a player counts on, how
// many places each cap holds, and which pages may open a game.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <tuple>
#include <vector>

#include "door/Address.h"
#include "door/Caps.h"
#include "door/Origin.h"
#include "door/Rates.h"
#include "door/Shut.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(Address, PlayersAreNamedAndCappedByTheirOwnAddressOrTheirSlash64) {
    const struct {
        const char* address;
        const char* name;
        const char* key;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7"},  // v4-mapped is the IPv4 it maps
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2:ffff:ffff:ffff:ffff",
         "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},  // the next /64 is another
        {"::1", "::1", "::/64"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.address);
        const serve::Peer peer = serve::peerOf(make_address(row.address), 4444);
        EXPECT_EQ(peer.who, std::string(row.name) + " port 4444");
        EXPECT_EQ(peer.key, row.key);
    }
}

// Each kind of rate holds each address to its burst at once and its rate
// after, apart from the other kinds and the other addresses.
TEST(Rates, EachAddressHasItsBurstThenItsRateOfEachKind) {
    using Kind = serve::Rates::Kind;
    using namespace std::chrono_literals;
    serve::Rates rates({{10, 4}, {2, 2}, {1, 3}});
    const auto start = serve::Rates::Clock::now();
    const auto taken = [&](Kind kind, const std::string& key, auto at, int tries) {
        int got = 0;
        for (int i = 0; i < tries; ++i) {
            got += rates.take(kind, key, start + at) ? 1 : 0;
        }
        return got;
    };
    EXPECT_EQ(taken(Kind::connection, "a", 0ms, 10), 4);
    EXPECT_EQ(taken(Kind::handshake, "a", 0ms, 10), 2);  // the kinds apart
    EXPECT_EQ(taken(Kind::game, "a", 0ms, 10), 3);
    EXPECT_EQ(taken(Kind::connection, "b", 0ms, 10), 4);    // the addresses apart
    EXPECT_EQ(taken(Kind::connection, "a", 300ms, 10), 3);  // ten a second
    EXPECT_EQ(taken(Kind::game, "a", 999ms, 10), 0);
    EXPECT_EQ(taken(Kind::game, "a", 1000ms, 10), 1);
    EXPECT_EQ(taken(Kind::connection, "a", 60s, 10), 4);  // never past the burst
    // No limit: every one taken.
    serve::Rates open({{}, {}, {}});
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(open.take(Kind::game, "a", start));
    }
    EXPECT_EQ(open.keys(), 0U);
}

// However many addresses come, the table holds at most its size: buckets
// filled again go, and addresses past the size share one bucket, so that
// they get a rate between them but never more memory.
TEST(Rates, ManyAddressesNeverGrowTheTablePastItsSize) {
    using Kind = serve::Rates::Kind;
    using namespace std::chrono_literals;
    serve::Rates rates({{1, 2}, {1, 2}, {1, 2}}, 8);
    const auto start = serve::Rates::Clock::now();
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(rates.take(Kind::connection, "held " + std::to_string(i), start));
    }
    // The others share sixteen addresses' burst: 32 between them.
    int shared = 0;
    for (int i = 0; i < 1000; ++i) {
        shared += rates.take(Kind::connection, "new " + std::to_string(i), start) ? 1 : 0;
    }
    EXPECT_EQ(shared, 32);
    EXPECT_EQ(rates.keys(), 8U);
    // Once the table's buckets have filled again they go, and a newcomer
    // has a bucket of its own.
    EXPECT_TRUE(rates.take(Kind::game, "later", start + 2s));
    EXPECT_TRUE(rates.take(Kind::game, "later", start + 2s));
    EXPECT_FALSE(rates.take(Kind::game, "later", start + 2s));
    EXPECT_EQ(rates.keys(), 1U);
}

// The defaults grow with the games an address may play at once.
TEST(Rates, TheDefaultsLetAnAddressStartAllItsGamesAtOnceAndOftenAgain) {
    for (const int perAddress : {1, 4, 64}) {
        const serve::DoorRates rates = serve::doorRates(perAddress);
        EXPECT_GE(rates.games.burst, 4 * perAddress);
        EXPECT_GE(rates.handshakes.burst, rates.games.burst);
        EXPECT_GE(rates.connections.burst, 4 * rates.handshakes.burst);
        EXPECT_GE(rates.connections.perSecond, rates.handshakes.perSecond);
        EXPECT_GE(rates.handshakes.perSecond, rates.games.perSecond);
    }
}

// Whether a connection from source to a listener holding the filter is
// made within a fifth of a second: the filter drops a shut address's SYN.
bool connects(const std::vector<boost::asio::ip::address>& shut, const char* listenAt,
              const char* source) {
    const boost::asio::ip::address at = make_address(listenAt);
    const tcp::endpoint here(at, 0);
    const int listener = socket(at.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener, here.data(), static_cast<socklen_t>(here.size())), 0);
    EXPECT_EQ(listen(listener, 8), 0);
    std::vector<sock_filter> filter = serve::shutFilter(shut);
    if (!filter.empty()) {
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        EXPECT_EQ(setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
    }
    tcp::endpoint bound;
    socklen_t size = static_cast<socklen_t>(bound.capacity());
    getsockname(listener, bound.data(), &size);
    const tcp::endpoint from(make_address(source), 0);
    const int client =
        socket(at.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(client, from.data(), static_cast<socklen_t>(from.size())), 0);
    connect(client, bound.data(), static_cast<socklen_t>(bound.size()));
    pollfd waiting{client, POLLOUT, 0};
    const bool made = poll(&waiting, 1, 200) == 1;
    close(client);
    close(listener);
    return made;
}

// The filter drops the SYNs of the addresses shut out, IPv4 ones whole and
// IPv6 ones by their /64, and no one else's.
TEST(Shut, TheFilterDropsTheShutAddressesAndNoOneElse) {
    const auto a = [](const char* text) { return make_address(text); };
    const struct {
        std::vector<boost::asio::ip::address> shut;
        const char* listen;
        const char* source;
        bool made;
    } cases[] = {
        {{}, "127.0.0.1", "127.0.0.9", true},
        {{a("127.0.0.9")}, "127.0.0.1", "127.0.0.9", false},
        {{a("127.0.0.9")}, "127.0.0.1", "127.0.0.10", true},
        {{a("127.0.0.8"), a("::1"), a("127.0.0.9")}, "127.0.0.1", "127.0.0.9", false},
        {{a("::ffff:127.0.0.9")}, "127.0.0.1", "127.0.0.9", false},  // as the IPv4 it maps
        {{a("::1")}, "::1", "::1", false},
        {{a("::2")}, "::1", "::1", false},  // the same /64
        {{a("2001:db8::1"), a("127.0.0.1")}, "::1", "::1", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.source);
        EXPECT_EQ(connects(row.shut, row.listen, row.source), row.made);
    }
}

TEST(Caps, EachCapHoldsExactlyItsNumberAndGivesPlacesBack) {
    auto caps = std::make_shared<serve::Caps>(serve::DoorLimits{3, 2, 4, 3});
    std::vector<serve::Ticket> held;
    held.push_back(caps->takeGame("a"));
    held.push_back(caps->takeGame("a"));
    EXPECT_FALSE(caps->takeGame("a"));  // the address's two
    EXPECT_EQ(caps->gameRefusal("a"), serve::Refusal::addressCap);
    held.push_back(caps->takeGame("b"));
    EXPECT_FALSE(caps->takeGame("c"));  // the server's three
    EXPECT_EQ(caps->gameRefusal("c"), serve::Refusal::full);
    held.pop_back();
    EXPECT_TRUE(caps->takeGame("c"));  // given back as the ticket went
    EXPECT_EQ(caps->games(), 2);
}

TEST(Caps, TheDoorHoldsEachAddressToItsShareAndAQuarterOfItOnceHalfFull) {
    auto caps = std::make_shared<serve::Caps>(serve::DoorLimits{3, 2, 8, 4});
    std::vector<serve::Ticket> held;
    serve::Refusal why = serve::Refusal::full;
    for (int i = 0; i < 4; ++i) {
        held.push_back(caps->takeDoor("a"));
        EXPECT_TRUE(held.back());
    }
    EXPECT_FALSE(caps->takeDoor("a", true, &why));  // the address's four at the door
    EXPECT_EQ(why, serve::Refusal::busy);
    held.push_back(caps->takeDoor("b"));  // half full now: a share is two
    held.push_back(caps->takeDoor("b"));
    EXPECT_TRUE(held.back());
    EXPECT_FALSE(caps->takeDoor("b", true, &why));
    EXPECT_EQ(why, serve::Refusal::busy);
    for (const char* other : {"c", "d"}) {
        held.push_back(caps->takeDoor(other));
        EXPECT_TRUE(held.back());
    }
    EXPECT_FALSE(caps->takeDoor("e", true, &why));  // eight at the door in all
    EXPECT_EQ(why, serve::Refusal::doorFull);
    EXPECT_FALSE(caps->takeDoor("f", false));  // a trusted proxy too
    held.clear();
    // Every place given back: the door holds eight again, the first four
    // an address's whole share, and no more.
    for (int i = 0; i < 4; ++i) {
        held.push_back(caps->takeDoor("a"));
        EXPECT_TRUE(held.back());
    }
    for (int i = 0; i < 4; ++i) {
        held.push_back(caps->takeDoor("f", false));
        EXPECT_TRUE(held.back());
    }
    EXPECT_FALSE(caps->takeDoor("g", true, &why));
    EXPECT_EQ(why, serve::Refusal::doorFull);
}

TEST(Caps, APlaceOutlivesTheCapsItCameFrom) {
    serve::Ticket kept;
    {
        auto caps = std::make_shared<serve::Caps>(serve::DoorLimits{});
        kept = caps->takeDoor("a");
    }
    kept.release();  // the caps went with the server; the ticket still may
    EXPECT_FALSE(kept);
}

TEST(Caps, ADozenAddressesOrSlash64sNeverFillTheDoor) {
    for (const auto& [games, perAddress, descriptors] : {std::tuple{64, 4, 1024L},
                                                         {64, 4, 1L << 20},
                                                         {1, 1, 1024L},
                                                         {2000, 50, 65536L},
                                                         {65536, 1, 1L << 20}}) {
        SCOPED_TRACE(std::to_string(games) + " games, " + std::to_string(perAddress) + " each, " +
                     std::to_string(descriptors) + " descriptors");
        const serve::DoorLimits limits = serve::doorLimits(games, perAddress, descriptors);
        EXPECT_GT(limits.door, 12 * limits.doorPerAddress);
        EXPECT_GT(limits.doorPerAddress, perAddress);  // a page's fetches beside its game
        EXPECT_GE(limits.door, games);
    }
}

TEST(Origins, OnlyThisServersOwnPageTheHostsLoopbackAndNamedOnesMayOpenGames) {
    const tcp::endpoint local(make_address("203.0.113.5"), 8080);
    const std::vector<std::string> named = {"https://ctf.example"};
    const char* direct = "203.0.113.5:8080";  // what a browser that came straight here asks for
    const struct {
        const char* origin;
        const char* host;
        bool allowed;
    } cases[] = {
        {"http://203.0.113.5:8080", direct, true},
        {"https://203.0.113.5:8080", direct, true},
        {"http://localhost:8080", direct, true},
        {"http://127.0.0.1:8080", direct, true},
        {"http://[::1]:8080", direct, true},
        {"https://ctf.example", direct, true},
        {"http://203.0.113.5", direct, false},  // port 80 is not ours
        {"http://203.0.113.5:80800", direct, false},
        {"http://203.0.113.6:8080", direct, false},   // another machine
        {"http://game.example:8080", direct, false},  // a name the browser did not ask for
        {"https://ctf.example.evil", direct, false},
        {"https://ctf.example:443", direct, false},  // not as the host wrote it
        {"null", direct, false},
        {"http://", direct, false},
        {"http://[::1:8080", direct, false},
        {"ftp://203.0.113.5:8080", direct, false},
        // The page at the address its browser asked for: a port mapping's
        // or a proxy's, as the Host says.
        {"http://127.0.0.1:24101", "127.0.0.1:24101", true},
        {"http://127.0.0.1:24101", direct, false},
        {"http://game.example:8080", "game.example:8080", true},
        {"http://Game.Example:8080", "game.example:8080", true},
        {"https://game.example", "game.example", true},
        {"https://game.example", "game.example:443", true},
        {"http://game.example", "game.example:80", true},
        {"https://game.example", "game.example:80", false},
        {"http://game.example", "game.example:8080", false},
        {"http://[2001:db8::1]:8443", "[2001:db8::1]:8443", true},
        {"http://[2001:db8::1]:8443", "[2001:db8::1]", false},
        {"http://evil.example:8080", "game.example:8080", false},
        {"http://evil.example", "evil.example/", false},
        {"http://evil.example", "user@evil.example", false},
        {"http://evil.example", "", false},
        {"null", "null", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(std::string(row.origin) + " asking for " + row.host);
        EXPECT_EQ(serve::originAllowed(row.origin, row.host, local, named), row.allowed);
    }
    const tcp::endpoint mapped(make_address("::ffff:203.0.113.5"), 8080);
    EXPECT_TRUE(serve::originAllowed("http://203.0.113.5:8080", "", mapped, {}));
}

}  // namespace
