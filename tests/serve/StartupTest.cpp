// What the server judges and says as it starts: the flag as the game reads
// it, the ids a user namespace maps, whether the descriptors hold the games,
// and the lines that tell the host what it serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "door/Gate.h"
#include "ops/Files.h"
#include "ops/Startup.h"

namespace {

TEST(Flag, IsTheFirstWordAndAnythingElseIsRefusedInOneLine) {
    const std::string path = "/srv/flag.txt";
    const std::string inside =
        "the flag in /srv/flag.txt has white space inside it: the game reads only its first word";
    const std::string empty =
        "the flag file /srv/flag.txt is empty: the game would have no flag to give";
    const std::string over = "the flag file /srv/flag.txt is over 4096 bytes; a flag is one word";
    const std::string control =
        "the flag in /srv/flag.txt holds a control character: every winner's terminal would be "
        "sent it; a flag is printable text";
    const auto hides = [](int count, const char* shown) {
        return "the flag in /srv/flag.txt hides " + std::to_string(count) +
               " characters: every player sees its first 10 (" + shown +
               "), and at least 8 more, besides a closing brace, keep it from being guessed; make "
               "it longer, or serve it so with --allow-short-flag";
    };
    const struct {
        const char* why;
        std::string bytes;
        std::string word;
        std::string problem;
        bool allowShort = false;
    } cases[] = {
        // Every player sees ten characters: what a win shows is the rest.
        {"shown whole", "FLAG{abc}\n", "FLAG{abc}", hides(0, "FLAG{abc}")},
        {"ten shown, none hidden", "FLAG{host5", "FLAG{host5", hides(0, "FLAG{host5")},
        {"seven hidden and a brace", "FLAG{host5-abcdef}", "FLAG{host5-abcdef}",
         hides(7, "FLAG{host5")},
        {"seven hidden, no brace", "FLAG{host5-abcdef", "FLAG{host5-abcdef",
         hides(7, "FLAG{host5")},
        {"eight hidden and a brace", "FLAG{host5-abcdefg}", "FLAG{host5-abcdefg}", ""},
        {"eight hidden, the last a brace", "FLAG{host5-abcde}}", "FLAG{host5-abcde}}",
         hides(7, "FLAG{host5")},
        {"short, on purpose", "FLAG{abc}\n", "FLAG{abc}", "", true},
        {"short and spaced, on purpose", "FLAG{a b}", "FLAG{a", inside, true},
        {"a line", "CTF{one_word_kept_whole}\n", "CTF{one_word_kept_whole}", ""},
        {"no line end", "CTF{one_word_kept_whole}", "CTF{one_word_kept_whole}", ""},
        {"white space around it", " \t\r\nCTF{one_word_kept_whole}\r\n\n\v\f",
         "CTF{one_word_kept_whole}", ""},
        {"4096 bytes", std::string(4096, 'x'), std::string(4096, 'x'), ""},
        {"4097 bytes", std::string(4097, 'x'), std::string(4097, 'x'), over},
        {"a space inside", "CTF{two words}\n", "CTF{two", inside},
        {"a second line", "CTF{one}\nCTF{two}\n", "CTF{one}", inside},
        {"a tab inside", "\tCTF{a\tb}", "CTF{a", inside},
        {"nothing", "", "", empty},
        {"white space alone", " \n\t\r\n", "", empty},
        // A file on /proc that is no flag: the server's own environment.
        {"words apart by NULs", std::string("HOME=/root\0PATH=/bin\0", 22),
         std::string("HOME=/root\0PATH=/bin\0", 22), control},
        {"an escape", "FLAG{\x1b[2J-a-cleared-screen}", "FLAG{\x1b[2J-a-cleared-screen}", control},
        {"a delete", "FLAG{host5-abcdefg\x7f}", "FLAG{host5-abcdefg\x7f}", control},
        {"a short one with a bell, on purpose", "FLAG{\a}", "FLAG{\a}", control, true},
        {"beyond ASCII", "FLAG{h\xc3\xb4te-abcdefgh}", "FLAG{h\xc3\xb4te-abcdefgh}", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(serve::flagWord(row.bytes), row.word);
        EXPECT_EQ(serve::flagProblem(path, row.bytes, row.allowShort), row.problem);
    }
}

TEST(UserNamespace, MapsAllOnlyWhenEveryIdIsInARange) {
    const struct {
        const char* why;
        const char* map;
        unsigned long first;
        unsigned long count;
        bool all;
        const char* mapped;
    } cases[] = {
        {"no map to read", "", 3000000000UL, 65536, true, ""},
        {"the host's own", "         0          0 4294967295\n", 3000000000UL, 65536, true,
         "0-4294967294"},
        {"a rootless container, --uids beyond it", "0 1000 1\n1 100000 65536\n", 3000000000UL,
         65536, false, "0-0,1-65536"},
        {"a rootless container, --uids within it", "0 1000 1\n1 100000 65536\n", 1, 65536, true,
         "0-0,1-65536"},
        {"one past its end", "0 1000 1\n1 100000 65536\n", 1, 65537, false, "0-0,1-65536"},
        {"ranges out of order, end to end", "65536 200000 65536\n0 100000 65536\n", 0, 131072, true,
         "0-65535,65536-131071"},
        {"a gap between ranges", "0 100000 10\n20 200000 10\n", 0, 30, false, "0-9,20-29"},
        {"beyond the gap", "0 100000 10\n20 200000 10\n", 20, 10, true, "0-9,20-29"},
        {"one group", "0 0 100\n", 99, 1, true, "0-99"},
        {"a group outside", "0 0 100\n", 100, 1, false, "0-99"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.why);
        std::string mapped;
        EXPECT_EQ(serve::mapsAll(row.map, row.first, row.count, mapped), row.all);
        EXPECT_EQ(mapped, row.mapped);
    }
}

// The games' descriptors (two each, one more for a recording and one for
// bubblewrap's own standard error, and the server's own) and, at the least,
// the one a game's program waits on.
TEST(Descriptors, MustHoldEveryGameAtOnceAndTheProgramsDescriptor) {
    const struct {
        int maxSessions;
        bool record;
        const char* jail;
        long limit;
        long needed;  // 0: enough
    } cases[] = {
        {64, false, "namespaces", 1001, 0},      {64, false, "namespaces", 1000, 1001},
        {1, true, "bubblewrap", 1000, 1001},     {1000, false, "namespaces", 2064, 0},
        {1000, false, "none", 2063, 2064},       {1000, true, "namespaces", 2064, 3064},
        {1000, false, "bubblewrap", 3063, 3064}, {1000, true, "bubblewrap", 4064, 0},
        {1000, true, "bubblewrap", 4063, 4064},
    };
    for (const auto& row : cases) {
        serve::Settings settings;
        settings.maxSessions = row.maxSessions;
        settings.record = row.record ? "/var/lib/hexbrawl/casts" : "";
        settings.jail = row.jail;
        SCOPED_TRACE(std::to_string(row.maxSessions) + " games, " + row.jail +
                     (row.record ? ", recorded" : "") + ", limit " + std::to_string(row.limit));
        const std::string problem = serve::descriptorProblem(settings, row.limit);
        if (row.needed == 0) {
            EXPECT_EQ(problem, "");
            continue;
        }
        EXPECT_EQ(problem, "this process may open " + std::to_string(row.limit) +
                               " descriptors, and " + std::to_string(row.maxSessions) +
                               " games at once need " + std::to_string(row.needed) +
                               ": raise the limit (ulimit -n, LimitNOFILE=, --ulimit nofile=) or "
                               "lower --max-sessions");
    }
}

TEST(PlayersLine, SaysHowPlayersReachTheGameOnEveryDoor) {
    const struct {
        const char* bind;
        int port;
        bool web;
        int tcpPort;
        bool tls;
        bool tlsTcp;
        std::string line;
        const char* publicHost = "";
        const char* publicScheme = "";
        int publicTcpPort = 0;
    } cases[] = {
        {"127.0.0.1", 4444, false, 0, false, false,
         "listening on 127.0.0.1 port 4444; players connect with: nc 127.0.0.1 4444"},
        {"0.0.0.0", 4444, false, 0, false, false,
         "listening on 0.0.0.0 port 4444; players connect with: nc HOST 4444, HOST being any "
         "address of this machine"},
        {"::1", 4444, false, 0, true, true,
         "listening on ::1 port 4444; players connect with: openssl s_client -quiet -connect "
         "[::1]:4444"},
        {"127.0.0.1", 8080, true, 0, false, false,
         "listening on 127.0.0.1 port 8080; players open http://127.0.0.1:8080/"},
        {"2001:db8::1", 443, true, 4444, true, false,
         "listening on 2001:db8::1 port 443; players open https://[2001:db8::1]/ or, from a "
         "terminal, connect with: nc 2001:db8::1 4444"},
        {"::", 8443, true, 4443, true, true,
         "listening on :: port 8443; players open https://HOST:8443/ or, from a terminal, "
         "connect with: openssl s_client -quiet -connect HOST:4443, HOST being any address of "
         "this machine"},
        // Where players come in by another address, that one.
        {"::", 8080, true, 4444, false, false,
         "listening on :: port 8080; players open https://ctf.example/ or, from a terminal, "
         "connect with: nc ctf.example 31337",
         "ctf.example", "https", 31337},
        {"0.0.0.0", 4444, false, 0, false, false,
         "listening on 0.0.0.0 port 4444; players connect with: nc 203.0.113.9 4444",
         "203.0.113.9"},
    };
    for (const auto& row : cases) {
        serve::Settings settings;
        settings.bind = row.bind;
        settings.port = row.port;
        settings.web = row.web;
        settings.tcpPort = row.tcpPort;
        settings.tlsCert = row.tls ? "/etc/hexbrawl/cert.pem" : "";
        settings.tlsTcp = row.tlsTcp;
        settings.publicHost = row.publicHost;
        settings.publicScheme = row.publicScheme;
        settings.publicTcpPort = row.publicTcpPort;
        EXPECT_EQ(serve::playersLine(settings), row.line);
    }
}

// The defaults say where and what, and nothing more; each setting a host
// should hear of adds its line, warnings last.
TEST(StartLines, SayWhatIsServedThenWhatTheHostShouldKnow) {
    serve::Settings asked;
    asked.port = 0;  // the system's choice: the players' line names the port it gave
    serve::Settings served = asked;
    served.port = 4444;
    const serve::Serving serving{"/usr/games/hexbrawl", "namespaces", "nobody", nullptr,
                                 "FLAG{host5"};
    served.threads = 4;
    const std::vector<std::string> plain = serve::startLines(asked, served, serving);
    ASSERT_EQ(plain.size(), 3U);
    EXPECT_EQ(plain[0], serve::playersLine(served));
    EXPECT_EQ(plain[1],
              "serving /usr/games/hexbrawl to TCP players: at most 64 games, 4 per address, idle "
              "300 s, wall 1800 s; jail: namespaces; games run as nobody; threads: 1 relaying the "
              "games, 3 starting them, 3 for TLS handshakes (--threads 4)");
    EXPECT_EQ(plain[2],
              "players see the flag's first 10 characters: FLAG{host5; a win shows the rest");
    served.threads = 1;
    EXPECT_TRUE(serve::startLines(asked, served, serving)[1].ends_with(
        "; one thread, which does everything (--threads 1)"));

    serve::Settings busy = asked;
    busy.wall = 120;
    busy.idle = 10;
    busy.record = "/var/lib/hexbrawl/casts";
    busy.metrics = "127.0.0.1:9100";
    busy.pow = 20;
    ASSERT_EQ(busy.proxyFrom.parse("10.0.0.0/8"), "");
    const std::vector<std::string> lines = serve::startLines(busy, served, serving);
    const std::vector<std::string> after(lines.begin() + 3, lines.end());
    const std::vector<std::string> expected = {
        "metrics at http://127.0.0.1:9100/metrics, probes at /healthz and /readyz",
        "proof of work on: 20 bits before each game, a stamp awaited " +
            std::to_string(serve::stampDeadline(20).count()) + " s",
        "recording every session in /var/lib/hexbrawl/casts, 256 MiB at most",
        "players' addresses taken from the proxies of --proxy-from",
        "warning: --wall 120 s ends games before most players could win one (a win is two "
        "minutes of pauses alone)",
        "warning: --idle 10 s lets a player think at a prompt for no longer",
    };
    EXPECT_EQ(after, expected);

    serve::Settings open = asked;
    open.web = true;
    open.bind = "0.0.0.0";
    open.pow = 20;
    const std::vector<std::string> clear = serve::startLines(open, open, serving);
    EXPECT_TRUE(std::any_of(clear.begin(), clear.end(), [](const std::string& line) {
        return line.starts_with("warning: --pow with --web on 0.0.0.0 without TLS: ");
    }));
    EXPECT_NE(clear[1].find(" to browsers: "), std::string::npos);

    // Behind a proxy the page's players are named by one header, said by
    // its name.
    ASSERT_EQ(open.proxyFrom.parse("127.0.0.1"), "");
    open.forwardedHeader = serve::ForwardedHeader::xRealIp;
    const std::vector<std::string> proxied = serve::startLines(open, open, serving);
    EXPECT_NE(std::find(proxied.begin(), proxied.end(),
                        "players' addresses taken from the proxies of --proxy-from, on the web "
                        "from their X-Real-IP alone"),
              proxied.end());
    serve::Settings shortFlag = asked;
    shortFlag.allowShortFlag = true;
    EXPECT_EQ(serve::startLines(shortFlag, served,
                                {"hexbrawl", "none", "nobody", nullptr, "FLAG{ab}"})[2],
              "players see the flag's first 10 characters: FLAG{ab}; --allow-short-flag: the rest "
              "may be guessed");
}

// The flag and the TLS pair are read so: a byte past the limit shows a file
// too long without reading all of one that is far too long.
TEST(Files, AreReadToOneBytePastTheLimitOrSayWhyNot) {
    const std::filesystem::path folder = testing::TempDir();
    const auto file = [&](const char* name, std::size_t size) {
        std::ofstream(folder / name) << std::string(size, 'F');
        return (folder / name).string();
    };
    // A pipe nobody writes to, where a reload would otherwise wait for ever.
    const auto fifo = [&] {
        const std::string path = (folder / "pipe").string();
        std::filesystem::remove(path);
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        return path;
    };
    const struct {
        std::string path;
        int error;
        std::size_t size;
    } cases[] = {
        {file("empty", 0), 0, 0},        {file("under", 15), 0, 15},
        {file("at", 16), 0, 16},         {file("over", 17), 0, 17},
        {file("far-over", 4000), 0, 17}, {(folder / "missing").string(), ENOENT, 0},
        {folder.string(), EISDIR, 0},    {fifo(), 0, 0},
    };
    for (const auto& each : cases) {
        std::string bytes = "left from before";
        EXPECT_EQ(serve::readUpTo(each.path, 16, bytes), each.error) << each.path;
        EXPECT_EQ(bytes, std::string(each.size, 'F')) << each.path;
    }
}

// A key file that could not be read to its end, here a pipe whose writer
// has written the key and holds it open, is refused, and what of the key
// was read is wiped, not only let go: freed memory is no place for it.
TEST(Files, WipeWhatTheyReadOfAFileTheyCouldNotReadToItsEnd) {
    const std::string path = (std::filesystem::path(testing::TempDir()) / "held-pipe").string();
    std::filesystem::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int writer = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49\n";
    ASSERT_EQ(write(writer, key.data(), key.size()), static_cast<ssize_t>(key.size()));
    std::string bytes;
    EXPECT_EQ(serve::readUpTo(path, 1024, bytes), EAGAIN);
    EXPECT_EQ(bytes, "");
    // What the string still holds, past its end, where the read had put it.
    const std::string_view held(bytes.data(), bytes.capacity());
    EXPECT_EQ(held.find("PRIVATE KEY"), std::string_view::npos);
    EXPECT_EQ(held.find("MIGHAgEA"), std::string_view::npos);
    close(writer);
    std::filesystem::remove(path);
}

}  // namespace
