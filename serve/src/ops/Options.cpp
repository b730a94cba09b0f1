/*
 * Turns the environment and the command line into Settings, and words the help and the addresses
 * players are told. One table, options(), drives it: each row has a name, the value to show, a
 * reason and a setter that returns an error or an empty string. parseSettings runs the setters for
 * the environment, then for the command line, stops at the first error, and last checks how the
 * settings fit together. toldAddress reads the port that parseSettings has settled, so it comes
 * after it.
 */
#include "ops/Options.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "door/Caps.h"
#include "door/Gate.h"
#include "door/Handshake.h"
#include "door/WebConnection.h"

namespace serve {
namespace {

// Joined at compile time, so the build must define HEXBRAWL_VERSION as a string literal.
constexpr const char* kVersion = "hexbrawl-serve " HEXBRAWL_VERSION;

// A row of the table. An empty value is what marks a switch, for the parser as for the help, so an
// option that takes a value needs some text there even when it has no default.
struct Option {
    const char* name;   // without the leading --
    std::string value;  // the default, or what the help calls the value; "" for a switch
    std::string about;  // why the default, for --help
    std::function<std::string(Settings&, const std::string&)> set;  // returns an error
};

// The defaults, said once: Settings' own.
const Settings kDefaults;

// Reads a plain decimal within low to high. On an error into keeps what it had, and the message
// names the option, its range and the text given.
std::string number(const char* name, const std::string& text, int low, int high, int& into) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    std::string said =
        std::string("--") + name + " takes a whole number from " + range + ", not '" + text + "'";
    // Nine digits at most fit an int, so the conversion below cannot overflow. Signs, spaces and
    // an empty text are refused here: "-5" and "+5" are not numbers to this function.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return said;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);  // decimal: 08 is eight
    if (value < low || value > high) {
        return said;
    }
    into = static_cast<int>(value);
    return {};
}

std::string text(const char* name, const std::string& given, std::string& into) {
    // A variable set to nothing, such as HEXBRAWL_LOG=, is therefore an error and does not mean
    // the default.
    if (given.empty()) {
        return std::string("--") + name + " needs a value (see --help)";
    }
    into = given;
    return {};
}

// max-sessions becomes HEXBRAWL_MAX_SESSIONS. It holds for lower-case letters and hyphens alone: a
// digit or a capital in an option's name would come out as some other character.
std::string environmentName(const char* name) {
    std::string variable = "HEXBRAWL_";
    for (const char* c = name; *c != '\0'; ++c) {
        variable += *c == '-' ? '_' : static_cast<char>(*c - 'a' + 'A');
    }
    return variable;
}

// FIRST-LAST, from 1000 (clear of the system's users) to the last uid.
bool userRange(const std::string& given, unsigned long& first, unsigned long& last) {
    // Both numbers must fill the text exactly: in 20000-29999 the first has to stop at the dash
    // and the second at the end, so "20000-29999x" fails. They are written as they are read,
    // before their range is checked, so after a false they may hold refused values, and the caller
    // must give up.
    const char* end = given.data() + given.size();
    const auto [dash, firstOk] = std::from_chars(given.data(), end, first);
    if (firstOk != std::errc() || dash == end || *dash != '-') {
        return false;
    }
    const auto [rest, lastOk] = std::from_chars(dash + 1, end, last);
    // The top is one short of 4294967295, which is -1 as a uid_t and tells calls such as setreuid
    // to leave the user as it is.
    return lastOk == std::errc() && rest == end && first >= 1000 && first <= last &&
           last <= 4294967294UL;
}

// RATE,BURST: so many a second, so many at once; 0 for no limit.
std::string rate(const char* name, const std::string& given, std::optional<Rate>& into) {
    // No limit is stored as a Rate of its own. Leaving the optional empty would mean "not told",
    // and doorRatesOf would then put in the rate worked out from --per-address.
    if (given == "0") {
        into = Rate{};
        return {};
    }
    std::string said = std::string("--") + name +
                       " takes RATE,BURST (so many a second, so many at once: whole "
                       "numbers from 1 to 1000000, BURST at least 1) or 0 for no limit, not '" +
                       given + "'";
    const std::size_t comma = given.find(',');
    if (comma == std::string::npos) {
        return said;
    }
    int perSecond = 0;
    int burst = 0;
    // "8,32" gives 8 a second and 32 at once. The text after the first comma must be digits to its
    // end, so "8,32,1" fails. The errors of number() are only tested, not shown, since they speak
    // of a single number.
    if (!number(name, given.substr(0, comma), 1, 1000000, perSecond).empty() ||
        !number(name, given.substr(comma + 1), 1, 1000000, burst).empty()) {
        return said;
    }
    into = Rate{static_cast<double>(perSecond), static_cast<double>(burst)};
    return {};
}

// Writes a rate in the form that rate() reads, for the help. The casts drop any fraction.
std::string rateText(const Rate& rate) {
    return std::to_string(static_cast<long>(rate.perSecond)) + "," +
           std::to_string(static_cast<long>(rate.burst));
}

// A switch: given alone on the command line it reads as 1.
std::string yesOrNo(const char* name, const std::string& given, bool& into) {
    // The words are matched exactly: "on", "YES" and an empty variable are refused.
    if (given != "1" && given != "0" && given != "yes" && given != "no" && given != "true" &&
        given != "false") {
        return std::string("--") + name + " takes no value, and " + environmentName(name) +
               " is 1 or 0, not '" + given + "'";
    }
    // 0, no and false matter for the environment alone. On the command line a switch can only be
    // given as on, so one set in the environment cannot be turned off there.
    into = given == "1" || given == "yes" || given == "true";
    return {};
}

// [SCHEME://]HOST[:PORT], as players type it: a name, an IPv4 address or
// an IPv6 one in brackets (or bare, with no port), and nothing after it.
std::string publicAddress(const std::string& given, Settings& s) {
    std::string said =
        "--public-address takes [http[s]://]HOST[:PORT], such as "
        "ctf.example:4444 or https://ctf.example, not '" +
        given + "'";
    // Cut down from the front: first the scheme, then host and port are parted. Settings are
    // written at the very end, so an error leaves them as they were.
    std::string rest = given;
    std::string scheme;
    if (const std::size_t colon = rest.find("://"); colon != std::string::npos) {
        scheme = rest.substr(0, colon);
        rest = rest.substr(colon + 3);
        if (scheme != "http" && scheme != "https") {
            return said;
        }
        if (!rest.empty() && rest.back() == '/') {
            rest.pop_back();
        }
    }
    std::string host = rest;
    std::string port;
    // In brackets, the port can only follow "]:". "[2001:db8::1]:4444" gives 2001:db8::1 and 4444,
    // "[2001:db8::1]" gives no port, and a colon with nothing after it is refused.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
            return said;
        }
        host = rest.substr(1, close - 1);
        port = close + 1 < rest.size() ? rest.substr(close + 2) : "";
        if (port.empty() && close + 1 < rest.size()) {
            return said;
        }
    } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
        // Exactly one colon parts a name or an IPv4 address from its port. Two or more without
        // brackets are a bare IPv6 address, which stays whole in host and has no port.
        host = rest.substr(0, rest.find(':'));
        port = rest.substr(rest.find(':') + 1);
        if (port.empty()) {
            return said;
        }
    }
    boost::system::error_code error;
    // A colon left in the host means IPv6, and Boost parses it. Anything else is checked by its
    // characters only, so names and IPv4 addresses pass the same way.
    if (host.find(':') != std::string::npos) {
        static_cast<void>(boost::asio::ip::make_address_v6(host, error));
    } else if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789.-") != std::string::npos) {
        error = boost::asio::error::invalid_argument;
    }
    // Stays 0 when no port was given, which toldAddress reads as "not told".
    int value = 0;
    if (host.empty() || error ||
        (!port.empty() && !number("public-address", port, 1, 65535, value).empty())) {
        return said;
    }
    // All three are set together, so an address on the command line replaces the whole of one from
    // the environment: its scheme and port do not linger when the new one has none.
    s.publicScheme = scheme;
    s.publicHost = host;
    s.publicPort = value;
    return {};
}

