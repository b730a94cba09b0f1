// The door's stages in-process, over real loopback connections: what each
// hands on, what it turns away and how that is logged, and the deadline
// they share, which must never be heeded once its stage has moved on.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "door/Door.h"
#include "door/Gate.h"
#include "door/Handshake.h"
#include "door/Preamble.h"
#include "door/Stage.h"
#include "ops/Ledger.h"
#include "ops/Log.h"
#include "ops/Metrics.h"
#include "ops/Options.h"
#include "session/Player.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string readAll(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A stage with nothing to wait for but its deadline.
class Waiting final : public serve::Stage {
public:
    Waiting(asio::io_context& io, serve::Ledger& ledger)
        : Stage(io.get_executor(), ledger, {}, {}) {}
    void arm(std::chrono::milliseconds within) { expiresAfter(within); }
    void moveOn() { disarm(); }
    bool finish() { return end(); }
    int lates = 0;

private:
    void onLate() override { ++lates; }
    void close() override {}
};

// What every stage is built with, a log in a folder of its own, and a pair
// of loopback connections: the server's end and the client's.
class Stages : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hexbrawl-stage-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ASSERT_EQ(serve::openLog((dir_ / "serve.log").string()), "");
        serve::limitLog(64, 1024);
    }
    void TearDown() override {
        static_cast<void>(serve::openLog(""));
        fs::remove_all(dir_);
    }

    // The server's end of a new connection; the client's is client_.
    tcp::socket connect() {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        client_.emplace(io_);
        client_->connect(acceptor.local_endpoint());
        // received() never waits on a server that has nothing more to say.
        const timeval patience{2, 0};
        setsockopt(client_->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        tcp::socket server(io_);
        acceptor.accept(server);
        server.non_blocking(true);
        player_ = client();
        return server;
    }
    void send(std::string_view bytes) { asio::write(*client_, asio::buffer(bytes)); }
    // What the client has been sent, until the server closed its side.
    std::string received() {
        std::string all;
        std::array<char, 4096> some{};
        boost::system::error_code error;
        while (!error) {
            all.append(some.data(), client_->read_some(asio::buffer(some), error));
        }
        return all;
    }
    std::string log() { return readAll(dir_ / "serve.log"); }
    // A terminal port's TLS handshake on a new connection; handed says
    // whether it reached the next stage. No certificate: none of these
    // gets as far as needing one.
    std::shared_ptr<serve::Handshake> startHandshake(bool& handed) {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        tcp::socket accepted = connect();
        auto handshake = std::make_shared<serve::Handshake>(
            std::move(accepted), player_, serve::Ticket{}, ledger_, context, false,
            [&handed](serve::Link, const serve::Peer&, serve::Ticket) { handed = true; });
        handshake->start();
        return handshake;
    }
    // Runs the loop until done says so, for a second at most: the ledger's
    // summary keeps it busy for longer.
    template <class Done>
    void runUntil(Done done, std::chrono::milliseconds within = 1s) {
        io_.restart();
        const auto limit = std::chrono::steady_clock::now() + within;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            io_.run_one_for(10ms);
        }
    }
    serve::Peer client() const {
        return serve::peerOf(client_->local_endpoint().address(), client_->local_endpoint().port());
    }

    fs::path dir_;
    asio::io_context io_;
    serve::Settings settings_;
    serve::Metrics metrics_{"hexbrawl"};
    serve::Ledger ledger_{io_, settings_, metrics_};
    std::optional<tcp::socket> client_;
    serve::Peer player_;  // the client, as the server names it: set by connect() as it returns
};

// A deadline already due when its stage moves on, its handler queued
// behind the one that moved it on, is not heeded: it must not cancel the
// answer the stage is now writing (a web request read just as its
// keep-alive deadline came).
TEST_F(Stages, ADeadlineDueAsTheStageMovesOnIsNotHeeded) {
    for (const bool ends : {false, true}) {
        SCOPED_TRACE(ends ? "the stage ended" : "the stage went on to its next wait");
        auto stage = std::make_shared<Waiting>(io_, ledger_);
        asio::steady_timer before(io_);
        before.expires_after(1ms);
        stage->arm(5ms);
        before.async_wait([&](boost::system::error_code) {
            if (ends) {
                stage->finish();
            } else {
                stage->moveOn();
            }
        });
        std::this_thread::sleep_for(20ms);  // both are due by the time the loop looks
        io_.restart();
        io_.run();
        EXPECT_EQ(stage->lates, 0);
    }
    auto stage = std::make_shared<Waiting>(io_, ledger_);
    stage->arm(1ms);
    io_.restart();
    io_.run();
    EXPECT_EQ(stage->lates, 1) << "a deadline that passes while the stage waits is heeded";
}

