/*
 * Checks what the server is about to run with and words what it tells its operator at the start.
 * The checks on the flag file and on descriptors return a sentence naming the problem, or an empty
 * string when there is none, while the check on user maps answers yes or no and also hands back
 * the ranges it read. The start report is built from the settings, the values in use and a few
 * facts gathered elsewhere, one string a line. Nothing here opens a file, prints or keeps state:
 * callers pass in the bytes, map text and limits, and decide what to do with the answer.
 */
#include "ops/Startup.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "door/Caps.h"
#include "door/Gate.h"
#include "door/Tls.h"
#include "jail/Jail.h"

namespace serve {
namespace {

// The white space of the C locale. NUL is not in it, so a NUL stays inside the word, where
// flagProblem's control character test finds it.
constexpr std::string_view kSpace = " \t\n\v\f\r";

}  // namespace

// The result is a view into the caller's bytes, so it lasts only as long as they do; flagProblem
// also relies on this to work out where the word ends. "  HB{abc}\n" gives the 7 characters from
// offset 2.
std::string_view flagWord(std::string_view bytes) {
    const std::size_t first = bytes.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    // With no white space after the word, find_first_of gives npos; npos - first is still at least
    // what remains, and substr cuts it to the end.
    return bytes.substr(first, bytes.find_first_of(kSpace, first) - first);
}

std::string_view flagShown(std::string_view word) { return word.substr(0, kFlagShown); }

// The tests run from the broadest to the narrowest, and the first that fails is the one told.
// allowShort lifts only the last of them.
std::string flagProblem(const std::string& path, std::string_view bytes, bool allowShort) {
    if (bytes.size() > kFlagLimit) {
        return "the flag file " + path + " is over 4096 bytes; a flag is one word";
    }
    const std::string_view word = flagWord(bytes);
    if (word.empty()) {
        return "the flag file " + path + " is empty: the game would have no flag to give";
    }
    // Trailing white space, such as an editor's final newline, is accepted; anything after it is
    // not. For "HB{a b}" the word ends at offset 4 and the search from there finds the b at 5.
    const std::size_t end = static_cast<std::size_t>(word.data() - bytes.data()) + word.size();
    if (bytes.find_first_not_of(kSpace, end) != std::string_view::npos) {
        return "the flag in " + path +
               " has white space inside it: the game reads only its first word";
    }
    // A NUL, an escape or another control byte is no flag's (a file on /proc
    // may hold them, such as the server's own environment): the game would
    // print it to each winner's terminal, and the log its first ten.
    if (std::any_of(word.begin(), word.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return "the flag in " + path +
               " holds a control character: every winner's terminal would be sent it; a flag is "
               "printable text";
    }
    // The min matters for a word shorter than the part shown: substr throws when its start lies
    // past the end, whereas here hidden is just empty and counts as 0.
    std::string_view hidden = word.substr(std::min(word.size(), kFlagShown));
    // A closing brace is easily guessed, so it doesn't count as hidden. With ten characters shown,
    // a 16-character flag ending in a brace hides 5, not 6.
    if (hidden.ends_with('}')) {
        hidden.remove_suffix(1);
    }
    if (hidden.size() < kFlagHidden && !allowShort) {
        return "the flag in " + path + " hides " + std::to_string(hidden.size()) +
               " characters: every player sees its first " + std::to_string(kFlagShown) + " (" +
               std::string(flagShown(word)) + "), and at least " + std::to_string(kFlagHidden) +
               " more, besides a closing brace, keep it from being guessed; make it longer, or "
               "serve it so with --allow-short-flag";
    }
    return {};
}

// Tells whether every id from first to first + count - 1 is in the map, whose lines read "inside
// outside length". Only the inside ids are judged. The ranges are appended to mapped whatever the
// answer, unless none could be read: "0 100000 65536" gives "0-65535", and the default range from
// 3000000000 is then not covered.
bool mapsAll(std::string_view map, unsigned long first, unsigned long count, std::string& mapped) {
    std::istringstream lines{std::string(map)};
    std::vector<std::pair<unsigned long, unsigned long>> ranges;
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long length = 0;
    while (lines >> inside >> outside >> length) {
        ranges.emplace_back(inside, length);
    }
    if (ranges.empty()) {
        return true;  // no map to read: nothing to judge by
    }
    // The single pass below needs ascending starts. Unsorted, ranges 5-9 and 0-4 would fail to
    // cover 0-9: the first would be passed over while next is still 0.
    std::sort(ranges.begin(), ranges.end());
    for (const auto& [start, size] : ranges) {
        if (!mapped.empty()) {
            mapped.push_back(',');
        }
        mapped.append(std::to_string(start)).push_back('-');
        mapped.append(std::to_string(start + size - 1));
    }
    // next is the lowest id not yet known to be covered, and end is one past the last wanted.
    // Adjoining ranges carry next onward; at a gap it stops moving, and the answer is false.
    unsigned long next = first;
    const unsigned long end = first + count;
    for (const auto& [start, size] : ranges) {
        if (start <= next && next < start + size) {
            next = start + size;
        }
        if (next >= end) {
            return true;
        }
    }
    return false;
}

std::string descriptorProblem(const Settings& settings, long limit) {
    const int perGame = descriptorsAGame(!settings.record.empty(),
                                         jailNamed(settings.jail) == JailKind::bubblewrap);
    // Few games may need less than the fixed descriptor number does. Numbers start at 0, so using
    // number N takes a limit of at least N + 1.
    const long needed = std::max(descriptorsForGames(settings.maxSessions, perGame),
                                 static_cast<long>(kProgramDescriptor) + 1);
    if (limit >= needed) {
        return {};
    }
    return "this process may open " + std::to_string(limit) + " descriptors, and " +
           std::to_string(settings.maxSessions) + " games at once need " + std::to_string(needed) +
           ": raise the limit (ulimit -n, LimitNOFILE=, --ulimit nofile=) or lower --max-sessions";
}

// Wants the settings with the ports already filled in, since a port of 0 would be printed as it
// stands.
std::string playersLine(const Settings& settings) {
    const Told told = toldAddress(settings);
    std::string line = "listening on " + settings.bind + " port " + std::to_string(settings.port);
    if (settings.web) {
        line += "; players open " + told.page;
    }
    if (!told.terminal.empty()) {
        line += settings.web ? " or, from a terminal, connect with: " + told.terminal
                             : "; players connect with: " + told.terminal;
    }
    if (told.host.empty()) {
        line += ", HOST being any address of this machine";
    }
    return line;
}

namespace {

// The threads in use, once known: what each does.
std::string threadsWords(int threads) {
    // The count is 0 until it is settled, and then nothing is said of threads.
    if (threads <= 0) {
        return {};
    }
    if (threads == 1) {
        return "; one thread, which does everything (--threads 1)";
    }
    // The one thread that relays is taken off the total: --threads 4 reads as 1 relaying, 3
    // starting games and 3 for handshakes.
    const std::string helpers = std::to_string(threads - 1);
    return "; threads: 1 relaying the games, " + helpers + " starting them, " + helpers +
           " for TLS handshakes (--threads " + std::to_string(threads) + ")";
}

}  // namespace

// settings decides which lines appear and gives the limits; served gives the program, ports and
// thread count in use. The first three lines are always there, the others only when their option
// or condition holds.
std::vector<std::string> startLines(const Settings& settings, const Settings& served,
                                    const Serving& serving) {
    std::vector<std::string> lines;
    lines.push_back(playersLine(served));
    lines.push_back("serving " + serving.program + " to " +
                    (settings.web ? "browsers" : "TCP players") + ": at most " +
                    std::to_string(settings.maxSessions) + " games, " +
                    std::to_string(settings.perAddress) + " per address, idle " +
                    std::to_string(settings.idle) + " s, wall " + std::to_string(settings.wall) +
                    " s; jail: " + serving.jail + "; games run as " + serving.gamesAs +
                    threadsWords(served.threads));
    // Every game begins so: the host hears it before any player does.
    lines.push_back("players see the flag's first " + std::to_string(kFlagShown) +
                    " characters: " + serving.shown +
                    (settings.allowShortFlag ? "; --allow-short-flag: the rest may be guessed"
                                             : "; a win shows the rest"));
    if (!settings.metrics.empty()) {
        lines.push_back("metrics at http://" + settings.metrics +
                        "/metrics, probes at /healthz and /readyz");
    }
    // The wait told is worked out from the number of bits by stampDeadline, not set by an option
    // of its own.
    if (settings.pow > 0) {
        lines.push_back("proof of work on: " + std::to_string(settings.pow) +
                        " bits before each game, a stamp awaited " +
                        std::to_string(stampDeadline(settings.pow).count()) + " s");
    }
    // A null tls means TLS is off, and then nothing is said of certificates or of a plain
    // terminals' port.
    if (const TlsContexts* tls = serving.tls; tls != nullptr) {
        // Terminals have a port of their own only beside the web; without --web the main port is
        // theirs.
        const std::string terminals = std::to_string(settings.web ? served.tcpPort : served.port);
        std::string doors =
            settings.web ? "https and wss on port " + std::to_string(served.port) : "";
        if (settings.tlsTcp) {
            doors += (doors.empty() ? "" : ", ") + std::string("the terminals' port ") + terminals;
        }
        lines.push_back("TLS on: " + doors + "; certificate " + tls->described() +
                        "; SIGHUP reads it again");
        if (std::string warning = expiryWarning(*tls); !warning.empty()) {
            lines.push_back(std::move(warning));
        }
        // Whether there is a terminals' port at all is asked of settings, where 0 means none,
        // while the number printed comes from served. With the page on 8443 and terminals on 4444
        // without --tls-tcp, the line above names 8443 and this one 4444.
        if (settings.web && settings.tcpPort != 0 && !settings.tlsTcp) {
            lines.push_back("the terminals' port " + terminals +
                            " is plain TCP (--tls-tcp for TLS)");
        }
    }
    if (powInTheClear(settings)) {
        lines.push_back(
            "warning: --pow with --web on " + settings.bind +
            " without TLS: players' browsers get the page and its challenge over plain http, "
            "which anyone on the way may change, and keep from it what they give only to secure "
            "pages; serve https with --tls-cert and --tls-key");
    }
    if (!settings.record.empty()) {
        lines.push_back("recording every session in " + settings.record + ", " +
                        std::to_string(settings.recordTotal) + " MiB at most");
    }
    // The header is named only with --web, as it is web players whom it identifies.
    if (!settings.proxyFrom.empty()) {
        lines.push_back("players' addresses taken from the proxies of --proxy-from" +
                        (settings.web
                             ? ", on the web from their " +
                                   std::string(headerName(settings.forwardedHeader)) + " alone"
                             : std::string()));
    }
    // A won game is over two minutes of the game's own pauses, and a player
    // thinks at its prompts.
    if (settings.wall < 300) {
        lines.push_back("warning: --wall " + std::to_string(settings.wall) +
                        " s ends games before most players could win one (a win is two minutes "
                        "of pauses alone)");
    }
    if (settings.idle < 30) {
        lines.push_back("warning: --idle " + std::to_string(settings.idle) +
                        " s lets a player think at a prompt for no longer");
    }
    return lines;
}

}  // namespace serve