// The order of the rows is the order of the help and of the environment's reading. The setters
// capture nothing and write only to the Settings they are given, so the table can be built afresh
// for each use. Where a default is shown it comes from kDefaults or a constant, so that the help
// cannot drift from it.
std::vector<Option> options() {
    return {
        {"flag", "FILE",
         "the flag.txt to serve; required. Read at start and again on SIGHUP, for new games. "
         "Every game shows its player the flag's first ten characters: the rest, at least eight "
         "besides a closing brace, is what a win shows",
         [](Settings& s, const std::string& v) { return text("flag", v, s.flag); }},
        {"allow-short-flag", "",
         "serve a flag that hides fewer than eight characters after the ten every player sees, "
         "knowing that they may be guessed",
         [](Settings& s, const std::string& v) {
             return yesOrNo("allow-short-flag", v, s.allowShortFlag);
         }},
        {"program", kDefaults.program,
         "the game: hexbrawl (the default) or hexbrawl-lists, beside this program, or a path; "
         "read again on SIGHUP, for new games",
         [](Settings& s, const std::string& v) { return text("program", v, s.program); }},
        {"port", std::to_string(kTerminalPort),
         "the port to listen on (" + std::to_string(kWebPort) + " with --web)",
         [](Settings& s, const std::string& v) { return number("port", v, 1, 65535, s.port); }},
        {"bind", kDefaults.bind,
         "the address to listen on: loopback unless told; :: for every address, IPv4 too",
         [](Settings& s, const std::string& v) { return text("bind", v, s.bind); }},
        {"jail", kDefaults.jail,
         "each game alone in namespaces the server makes; bubblewrap to have bubblewrap make "
         "them; none where the host's container is the jail, and Landlock holds each game to its "
         "files. In every jail a game cannot fork, connect, signal or write",
         [](Settings& s, const std::string& v) {
             // A jail's name is checked against this list here, so a new kind of jail has to be
             // added to the test and to its message.
             if (v != "namespaces" && v != "bubblewrap" && v != "none") {
                 return "--jail is bubblewrap or none, or namespaces (the default), not '" + v +
                        "'";
             }
             s.jail = v;
             // Spelled out, not {}: the lambda's return type is deduced, and both of its returns
             // must give the same type.
             return std::string();
         }},
        {"user", kDefaults.user,
         "whom the games run as when this runs as root; they never run as root",
         [](Settings& s, const std::string& v) { return text("user", v, s.user); }},
        {"uids", "FIRST-LAST",
         "with --jail none as root, the users the games run as, one each (" +
             std::to_string(kDefaults.firstUid) + "-" + std::to_string(kDefaults.lastUid) +
             " unless told), in the group of --user. Keep the range clear of every user of the "
             "host",
         [](Settings& s, const std::string& v) {
             if (!userRange(v, s.firstUid, s.lastUid)) {
                 return "--uids takes FIRST-LAST, users from 1000 to 4294967294, not '" + v + "'";
             }
             return std::string();
         }},
        {"no-landlock", "",
         "with --jail none, serve where the kernel has no Landlock, knowing that each game may "
         "then read whatever its user may; where it has Landlock, Landlock holds all the same",
         [](Settings& s, const std::string& v) { return yesOrNo("no-landlock", v, s.noLandlock); }},
        {"max-sessions", std::to_string(kDefaults.maxSessions),
         "games at once; a player beyond that is told the server is full",
         [](Settings& s, const std::string& v) {
             return number("max-sessions", v, 1, 65536, s.maxSessions);
         }},
        {"per-address", std::to_string(kDefaults.perAddress),
         "games at once from one address (one /64 for IPv6): a household still plays, one client "
         "cannot fill the server",
         [](Settings& s, const std::string& v) {
             return number("per-address", v, 1, 65536, s.perAddress);
         }},
        {"conn-rate", rateText(doorRates(kDefaults.perAddress).connections),
         "new connections an address may open, as RATE,BURST: so many a second, so many at "
         "once (unless set, 8 and 32 for each game of --per-address, so that a room behind one "
         "address reloads its pages together). Past it a connection is reset as it is taken; 0 "
         "for no limit",
         [](Settings& s, const std::string& v) { return rate("conn-rate", v, s.connectionRate); }},
        {"tls-rate", rateText(doorRates(kDefaults.perAddress).handshakes),
         "TLS handshakes an address may begin, RATE,BURST (unless set, 4 and 8 for each game of "
         "--per-address: a handshake costs the server a millisecond of CPU, the client next to "
         "nothing). Past it the connection is reset unread",
         [](Settings& s, const std::string& v) { return rate("tls-rate", v, s.handshakeRate); }},
        {"game-rate", rateText(doorRates(kDefaults.perAddress).games),
         "games an address may start, RATE,BURST (unless set, 1 and 4 for each game of "
         "--per-address: each of its games started four times at once, and one a second). Past "
         "it the player is told to try again in a few seconds",
         [](Settings& s, const std::string& v) { return rate("game-rate", v, s.gameRate); }},
        {"idle", std::to_string(kDefaults.idle),
         "seconds a player may leave the game waiting for an answer; the game's pauses never count",
         [](Settings& s, const std::string& v) { return number("idle", v, 3, 86400, s.idle); }},
        {"wall", std::to_string(kDefaults.wall),
         "seconds a session may last: a won game is two minutes of pauses alone, and players think",
         [](Settings& s, const std::string& v) { return number("wall", v, 1, 86400, s.wall); }},
        {"cpu", std::to_string(kDefaults.cpu),
         "CPU seconds of a game: a whole game uses milliseconds",
         [](Settings& s, const std::string& v) { return number("cpu", v, 1, 3600, s.cpu); }},
        {"memory", std::to_string(kDefaults.memory),
         "MiB of address space for a game: hexbrawl needs 1, hexbrawl-lists about 6 mapped",
         [](Settings& s, const std::string& v) { return number("memory", v, 8, 4096, s.memory); }},
        {"grace", std::to_string(kDefaults.grace),
         "seconds a player may leave the game's output unread, or the game may run on once the "
         "player has closed their side",
         [](Settings& s, const std::string& v) { return number("grace", v, 0, 3600, s.grace); }},
        {"drain", std::to_string(kDefaults.drain),
         "seconds that SIGTERM, or SIGUSR2 once the new server serves, lets the games in play go "
         "on to their own end before the rest are stopped: the wall's own, so that a stop cuts no "
         "game short. 0 stops at once; a second SIGTERM, or SIGINT, always does",
         [](Settings& s, const std::string& v) { return number("drain", v, 0, 86400, s.drain); }},
        {"upgrade-wait", std::to_string(kDefaults.upgradeWait),
         "seconds the server that SIGUSR2 starts has to say it serves, before it is stopped and "
         "this one serves on",
         [](Settings& s, const std::string& v) {
             return number("upgrade-wait", v, 1, 3600, s.upgradeWait);
         }},
        {"backlog", std::to_string(kDefaults.backlog),
         "connections the kernel holds while the server takes them; 0 for the most the system "
         "allows (net.core.somaxconn)",
         [](Settings& s, const std::string& v) {
             return number("backlog", v, 0, 65535, s.backlog);
         }},
        {"threads", "N",
         "N: one thread relays every game, N - 1 start the games and N - 1 compute the TLS "
         "handshakes, so that no start or handshake holds up a game in play. Unless told, N is "
         "the cores it may run on, at least 6 (a starter mostly waits for its game's set-up); 1 "
         "does everything on one thread",
         [](Settings& s, const std::string& v) {
             return number("threads", v, 1, 1024, s.threads);
         }},
        {"pow", std::to_string(kDefaults.pow),
         "bits of proof of work before each game, a hashcash stamp (0: none). 20 costs hashcash "
         "a few hundredths of a second, the page a few seconds, the server a microsecond",
         [](Settings& s, const std::string& v) { return number("pow", v, 0, 30, s.pow); }},
        {"record", "DIR",
         "record each session in this folder as an asciicast file (asciinema play FILE), 0600: a "
         "won game shows the whole flag. The folder is the server's own, 0700, made so when "
         "missing (its parent must be there). Each file stops at 1 MiB",
         [](Settings& s, const std::string& v) { return text("record", v, s.record); }},
        {"record-total", std::to_string(kDefaults.recordTotal),
         "MiB the recordings may take together; past it the oldest go, and the log says so",
         [](Settings& s, const std::string& v) {
             return number("record-total", v, 1, 1048576, s.recordTotal);
         }},
        {"metrics", "ADDR:PORT",
         "serve /metrics there in Prometheus' text format: sessions, endings, refusals, "
         "durations. Keep it off the players' network",
         [](Settings& s, const std::string& v) { return text("metrics", v, s.metrics); }},
        {"log", "FILE",
         "the log, one line as each session starts and ends and for each refusal (default: "
         "standard "
         "error); never followed through a link",
         [](Settings& s, const std::string& v) { return text("log", v, s.log); }},
        {"web", "",
         "serve browsers: the page over plain HTTP (https with --tls-cert) and a game per "
         "WebSocket (HEXBRAWL_WEB=1)",
         [](Settings& s, const std::string& v) { return yesOrNo("web", v, s.web); }},
        {"tcp-port", "PORT",
         "with --web, serve players at a terminal on this port too, and tell the page's players "
         "so (nc HOST PORT)",
         [](Settings& s, const std::string& v) {
             // The least is 1 because 0 in tcpPort stands for no terminals' port; the checks in
             // parseSettings and toldAddress rely on that.
             return number("tcp-port", v, 1, 65535, s.tcpPort);
         }},
        {"public-address", "ADDR",
         "the address players are told to reach (the start-up line, the page's terminal line, "
         "the hints to a wrong port) when it is not where this listens: a proxy's or a port "
         "mapping's, such as ctf.example:4444, or https://ctf.example with --web. The port is "
         "the one listened on unless told (the scheme's own when one is given)",
         [](Settings& s, const std::string& v) { return publicAddress(v, s); }},
        {"public-tcp-port", "PORT",
         "with --web, --tcp-port's own port as players reach it at the public address",
         [](Settings& s, const std::string& v) {
             return number("public-tcp-port", v, 1, 65535, s.publicTcpPort);
         }},
        {"page", "DIR",
         "with --web, the page to serve (default: the one installed with this program)",
         [](Settings& s, const std::string& v) { return text("page", v, s.page); }},
        {"proxy-from", "CIDRS",
         "proxies believed on where players come from, as CIDR[,CIDR...]: over TCP they must send "
         "a PROXY header (v1 or v2), on the web the header of --forwarded is read. Anyone "
         "else's is never believed",
         [](Settings& s, const std::string& v) { return s.proxyFrom.parse(v); }},
        {"forwarded", "HEADER",
         "the one header the proxies of --proxy-from name a web player in: X-Forwarded-For "
         "unless told, or Forwarded or X-Real-IP. No other is ever read, so the proxy must set "
         "this one itself, over the player's own",
         [](Settings& s, const std::string& v) {
             const auto header = forwardedHeaderNamed(v);
             if (!header) {
                 return "--forwarded takes one header, X-Forwarded-For, Forwarded or X-Real-IP, "
                        "not '" +
                        v + "'";
             }
             s.forwardedHeader = *header;
             return std::string();
         }},
        {"tls-cert", "FILE",
         "with --tls-key, TLS: the certificate in PEM, its chain after it. The web port serves "
         "https and wss; both are read again on SIGHUP",
         [](Settings& s, const std::string& v) { return text("tls-cert", v, s.tlsCert); }},
        {"tls-key", "FILE", "the certificate's private key in PEM, unencrypted; never logged",
         [](Settings& s, const std::string& v) { return text("tls-key", v, s.tlsKey); }},
        {"tls-tcp", "",
         "TLS on the terminals' port too (--port, or --tcp-port with --web): players connect "
         "with openssl s_client -quiet -connect HOST:PORT or ncat --ssl HOST PORT",
         [](Settings& s, const std::string& v) { return yesOrNo("tls-tcp", v, s.tlsTcp); }},
        {"origin", "URL",
         "with --web, a page elsewhere allowed to open games, such as https://ctf.example; "
         "repeat for more. The server's own page always may",
         [](Settings& s, const std::string& v) {
             if (v.empty()) {
                 return std::string("--origin needs a value (see --help)");
             }
             // SCHEME://HOST[:PORT] and nothing more, as a browser sends it.
             const std::size_t host = v.find("://");
             const std::string scheme = host == std::string::npos ? "" : v.substr(0, host);
             const std::string rest = host == std::string::npos ? "" : v.substr(host + 3);
             // A path, a query or even a closing slash is refused, because the Origin header a
             // browser sends for a page carries none of them. A colon at the end would be a port
             // left out.
             if ((scheme != "http" && scheme != "https") || rest.empty() ||
                 rest.find_first_of("/?# ") != std::string::npos || rest.back() == ':') {
                 return "--origin takes a page's origin, such as https://ctf.example or "
                        "http://203.0.113.5:8080, not '" +
                        v + "'";
             }
             // Added, not replaced: an origin from the environment stays when the command line
             // names more.
             s.origins.push_back(v);
             return std::string();
         }},
    };
}