// A trusted proxy's header names the player, and not one byte of the game
// after it is taken; a bad header is logged as the proxy's and ends it.
TEST_F(Stages, APreambleNamesThePlayerAndLeavesTheGamesBytes) {
    std::optional<serve::Peer> named;
    std::string left;
    tcp::socket accepted = connect();
    auto preamble = std::make_shared<serve::Preamble>(
        std::move(accepted), player_, serve::Ticket{}, ledger_,
        [&](tcp::socket socket, const serve::Peer& player) {
            named = player;
            socket.non_blocking(false);
            std::array<char, 64> some{};
            left.assign(some.data(), socket.read_some(asio::buffer(some)));
        });
    preamble->start();
    send("PROXY TCP4 192.0.2.7 ");
    io_.poll();
    send("127.0.0.1 5555 4444\r\n3\n");
    runUntil([&] { return named.has_value(); });
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->who, "192.0.2.7 port 5555");
    EXPECT_EQ(left, "3\n");

    named.reset();
    tcp::socket another = connect();
    preamble = std::make_shared<serve::Preamble>(
        std::move(another), player_, serve::Ticket{}, ledger_,
        [&](tcp::socket, const serve::Peer& player) { named = player; });
    preamble->start();
    send("PROXY TCP9 nonsense\r\n");
    runUntil([&] { return log().find("a bad PROXY header") != std::string::npos; });
    EXPECT_FALSE(named.has_value());
    EXPECT_EQ(received(), "");
    EXPECT_NE(log().find("refused " + player_.who + ": a bad PROXY header"), std::string::npos)
        << log();
}

// Where TLS is spoken, what is not TLS is told apart before any handshake:
// a knock with nothing said is a probe, a PROXY header from a sender not
// trusted is refused, and plain words get plain words back on how to
// connect. None of them reaches the next stage.
TEST_F(Stages, AHandshakeTellsProbesProxyHeadersAndPlainWordsApart) {
    const struct {
        const char* name;
        std::string sent;  // empty: the client closes at once
        const char* answer;
        const char* logged;
    } cases[] = {
        {"a probe", "", "", nullptr},
        {"PROXY v1", "PROXY TCP4 192.0.2.7 127.0.0.1 5555 4444\r\n", "",
         "a PROXY header from a sender not trusted"},
        {"PROXY v2", std::string("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16), "",
         "a PROXY header from a sender not trusted"},
        {"plain words", "hello\n", "hexbrawl-serve: this port speaks TLS; connect with: openssl",
         "not TLS"},
        // What OpenSSL would buffer whole before it said a word: 128 KiB.
        {"a ClientHello too long", std::string("\x16\x03\x01\x40\x00\x01\x02\x00\xe4", 9) + "rest",
         "", "a ClientHello of 131300 bytes, over 16 KiB"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string before = log();
        bool handed = false;
        const auto handshake = startHandshake(handed);
        if (row.sent.empty()) {
            client_->shutdown(tcp::socket::shutdown_send);
        } else {
            send(row.sent);
        }
        const std::string probes = metrics_.render(0);
        runUntil([&] { return log() != before || metrics_.render(0) != probes; });
        EXPECT_FALSE(handed);
        EXPECT_EQ(received().rfind(row.answer, 0), 0U);
        const std::string added = log().substr(before.size());
        if (row.logged == nullptr) {
            EXPECT_EQ(added, "");
        } else {
            EXPECT_NE(added.find("refused " + player_.who + ": " + row.logged), std::string::npos)
                << added;
        }
    }
    const std::string counts = metrics_.render(0);
    EXPECT_NE(counts.find("hexbrawl_probes_total 1\n"), std::string::npos) << counts;
}

// The hello's head that comes a few bytes at a time is judged once it has
// all come, not taken on its first byte.
TEST_F(Stages, AHandshakeWaitsForTheWholeHeadOfTheHello) {
    bool handed = false;
    const auto handshake = startHandshake(handed);
    send(std::string("\x16\x03\x01", 3));
    runUntil([] { return false; }, 200ms);  // a while of the loop: nothing to judge yet
    EXPECT_EQ(log(), "");
    send(std::string("\x40\x00\x01\x02\x00\xe4", 6));
    runUntil([&] { return !log().empty(); });
    EXPECT_FALSE(handed);
    EXPECT_NE(log().find("refused " + player_.who + ": a ClientHello of 131300 bytes"),
              std::string::npos)
        << log();
}

// A stamp of at least bits for resource, dated today, found here.
std::string mint(int bits, const std::string& resource) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // hashcash's date: YYMMDD.
    const int date = (utc.tm_year % 100) * 10000 + (utc.tm_mon + 1) * 100 + utc.tm_mday;
    std::string today = std::to_string(date);
    today.insert(0, 6 - today.size(), '0');
    const std::string prefix =
        "1:" + std::to_string(bits) + ":" + today + ":" + resource + "::salt:";
    for (unsigned counter = 0;; ++counter) {
        const std::string stamp = prefix + std::to_string(counter);
        if (serve::zeroBits(stamp) >= bits) {
            return stamp;
        }
    }
}

// The proof of work hands on only a player whose stamp is good for the
// resource they were given; any other stamp gets one line saying why, and
// is logged and counted as a refusal.
TEST_F(Stages, AGateHandsOnOnlyAGoodStampForItsOwnResource) {
    settings_.pow = 4;
    serve::Stamps stamps;
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good ? "its own resource" : "another resource");
        std::optional<serve::Peer> handed;
        bool done = false;
        tcp::socket accepted = connect();
        auto gate = std::make_shared<serve::Gate>(
            std::make_shared<serve::TcpPlayer>(serve::Link(std::move(accepted))), player_,
            serve::Ticket{}, ledger_, stamps,
            [&](const std::shared_ptr<serve::Player>&, const serve::Peer& peer) { handed = peer; },
            [&](serve::Gate*) { done = true; });
        gate->start();
        runUntil([&] { return client_->available() > 0; });
        std::string challenge(client_->available(), '\0');
        client_->read_some(asio::buffer(challenge));
        const std::size_t at = challenge.find("hashcash -mb4 ");
        ASSERT_NE(at, std::string::npos) << challenge;
        const std::string resource =
            challenge.substr(at + 14, challenge.find('\n', at) - (at + 14));
        send(mint(4, good ? resource : resource + "x") + "\n");
        runUntil([&] { return done; });
        EXPECT_TRUE(done);
        EXPECT_EQ(handed.has_value(), good);
        if (!good) {
            gate.reset();
            EXPECT_EQ(received(),
                      "hexbrawl-serve: that was a stamp for another resource; goodbye.\n");
            EXPECT_NE(log().find("refused " + player_.who +
                                 ": proof of work: a stamp for another resource"),
                      std::string::npos)
                << log();
        }
    }
}

