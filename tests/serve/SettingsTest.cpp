// hexbrawl-serve's settings as a host gives them: the command line over the
// environment over the defaults, and every mistake refused before a player
// comes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "ops/Options.h"

namespace {

serve::Parsed parse(std::vector<std::string> words, serve::Settings& settings) {
    words.insert(words.begin(), "hexbrawl-serve");
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return serve::parseSettings(static_cast<int>(words.size()), argv.data(), settings);
}

TEST(Settings, TheDefaultsAreWhatTheHelpSays) {
    serve::Settings settings;
    ASSERT_EQ(parse({"--flag", "f"}, settings), serve::Parsed::run);
    EXPECT_EQ(settings.port, serve::kTerminalPort);
    EXPECT_EQ(settings.bind, "127.0.0.1");
    EXPECT_EQ(settings.maxSessions, 64);
    EXPECT_EQ(settings.perAddress, 4);
    EXPECT_EQ(settings.backlog, 0);            // the system's largest
    EXPECT_EQ(settings.drain, settings.wall);  // a stop cuts no game short
    EXPECT_TRUE(settings.proxyFrom.empty());
    EXPECT_EQ(settings.forwardedHeader, serve::ForwardedHeader::xForwardedFor);
    serve::Settings web;
    ASSERT_EQ(parse({"--flag", "f", "--web"}, web), serve::Parsed::run);
    EXPECT_EQ(web.port, serve::kWebPort);
    serve::Settings range;
    ASSERT_EQ(parse({"--flag", "f", "--uids", "70000-70099", "--no-landlock"}, range),
              serve::Parsed::run);
    EXPECT_EQ(std::pair(range.firstUid, range.lastUid), std::pair(70000UL, 70099UL));
    EXPECT_TRUE(range.noLandlock);
}

TEST(Settings, TheCommandLineGoesOverTheEnvironment) {
    setenv("HEXBRAWL_PER_ADDRESS", "9", 1);
    setenv("HEXBRAWL_PROXY_FROM", "10.0.0.0/8", 1);
    serve::Settings settings;
    const serve::Parsed parsed = parse({"--flag=f", "--per-address", "2", "--origin",
                                        "https://a.example", "--origin", "https://b.example"},
                                       settings);
    unsetenv("HEXBRAWL_PER_ADDRESS");
    unsetenv("HEXBRAWL_PROXY_FROM");
    ASSERT_EQ(parsed, serve::Parsed::run);
    EXPECT_EQ(settings.perAddress, 2);
    EXPECT_TRUE(settings.proxyFrom.contains(boost::asio::ip::make_address("10.1.2.3")));
    EXPECT_FALSE(settings.proxyFrom.contains(boost::asio::ip::make_address("11.1.2.3")));
    EXPECT_EQ(settings.origins,
              (std::vector<std::string>{"https://a.example", "https://b.example"}));
    // The header in any case, as the proxy's own configuration spells it.
    setenv("HEXBRAWL_FORWARDED", "x-real-ip", 1);
    serve::Settings real;
    const serve::Parsed named = parse({"--flag=f"}, real);
    unsetenv("HEXBRAWL_FORWARDED");
    ASSERT_EQ(named, serve::Parsed::run);
    EXPECT_EQ(real.forwardedHeader, serve::ForwardedHeader::xRealIp);
    serve::Settings standard;
    ASSERT_EQ(parse({"--flag=f", "--forwarded", "forwarded"}, standard), serve::Parsed::run);
    EXPECT_EQ(standard.forwardedHeader, serve::ForwardedHeader::forwarded);
}

TEST(Settings, MistakesAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {},                              // no flag
        {"--flag", "f", "--port", "0"},  // zero switches nothing off
        {"--flag", "f", "--port", "65536"},
        {"--flag", "f", "--max-sessions", "08x"},
        {"--flag", "f", "--idle", "99999999999999"},  // once wrapped around
        {"--flag", "f", "--jail", "chroot"},
        {"--flag", "f", "--web=1"},             // a switch takes no value
        {"--flag", "f", "--tcp-port", "4000"},  // only beside --web
        {"--flag", "f", "--web", "--tcp-port", "8080"},
        {"--flag", "f", "--proxy-from", "10.0.0.1/8"},  // bits past the prefix
        {"--flag", "f", "--proxy-from", ""},
        {"--flag", "f", "--forwarded", "X-Forwarded-For,Forwarded"},  // one, never a fallback
        {"--flag", "f", "--forwarded", "X-Client-IP"},
        {"--flag", "f", "--uids", "0-65535"},  // root among the games' users
        {"--flag", "f", "--uids", "5000-4000"},
        {"--flag", "f", "--uids", "5000-4294967295"},  // the kernel's "no user"
        {"--flag", "f", "--uids", "5000 - 6000"},
        {"--flag", "f", "--uids", "5000"},
        {"--flag", "f", "--nonsense"},
        {"--flag"},
        {"--flag", "f", "--tls-cert", "c.pem"},  // a certificate needs its key
        {"--flag", "f", "--tls-key", "k.pem"},
        {"--flag", "f", "--tls-tcp"},  // TLS on the terminals' port needs the pair
        {"--flag", "f", "--web", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-tcp"},
        {"--flag", "f", "--tls-cert", "", "--tls-key", "k.pem"},
    };
    for (const auto& words : cases) {
        std::string shown;
        for (const auto& word : words) {
            shown += word + " ";
        }
        SCOPED_TRACE(shown);
        serve::Settings settings;
        EXPECT_EQ(parse(words, settings), serve::Parsed::exitBad);
    }
}

TEST(Settings, TlsGoesOnWithItsPairAndOnTheTerminalsPortWhenAsked) {
    serve::Settings plain;
    ASSERT_EQ(
        parse({"--flag", "f", "--tls-cert", "c.pem", "--tls-key", "k.pem", "--tls-tcp"}, plain),
        serve::Parsed::run);
    EXPECT_EQ(plain.tlsCert, "c.pem");
    EXPECT_EQ(plain.tlsKey, "k.pem");
    EXPECT_TRUE(plain.tlsTcp);
    setenv("HEXBRAWL_TLS_TCP", "maybe", 1);
    serve::Settings wrong;
    const serve::Parsed parsed = parse({"--flag", "f", "--tls-cert", "c", "--tls-key", "k"}, wrong);
    unsetenv("HEXBRAWL_TLS_TCP");
    EXPECT_EQ(parsed, serve::Parsed::exitBad);
}

// The page over plain http asks for work where nobody vouches for the page:
// worth a warning, except on loopback, or with TLS on.
TEST(Settings, ProofOfWorkOverPlainHttpIsWarnedOfBeyondLoopback) {
    const struct {
        std::vector<std::string> words;
        bool warned;
    } cases[] = {
        {{"--web", "--pow", "20", "--bind", "0.0.0.0"}, true},
        {{"--web", "--pow", "20", "--bind", "::"}, true},
        {{"--web", "--pow", "20", "--bind", "192.0.2.7"}, true},
        {{"--web", "--pow", "20"}, false},  // 127.0.0.1
        {{"--web", "--pow", "20", "--bind", "::1"}, false},
        {{"--web", "--pow", "20", "--bind", "::ffff:127.0.0.1"}, false},
        {{"--web", "--pow", "20", "--bind", "::", "--tls-cert", "c", "--tls-key", "k"}, false},
        {{"--web", "--bind", "::"}, false},        // no work asked
        {{"--pow", "20", "--bind", "::"}, false},  // terminals only: no page
    };
    for (const auto& [words, warned] : cases) {
        std::vector<std::string> all = {"--flag", "f"};
        all.insert(all.end(), words.begin(), words.end());
        serve::Settings settings;
        ASSERT_EQ(parse(all, settings), serve::Parsed::run);
        EXPECT_EQ(serve::powInTheClear(settings), warned) << settings.bind;
    }
}

// Behind a port mapping or a proxy, players are told the address they use:
// the page's, and the terminals' command, at --public-address.
TEST(Settings, PlayersAreToldThePublicAddressWhereOneIsGiven) {
    const struct {
        std::vector<std::string> words;
        const char* page;  // nullptr: refused
        const char* terminal;
    } cases[] = {
        {{}, "", "nc 127.0.0.1 4444"},
        {{"--bind", "::"}, "", "nc HOST 4444"},
        {{"--public-address", "ctf.example"}, "", "nc ctf.example 4444"},
        {{"--bind", "::", "--public-address", "ctf.example:31337"}, "", "nc ctf.example 31337"},
        {{"--public-address", "[2001:db8::7]:31337", "--tls-cert", "c", "--tls-key", "k",
          "--tls-tcp"},
         "",
         "openssl s_client -quiet -connect [2001:db8::7]:31337"},
        {{"--public-address", "2001:db8::7"}, "", "nc 2001:db8::7 4444"},
        {{"--web"}, "http://127.0.0.1:8080/", ""},
        {{"--web", "--public-address", "127.0.0.1:24101"}, "http://127.0.0.1:24101/", ""},
        {{"--web", "--public-address", "https://ctf.example"}, "https://ctf.example/", ""},
        {{"--web", "--public-address", "https://ctf.example/"}, "https://ctf.example/", ""},
        {{"--web", "--public-address", "http://ctf.example:8000"}, "http://ctf.example:8000/", ""},
        {{"--web", "--public-address", "ctf.example:443", "--tls-cert", "c", "--tls-key", "k"},
         "https://ctf.example/",
         ""},
        {{"--web", "--public-address", "ctf.example", "--tcp-port", "4444"},
         "http://ctf.example:8080/",
         "nc ctf.example 4444"},
        {{"--web", "--public-address", "https://ctf.example", "--tcp-port", "4444",
          "--public-tcp-port", "31337"},
         "https://ctf.example/",
         "nc ctf.example 31337"},
        {{"--public-address", "https://ctf.example"}, nullptr, ""},  // a scheme for the page only
        {{"--web", "--public-tcp-port", "31337"}, nullptr, ""},      // no terminals to tell of
        {{"--public-address", "ctf.example:0"}, nullptr, ""},
        {{"--public-address", "ctf.example:"}, nullptr, ""},
        {{"--public-address", "ctf.example/play"}, nullptr, ""},
        {{"--public-address", "ftp://ctf.example"}, nullptr, ""},
        {{"--public-address", "<b>ctf.example"}, nullptr, ""},  // the page writes it in
        {{"--public-address", "\"x\" content=\""}, nullptr, ""},
        {{"--public-address", "[2001:db8::7"}, nullptr, ""},
        {{"--public-address", "[not:v6]:80"}, nullptr, ""},
        {{"--public-address", ""}, nullptr, ""},
    };
    for (const auto& row : cases) {
        std::vector<std::string> all = {"--flag", "f"};
        all.insert(all.end(), row.words.begin(), row.words.end());
        std::string shown;
        for (const auto& word : row.words) {
            shown += word + " ";
        }
        SCOPED_TRACE(shown);
        serve::Settings settings;
        const serve::Parsed parsed = parse(all, settings);
        if (row.page == nullptr) {
            EXPECT_EQ(parsed, serve::Parsed::exitBad);
            continue;
        }
        ASSERT_EQ(parsed, serve::Parsed::run);
        const serve::Told told = serve::toldAddress(settings);
        EXPECT_EQ(told.page, row.page);
        EXPECT_EQ(told.terminal, row.terminal);
    }
}

}  // namespace
