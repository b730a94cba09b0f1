// hexbrawl-serve's settings: from the command line (--name value or
// --name=value), else from HEXBRAWL_NAME in the environment, else the default.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "door/Forwarded.h"
#include "door/Rates.h"
#include "door/Trusted.h"

namespace serve {

// The ports when none is named: terminals', and the page's with --web.
constexpr int kTerminalPort = 4444;
constexpr int kWebPort = 8080;

struct Settings {
    std::string flag;
    std::string program = "hexbrawl";
    int port = 0;  // 0 until read: kTerminalPort, or kWebPort with --web
    std::string bind = "127.0.0.1";
    std::string jail = "namespaces";
    std::string user = "nobody";
    // --jail none, as root: a user of its own for each game, from this
    // range, far above the users a host or its containers hand out.
    unsigned long firstUid = 3000000000UL;
    unsigned long lastUid = 3000065535UL;
    bool noLandlock = false;  // --jail none served where the kernel lacks Landlock
    int maxSessions = 64;
    int perAddress = 4;
    int idle = 300;
    int wall = 1800;
    int cpu = 10;
    int memory = 64;
    int grace = 60;
    int drain = 1800;      // seconds SIGTERM lets the games in play go on
    int upgradeWait = 30;  // seconds SIGUSR2's successor has to say it serves
    int backlog = 0;       // the system's largest
    std::string log;
    bool web = false;
    int tcpPort = 0;        // with --web, players at a terminal too
    int pow = 0;            // bits of hashcash before each game; 0 for none
    std::string record;     // the folder of recordings, if any
    int recordTotal = 256;  // MiB the folder may hold
    std::string metrics;    // ADDR:PORT of /metrics, if any
    std::string page;
    std::vector<std::string> origins;
    TrustedProxies proxyFrom;  // senders whose word on the player's address is taken
    // The one header they name a web player in: what nginx's
    // $remote_addr, HAProxy's option forwardfor and Caddy all set.
    ForwardedHeader forwardedHeader = ForwardedHeader::xForwardedFor;
    std::string tlsCert;  // PEM: the certificate and its chain; with tlsKey, TLS on
    std::string tlsKey;   // PEM: its key
    bool tlsTcp = false;  // TLS on the terminals' port too
    // How this server was started, its program a path: what SIGUSR2 starts.
    std::vector<std::string> command;
    // Each address's rates; unset, doorRates(perAddress)'s.
    std::optional<Rate> connectionRate;
    std::optional<Rate> handshakeRate;
    std::optional<Rate> gameRate;
};

// The rates each address is held to: those set, else those of --per-address.
DoorRates doorRatesOf(const Settings& settings);

enum class Parsed { run, exitOk, exitBad };

// Reads the settings; on help or version prints to standard output, on a
// mistake prints one line to standard error. Says whether to run.
Parsed parseSettings(int argc, char** argv, Settings& settings);

// Whether the page asks for proof of work over plain http on an address
// other than loopback, where its players' browsers see no secure page.
bool powInTheClear(const Settings& settings);

}  // namespace serve
