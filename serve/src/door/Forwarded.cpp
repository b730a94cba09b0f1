/*
 * Turns the values of one kind of forwarding header into a single list of hops, then walks that
 * list from its right end to settle which address stands behind a request. forwardedClient looks
 * at the peer first, and only for a trusted one runs the chosen header's parser on each field, all
 * appending to the same vector. A parser returns nullptr when the text parses, else a fixed phrase
 * that becomes the result's why. A hop without an address still takes its place in the list,
 * because the walk has to stop there. No state is kept between calls.
 */
#include "door/Forwarded.h"

#include <algorithm>
#include <optional>

#include "door/Address.h"

namespace serve {

namespace ip = boost::asio::ip;

namespace {

// One hop of a forwarding chain: its address, or none when the proxy that
// saw it did not say (unknown, obfuscated, no for=).
using Hop = std::optional<ip::address>;

bool isOws(char c) { return c == ' ' || c == '\t'; }

// RFC 7230's tchar.
bool isTokenChar(char c) {
    // Plain ASCII ranges, so the answer does not change with the locale as isalnum's could.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool sameWord(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// RFC 7239's obfnode and obfport: "_" then letters, digits, ".", "_", "-".
bool isObfuscated(std::string_view text) {
    // The size test guards text[0] against empty text and also turns down a lone "_".
    return text.size() > 1 && text[0] == '_' &&
           std::all_of(text.begin() + 1, text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '_' || c == '-';
           });
}

// A for= node: an IPv4 address, a bracketed IPv6 one, unknown or an
// obfuscated name, then perhaps ":port". False when it is none of these.
bool parseNode(std::string_view node, Hop& hop) {
    std::string_view port;
    // Brackets are handled apart because an IPv6 address holds colons itself: its port can only be
    // looked for after the "]".
    if (node.starts_with('[')) {
        const std::size_t close = node.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const auto six = parseV6(node.substr(1, close - 1));
        if (!six) {
            return false;
        }
        hop = *six;
        port = node.substr(close + 1);
    } else {
        const std::size_t colon = node.find(':');
        const std::string_view name = node.substr(0, colon);
        // port keeps its colon: "_a:80" gives the name "_a" and the port ":80". Without a colon
        // the port must be set empty by hand, since substr(npos) would throw.
        port = colon == std::string_view::npos ? std::string_view() : node.substr(colon);
        if (const auto four = parseV4(name)) {
            hop = *four;
        } else if (!sameWord(name, "unknown") && !isObfuscated(name)) {
            return false;
        }
    }
    // Text after "]" that does not start with a colon ends up in port as well, and is refused
    // here.
    return port.empty() ||
           (port[0] == ':' && (parsePort(port.substr(1)) || isObfuscated(port.substr(1))));
}

// Appends the hops of one Forwarded field's value; why not, when it does not
// parse.
const char* parseForwarded(std::string_view text, std::vector<Hop>& hops) {
    constexpr const char* kNotPairs = "a Forwarded header that is not a list of name=value pairs";
    std::size_t at = 0;
    const auto skipOws = [&] {
        while (at < text.size() && isOws(text[at])) {
            ++at;
        }
    };
    while (true) {
        skipOws();
        // A value of nothing but blanks and commas ends here as well parsed, with no hop added.
        if (at == text.size()) {
            return nullptr;
        }
        if (text[at] == ',') {
            // The comma that ended the element before is also taken here, as the inner loop stops
            // on it without stepping past.
            ++at;  // an empty element, which lists may have
            continue;
        }
        // One element: pairs split by ";", each of for, by, host and proto at
        // most once; others are let be.
        Hop hop;
        bool seen[4] = {false, false, false, false};
        constexpr std::string_view kNames[] = {"for", "by", "host", "proto"};
        while (true) {
            skipOws();
            if (at == text.size() || text[at] == ',') {
                break;
            }
            if (text[at] == ';') {
                ++at;
                continue;
            }
            const std::size_t start = at;
            while (at < text.size() && isTokenChar(text[at])) {
                ++at;
            }
            const std::string_view name = text.substr(start, at - start);
            // The "=" has to follow the name at once: "for =x" is refused.
            if (name.empty() || at == text.size() || text[at] != '=') {
                return kNotPairs;
            }
            ++at;
            std::string value;
            if (at < text.size() && text[at] == '"') {
                ++at;
                bool closed = false;
                while (at < text.size()) {
                    const char c = text[at++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    if (c == '\\') {
                        if (at == text.size()) {
                            break;
                        }
                        // The escaped character is taken as it stands, so \" does not end the
                        // value.
                        value += text[at++];
                    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
                        // The cast matters where char is signed: bytes from 0x80 up would be
                        // negative there and pass for control characters.
                        return "a Forwarded header with a control character";
                    } else {
                        value += c;
                    }
                }
                if (!closed) {
                    return "a Forwarded header with an unended quoted value";
                }
            } else {
                const std::size_t begin = at;
                while (at < text.size() && isTokenChar(text[at])) {
                    ++at;
                }
                // Brackets and colons are no token characters, so an IPv6 address or a port has to
                // come quoted: an unquoted "[" stops here, an unquoted ":80" at the check after
                // the value.
                if (at == begin) {
                    return kNotPairs;
                }
                value = text.substr(begin, at - begin);
            }
            for (std::size_t i = 0; i < 4; ++i) {
                if (sameWord(name, kNames[i])) {
                    if (seen[i]) {
                        return "a Forwarded element that names a parameter twice";
                    }
                    seen[i] = true;
                }
            }
            if (sameWord(name, "for") && !parseNode(value, hop)) {
                return "a Forwarded for= that is not an address, unknown or obfuscated";
            }
            skipOws();
            if (at < text.size() && text[at] != ';' && text[at] != ',') {
                return kNotPairs;
            }
        }
        // An element without for= is added too, as a hop with no address; leaving it out would let
        // the walk pass a proxy that named nobody.
        hops.push_back(hop);
    }
}

// Appends the hops of one X-Forwarded-For field's value: addresses split by
// commas, perhaps with ports, or unknown.
const char* parseXForwardedFor(std::string_view text, std::vector<Hop>& hops) {
    for (const std::string_view entry : commaList(text)) {
        if (entry.empty()) {
            continue;
        }
        Hop hop;
        // Tested ahead of parseNode, whose address-less results are refused below: unknown alone
        // is kept as an empty hop.
        if (sameWord(entry, "unknown")) {
            // no address
        } else if (const auto six = parseV6(entry)) {
            // The !hop test below turns down what parseNode accepts without an address, such as
            // "_a" or "unknown:80".
            hop = *six;
        } else if (!parseNode(entry, hop) || !hop) {
            return "an X-Forwarded-For header with something other than addresses";
        }
        hops.push_back(hop);
    }
    return nullptr;
}

// The one address of an X-Real-IP field, as nginx's $remote_addr writes it
// (a port is let be).
const char* parseXRealIp(std::string_view text, std::vector<Hop>& hops) {
    while (!text.empty() && isOws(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isOws(text.back())) {
        text.remove_suffix(1);
    }
    Hop hop;
    if (const auto six = parseV6(text)) {
        hop = *six;
    } else if (text.find(',') != std::string_view::npos || !parseNode(text, hop) || !hop) {
        // Unlike in X-Forwarded-For, unknown is an error here: parseNode accepts it, but hop stays
        // empty.
        return "an X-Real-IP header that is not one address";
    }
    hops.push_back(hop);
    return nullptr;
}

}  // namespace

std::string_view headerName(ForwardedHeader header) {
    switch (header) {
        case ForwardedHeader::forwarded:
            return "Forwarded";
        case ForwardedHeader::xForwardedFor:
            return "X-Forwarded-For";
        case ForwardedHeader::xRealIp:
            return "X-Real-IP";
    }
    // Reached only by a value that is none of the enumerators; it keeps the function from running
    // off its end.
    return "X-Forwarded-For";
}

std::optional<ForwardedHeader> forwardedHeaderNamed(std::string_view text) {
    for (const ForwardedHeader header :
         {ForwardedHeader::forwarded, ForwardedHeader::xForwardedFor, ForwardedHeader::xRealIp}) {
        // Compared with headerName's own spelling, so the option and the request's header cannot
        // drift apart.
        if (sameWord(text, headerName(header))) {
            return header;
        }
    }
    return std::nullopt;
}

ForwardedClient forwardedClient(const ip::address& peer, const TrustedProxies& trusted,
                                ForwardedHeader header,
                                const std::vector<std::string_view>& fields) {
    ForwardedClient client;
    // With the default status this is already the full answer for "the peer is the player"; the
    // plain returns below rely on it.
    client.address = peer;
    if (!trusted.contains(peer)) {
        return client;  // what it says of itself is its own word
    }
    std::vector<Hop> hops;
    for (const std::string_view field : fields) {
        const char* why = nullptr;
        switch (header) {
            case ForwardedHeader::forwarded:
                why = parseForwarded(field, hops);
                break;
            case ForwardedHeader::xForwardedFor:
                why = parseXForwardedFor(field, hops);
                break;
            case ForwardedHeader::xRealIp:
                // Counted before the first field is parsed, so a second one is refused whatever
                // either says.
                why = fields.size() > 1 ? "more than one X-Real-IP header"
                                        : parseXRealIp(field, hops);
                break;
        }
        if (why != nullptr) {
            client.status = ForwardedClient::Status::bad;
            client.why = why;
            // One bad field spoils the whole request, and the hops gathered from earlier fields go
            // with it.
            return client;
        }
    }
    if (hops.empty()) {
        return client;
    }
    // The test lowers i after comparing, so the unsigned index ends at 0 without wrapping into the
    // loop. With three hops of which only hops[2] is trusted, i is 2, then 1, and hops[1] is the
    // answer; hops[0] is never looked at.
    for (std::size_t i = hops.size(); i-- > 0;) {
        const Hop& hop = hops[i];
        if (!hop) {
            // The status stays peer: hops further left are not used, even if they hold addresses.
            return client;  // a proxy on the way did not say whom it served
        }
        if (!trusted.contains(*hop)) {
            client.status = ForwardedClient::Status::client;
            client.address = *hop;
            return client;
        }
    }
    client.status = ForwardedClient::Status::client;
    // The list is not empty and the walk met no hop without an address, so front() can be
    // dereferenced.
    client.address = *hops.front();
    return client;
}

}  // namespace serve