// Breaks about into lines of at most width characters.
std::vector<std::string> wrapped(const std::string& about, std::size_t width) {
    // Fills each line with as many words as fit. At a width of 10, "aaaa bbbb cc" gives "aaaa
    // bbbb" (4 + 1 + 4 is 9) and then "cc", since 9 + 1 + 2 is 12. A word longer than the width is
    // not cut but gets a line to itself.
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (start < about.size()) {
        std::size_t end = about.find(' ', start);
        if (end == std::string::npos) {
            end = about.size();
        }
        const std::string word = about.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        start = end + 1;
    }
    // Pushed even when empty, so there is at least one line; printHelp takes lines[0] without
    // looking.
    lines.push_back(line);
    return lines;
}

// Runs once the whole command line has been read, so that the port, the rates and the door's
// limits fit the options given beside --help. The other rows show their defaults, not what was
// set.
void printHelp(const Settings& settings) {
    const bool web = settings.web;
    std::printf(
        "Serves Hexbrawl: every connection gets a game of its own, jailed and held to the limits "
        "below,\n"
        "and is told in one line why its game ended. Every game begins by showing its player the "
        "flag's\nfirst ten characters; a win shows the rest.\n\n"
        "  hexbrawl-serve --flag FILE [--port 4444] [option ...]\n"
        "  hexbrawl-serve --web --flag FILE [--port 8080] [option ...]\n\n"
        "Each option is --name VALUE or --name=VALUE, or HEXBRAWL_NAME in the environment;\n"
        "the defaults%s and why:\n",
        web ? " with --web" : "");
    for (const Option& option : options()) {
        const std::string_view name = option.name;
        std::string left = std::string("--") + option.name;
        // The rates as they are at these settings' --per-address.
        const DoorRates rates = doorRatesOf(settings);
        // These four are worked out from the settings: --port depends on --web, and the rates on
        // --per-address or on what was given for them. The table's own value is what they are
        // without either.
        std::string value = web && name == "port" ? std::to_string(kWebPort)
                            : name == "conn-rate" ? rateText(rates.connections)
                            : name == "tls-rate"  ? rateText(rates.handshakes)
                            : name == "game-rate" ? rateText(rates.games)
                                                  : option.value;
        // Tests the table's value, since an empty one marks a switch, which is shown by its name
        // alone.
        if (!option.value.empty()) {
            left += " " + value;
        }
        const std::vector<std::string> lines = wrapped(option.about, 44);
        // Two spaces, 24 and 27 characters make 53, the indent of the lines that follow: change
        // one and the other must follow. printf pads but does not cut, so a longer name pushes its
        // text to the right.
        std::printf("  %-24s%-27s%s\n", left.c_str(), environmentName(option.name).c_str(),
                    lines[0].c_str());
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::printf("%53s%s\n", "", lines[i].c_str());
        }
    }
    std::printf("  %-24s%-27s%s\n  %-24s%-27s%s\n", "--version", "", "says which version this is",
                "--help", "", "this help");
    const DoorLimits door = doorLimits(settings.maxSessions, settings.perAddress);
    // With no proof of work set there is no deadline to show, so the line gives the one for 20
    // bits, and says so by naming the bits.
    const int bits = settings.pow > 0 ? settings.pow : 20;
    std::printf(
        "\nConnections that are not games yet (web requests, handshakes, proofs of work, PROXY "
        "headers)\n"
        "are capped apart: at these settings %d from one address (one IPv6 /64) and %d in all.\n"
        "A kept-alive web connection waits %d s for its next request; a stamp is awaited %d s at\n"
        "--pow %d, five times what a slow phone needs; a TLS handshake, %d s.\n",
        door.doorPerAddress, door.door, static_cast<int>(kKeepAlive.count()),
        static_cast<int>(stampDeadline(bits).count()), bits,
        static_cast<int>(kHandshakeDeadline.count()));
    // This text is itself printf's format, so a percent sign added to it would have to be doubled.
    std::printf(
        "\nSIGTERM drains: the games in play end by themselves (--drain), newcomers are told to "
        "come back;\n"
        "a second SIGTERM, or SIGINT, tells every player the server is stopping, ends every game "
        "and exits 0.\n"
        "SIGHUP reopens the log and reads --flag, --program, --tls-cert and --tls-key again:\n"
        "new games and connections get them, games in play keep what they started with, and\n"
        "whatever fails the checks made at start is logged and left as it was.\n"
        "SIGUSR2 upgrades in place: the program at the path this one was started from, with the "
        "same\n"
        "arguments, is handed the listening sockets; once it serves, this one drains.\n"
        "Sockets handed over as systemd does (LISTEN_FDS) are named by LISTEN_FDNAMES: tcp, web, "
        "metrics;\n"
        "unnamed ones are --port, then --tcp-port. A port no socket is handed for is opened "
        "here.\n"
        "Exit status: 0 when stopped, 1 when the port cannot be had, 2 on a setting it cannot "
        "use.\n");
}

