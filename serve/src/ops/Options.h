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
    std::string bind = "127.0.0.1";
    std::string jail = "namespaces";
    std::string user = "nobody";
    std::string log;
    std::string record;   // the folder of recordings, if any
    std::string metrics;  // ADDR:PORT of /metrics, if any
    std::string page;
    std::vector<std::string> origins;
    TrustedProxies proxyFrom;  // senders whose word on the player's address is taken
    std::string tlsCert;       // PEM: the certificate and its chain; with tlsKey, TLS on
    std::string tlsKey;        // PEM: its key
    // How this server was started, its program a path: what SIGUSR2 starts.
    std::vector<std::string> command;
    // What players are told to reach, when it is not where the server
    // listens (a proxy or a port mapping in front): --public-address
    // [SCHEME://]HOST[:PORT], read into its parts, and the terminals' port
    // there beside the page's.
    std::string publicScheme;  // "http" or "https" when named; with --web only
    std::string publicHost;    // "" when none is named; an IPv6 address without brackets
    // --jail none, as root: a user of its own for each game, from this
    // range, far above the users a host or its containers hand out.
    unsigned long firstUid = 3000000000UL;
    unsigned long lastUid = 3000065535UL;
    int port = 0;  // 0 until read: kTerminalPort, or kWebPort with --web
    // --public-address's port (0: the scheme's own, else the port listened
    // on), and with --web --public-tcp-port's (0 for --tcp-port's own).
    int publicPort = 0;
    int publicTcpPort = 0;
    int maxSessions = 64;
    int perAddress = 4;
    int idle = 300;
    int wall = 1800;
    int cpu = 10;
    int memory = 64;
    int grace = 60;
    int drain = 1800;       // seconds SIGTERM lets the games in play go on
    int upgradeWait = 30;   // seconds SIGUSR2's successor has to say it serves
    int backlog = 0;        // the system's largest
    int threads = 0;        // in all, one relaying the games; 0 until read: one a core, at least 2
    int tcpPort = 0;        // with --web, players at a terminal too
    int pow = 0;            // bits of hashcash before each game; 0 for none
    int recordTotal = 256;  // MiB the folder may hold
    // The one header the proxies of --proxy-from name a web player in: what nginx's
    // $remote_addr, HAProxy's option forwardfor and Caddy all set.
    ForwardedHeader forwardedHeader = ForwardedHeader::xForwardedFor;
    // Each address's rates; unset, doorRates(perAddress)'s.
    std::optional<Rate> connectionRate;
    std::optional<Rate> handshakeRate;
    std::optional<Rate> gameRate;
    bool noLandlock = false;  // --jail none served where the kernel lacks Landlock
    bool web = false;
    bool allowShortFlag = false;  // a flag hiding fewer than kFlagHidden characters, on purpose
    bool tlsTcp = false;          // TLS on the terminals' port too
};

// The rates each address is held to: those set, else those of --per-address.
DoorRates doorRatesOf(const Settings& settings);

enum class Parsed { run, exitOk, exitBad };

// Reads the settings; on help or version prints to standard output, on a
// mistake prints one line to standard error. Says whether to run.
Parsed parseSettings(int argc, char** argv, Settings& settings);

// How players are told to reach this server, where it listens at
// settings.port (and settings.tcpPort): the host they use, "" when no one
// name is known (bound to every address, and no --public-address); the
// page's address with --web; the terminals' command, or "" where there are
// none; and that command's host and port, for the page to tell.
struct Told {
    std::string host;
    std::string page;
    std::string terminal;
    std::string terminalHost;
    int terminalPort = 0;
};
Told toldAddress(const Settings& settings);

// Whether the page asks for proof of work over plain http on an address
// other than loopback, where its players' browsers see no secure page.
bool powInTheClear(const Settings& settings);

}  // namespace serve