// A closed door lets nobody in: each newcomer is told the server is
// stopping, in one line, and none reaches a game.
TEST_F(Stages, AClosedDoorTellsEachNewcomerTheServerIsStopping) {
    serve::Stamps stamps;
    auto caps = std::make_shared<serve::Caps>(serve::DoorLimits{});
    serve::Rates rates(serve::doorRates(4));
    bool played = false;
    serve::Door door({io_, settings_, caps, rates, nullptr, ledger_, stamps, nullptr, nullptr},
                     [&](const std::shared_ptr<serve::Player>&, const serve::Peer&, serve::Ticket) {
                         played = true;
                     });
    door.close();
    tcp::socket accepted = connect();
    door.arrive(std::move(accepted), player_, false);
    runUntil([&] { return !log().empty(); });
    EXPECT_FALSE(played);
    EXPECT_EQ(received(), serve::playerLine(serve::Refusal::stopping, settings_) + "\n");
    EXPECT_TRUE(door.idle());
}

// An open door with nothing in the way hands a terminal player on to a
// game, in their own place in the caps.
TEST_F(Stages, AnOpenDoorHandsATerminalPlayerToAGame) {
    serve::Stamps stamps;
    auto caps = std::make_shared<serve::Caps>(serve::DoorLimits{});
    serve::Rates rates(serve::doorRates(4));
    std::optional<serve::Peer> played;
    serve::Door door(
        {io_, settings_, caps, rates, nullptr, ledger_, stamps, nullptr, nullptr},
        [&](const std::shared_ptr<serve::Player>&, const serve::Peer& peer, serve::Ticket game) {
            EXPECT_TRUE(game);
            played = peer;
        });
    tcp::socket accepted = connect();
    door.arrive(std::move(accepted), player_, false);
    runUntil([&] { return played.has_value(); });
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(played->who, player_.who);
    EXPECT_EQ(caps->games(), 0) << "the game's place goes with its ticket";
}

}  // namespace