// Goes straight to standard error, because the settings, the log's path among them, are still
// being read when it is called.
bool fail(const std::string& error) {
    static_cast<void>(std::fprintf(stderr, "hexbrawl-serve: %s\n", error.c_str()));
    return false;
}

}  // namespace

// Each rate is taken by itself: one that was given wins, a 0 for no limit included, and the others
// still follow --per-address.
DoorRates doorRatesOf(const Settings& settings) {
    DoorRates rates = doorRates(settings.perAddress);
    rates.connections = settings.connectionRate.value_or(rates.connections);
    rates.handshakes = settings.handshakeRate.value_or(rates.handshakes);
    rates.games = settings.gameRate.value_or(rates.games);
    return rates;
}

// Returns run when settings are complete and agree with each other. After exitBad one line has
// been written to standard error and settings may be half filled, so they must not be used.
Parsed parseSettings(int argc, char** argv, Settings& settings) {
    const std::vector<Option> all = options();
    // The environment first, then the command line over it.
    for (const Option& option : all) {
        // Each variable that is set has to be valid, even when the command line gives the same
        // option again: a bad one ends the start here, before --help or --version is looked at.
        const char* value = std::getenv(environmentName(option.name).c_str());
        if (value != nullptr) {
            const std::string error = option.set(settings, value);
            if (!error.empty()) {
                fail(error + " (from " + environmentName(option.name) + ")");
                return Parsed::exitBad;
            }
        }
    }
    bool help = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "-h" || word == "--help") {
            // Only noted, so that options after it still shape the help: "--help --web" shows the
            // web port. A bad option later on the line is still an error.
            help = true;
            continue;
        }
        // Answered at once, and what follows it is not read; an error in a word before it would
        // have ended the start already.
        if (word == "--version") {
            std::printf("%s\n", kVersion);
            return Parsed::exitOk;
        }
        std::string value;
        bool inlineValue = false;
        // Cut at the first equals sign, so the value may hold more of them: --record=a=b gives
        // "a=b". Words that do not begin with two hyphens stay whole.
        if (const std::size_t equals = word.find('=');
            word.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = word.substr(equals + 1);
            word.resize(equals);
            inlineValue = true;
        }
        const Option* found = nullptr;
        for (const Option& option : all) {
            // The whole name has to match, as abbreviations are not taken. found points into all,
            // which must therefore stay unchanged while the loop runs.
            if (word == std::string("--") + option.name) {
                found = &option;
            }
        }
        // Words that are no option at all, such as a bare file name, end here too.
        if (found == nullptr) {
            fail("unknown option " + word + " (see --help)");
            return Parsed::exitBad;
        }
        // An empty value marks a switch: it takes nothing from the next word, and --web=1 is
        // refused.
        if (found->value.empty()) {
            if (inlineValue) {
                fail(word + " takes no value");
                return Parsed::exitBad;
            }
            value.assign(1, '1');  // not = "1": g++ 12 warns falsely of overlap there
        } else if (!inlineValue) {
            if (i + 1 >= argc) {
                fail(word + " needs a value (see --help)");
                return Parsed::exitBad;
            }
            // The next word is the value whatever it looks like, so "--flag --web" names a file
            // called --web. Moving i on keeps it from being read as an option.
            value = argv[++i];
        }
        // The same setters as for the environment, run later, so that the command line wins; of an
        // option given twice, the last counts, except where a setter adds to a list, as --origin
        // does.
        const std::string error = found->set(settings, value);
        if (!error.empty()) {
            fail(error);
            return Parsed::exitBad;
        }
    }
    // Before the checks below, so that --help works without --flag or with options that do not go
    // together.
    if (help) {
        printHelp(settings);
        return Parsed::exitOk;
    }
    // 0 means not told, as the setter takes 1 at the least. It is settled only now because --web
    // may come after --port's place on the line, and before the comparison with --tcp-port, which
    // needs the real port.
    if (settings.port == 0) {
        settings.port = settings.web ? kWebPort : kTerminalPort;
    }
    if (settings.flag.empty()) {
        fail("say which flag to serve: --flag FILE");
        return Parsed::exitBad;
    }
    if (settings.tcpPort != 0 && !settings.web) {
        fail("--tcp-port goes with --web; without it, --port is the terminal players' port");
        return Parsed::exitBad;
    }
    // True when exactly one of the two is missing; both or neither is fine.
    if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
        fail("--tls-cert and --tls-key go together: the certificate and its key");
        return Parsed::exitBad;
    }
    // The certificate alone is tested, since the check above has made sure that the key comes with
    // it.
    if (settings.tlsTcp && settings.tlsCert.empty()) {
        fail("--tls-tcp needs the certificate and its key: --tls-cert FILE --tls-key FILE");
        return Parsed::exitBad;
    }
    if (settings.tlsTcp && settings.web && settings.tcpPort == 0) {
        fail("--tls-tcp with --web is for the terminals' --tcp-port, and there is none");
        return Parsed::exitBad;
    }
    if (!settings.publicScheme.empty() && !settings.web) {
        fail("--public-address takes a scheme (" + settings.publicScheme +
             "://) only with --web: terminals are told HOST and PORT");
        return Parsed::exitBad;
    }
    // A --tcp-port without --web was refused above, so this test covers both of the options its
    // message names.
    if (settings.publicTcpPort != 0 && settings.tcpPort == 0) {
        fail(
            "--public-tcp-port goes with --web and --tcp-port: the terminals' port as players "
            "reach it");
        return Parsed::exitBad;
    }
    // The port is no longer 0 here, so a --tcp-port that was not given cannot match it. A clash
    // with the default port is caught as well as one between two given ports.
    if (settings.tcpPort == settings.port) {
        fail("--tcp-port and --port are both " + std::to_string(settings.port) +
             "; the page and the terminals need a port each");
        return Parsed::exitBad;
    }
    return Parsed::run;
}

// Works out what players are told from what was named publicly, or else from where the server
// listens. The page stays empty without --web, and the terminals' fields keep their defaults when
// no terminal port is served. settings.port must be settled first, as parseSettings does.
Told toldAddress(const Settings& settings) {
    Told told;
    const std::string& bind = settings.bind;
    const bool named = !settings.publicHost.empty();
    // Bound to every address, and no address named, the players' line
    // names none of them.
    const bool everywhere = !named && (bind == "0.0.0.0" || bind == "::");
    told.host = named ? settings.publicHost : everywhere ? "" : bind;
    // HOST stands in the lines for players to fill in when no single address can be named.
    const std::string bare = told.host.empty() ? "HOST" : told.host;
    // An IPv6 address needs brackets wherever a port follows it after a colon, as in a URL or for
    // openssl. nc takes the port as a word of its own, so it gets the bare form.
    const std::string bracketed = bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
    if (settings.web) {
        const std::string scheme = !settings.publicScheme.empty() ? settings.publicScheme
                                   : settings.tlsCert.empty()     ? "http"
                                                                  : "https";
        const int port = settings.publicPort != 0         ? settings.publicPort
                         : !settings.publicScheme.empty() ? (scheme == "https" ? 443 : 80)
                                                          : settings.port;
        const bool usual = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
        told.page = scheme + "://" + bracketed + (usual ? "" : ":" + std::to_string(port)) + "/";
    }
    if (!settings.web || settings.tcpPort != 0) {
        // Without --web the public port is the terminals' own. With it, that port is the page's,
        // so the terminals get --public-tcp-port, or the --tcp-port listened on.
        told.terminalPort = !settings.web
                                ? (settings.publicPort != 0 ? settings.publicPort : settings.port)
                            : settings.publicTcpPort != 0 ? settings.publicTcpPort
                                                          : settings.tcpPort;
        // Only a host that was named goes here; unlike told.host, it does not fall back to the
        // address bound.
        told.terminalHost = named ? settings.publicHost : "";
        const std::string port = std::to_string(told.terminalPort);
        told.terminal = settings.tlsTcp
                            ? "openssl s_client -quiet -connect " + bracketed + ":" + port
                            : "nc " + bare + " " + port;
    }
    return told;
}

bool powInTheClear(const Settings& settings) {
    if (!settings.web || settings.pow == 0 || !settings.tlsCert.empty()) {
        return false;
    }
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(settings.bind, error);
    return !error && !address.is_loopback() &&
           !(address.is_v6() && address.to_v6().is_v4_mapped() &&
             boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
                 .is_loopback());
}

}  // namespace serve
