/*
 * Works out whom a proxy speaks for, from PROXY headers v1 and v2 or from the Forwarded and
 * X-Forwarded-For fields of a request. readProxyHeader keeps nothing between calls: it is given
 * the header's bytes from the first one each time, and answers done, bad, or how many more may be
 * read. forwardedClient asks TrustedProxies about the peer first, then follows the hops back from
 * the nearest one. Addresses written as text go through parseV4 and parseV6, whichever header or
 * option they come from.
 */
#include "door/Proxy.h"

#include <algorithm>

namespace serve {
namespace {

namespace ip = boost::asio::ip;

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A dotted quad, strictly: no leading zeros, no short forms.
std::optional<ip::address_v4> parseV4(std::string_view text) {
    if (text.empty() || text.size() > 15 ||
        text.find_first_not_of("0123456789.") != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const ip::address_v4 address = ip::make_address_v4(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

// IPv6 text without a zone: a scope names a link of this host, never a
// player's address.
std::optional<ip::address_v6> parseV6(std::string_view text) {
    // The longest text is six groups of four digits with their colons, 30 characters, then a
    // dotted quad of 15: 45. The set has no %, so a zone is refused here, before make_address_v6
    // could take it.
    if (text.empty() || text.size() > 45 ||
        text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
        return std::nullopt;
    }
    boost::system::error_code error;
    const ip::address_v6 address = ip::make_address_v6(std::string(text), error);
    if (error) {
        return std::nullopt;
    }
    return address;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow before the
    // range is checked. Leading zeros pass: 00080 is 80.
    if (!isDigits(text) || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

bool samePrefix(const ip::address_v6::bytes_type& a, const ip::address_v6::bytes_type& b,
                unsigned prefix) {
    const unsigned whole = prefix / 8;
    for (unsigned i = 0; i < whole; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    const unsigned rest = prefix % 8;
    // Also keeps a prefix of 128 from reading byte 16, one past the end.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFFU << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

}  // namespace

// Returns an empty string when the list is taken, else the message for the user. networks_ is
// replaced only once every entry has parsed, so a bad list leaves the former one as it was.
std::string TrustedProxies::parse(std::string_view text) {
    const std::string said =
        "--proxy-from takes IPv4 or IPv6 addresses or networks split by commas, such as "
        "10.0.0.0/8,::1, not '";
    if (text.empty()) {
        return "--proxy-from needs a value (see --help)";
    }
    std::vector<Network> networks;
    std::size_t start = 0;
    // With <=, a comma at the very end gives one more, empty entry, which is refused below. After
    // the last entry start is size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view entry = text.substr(start, end - start);
        start = end + 1;
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
            entry.remove_suffix(1);
        }
        if (entry.empty()) {
            return said + std::string(text) + "' (an empty entry)";
        }
        const std::size_t slash = entry.find('/');
        const std::string_view base = entry.substr(0, slash);
        Network network;
        if (const auto v4 = parseV4(base)) {
            network.v4 = true;
            const ip::address_v4::bytes_type bytes = v4->to_bytes();
            // An IPv4 network lies in the first four of the sixteen bytes, and contains lays out
            // an IPv4 address the same way to compare the two.
            std::copy(bytes.begin(), bytes.end(), network.bytes.begin());
            network.prefix = 32;
        } else if (const auto v6 = parseV6(base)) {
            network.bytes = v6->to_bytes();
            network.prefix = 128;
        } else {
            return said + std::string(entry) + "'";
        }
        if (slash != std::string_view::npos) {
            const std::string_view length = entry.substr(slash + 1);
            // The length may not pass the bits of the address's own family: 32 or 128, as just
            // set. Without a slash that full length stays, and the entry is a single address.
            const unsigned most = network.prefix;
            if (!isDigits(length) || length.size() > 3) {
                return said + std::string(entry) + "'";
            }
            network.prefix = 0;
            for (const char c : length) {
                network.prefix = network.prefix * 10 + static_cast<unsigned>(c - '0');
            }
            if (network.prefix > most) {
                return said + std::string(entry) + "'";
            }
            // 10.0.0.1/8 is most likely a slip, and taken as 10.0.0.0/8 it
            // would trust far more than meant.
            ip::address_v6::bytes_type kept{};
            for (unsigned bit = 0; bit < network.prefix; ++bit) {
                const auto one = static_cast<unsigned char>(0x80U >> (bit % 8));
                kept[bit / 8] =
                    static_cast<unsigned char>(kept[bit / 8] | (network.bytes[bit / 8] & one));
            }
            if (kept != network.bytes) {
                return "--proxy-from takes networks with no bits set past their length, such as "
                       "10.0.0.0/8, not '" +
                       std::string(entry) + "'";
            }
        }
        networks.push_back(network);
    }
    networks_ = std::move(networks);
    return {};
}

bool TrustedProxies::contains(const ip::address& address) const {
    const ip::address plain = unmapped(address);
    ip::address_v6::bytes_type v4{};
    if (plain.is_v4()) {
        const ip::address_v4::bytes_type bytes = plain.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), v4.begin());
    }
    // An IPv6 network that takes in ::ffff:0:0/96 takes the IPv4 players too.
    const ip::address_v6::bytes_type v6 =
        plain.is_v4() ? ip::make_address_v6(ip::v4_mapped, plain.to_v4()).to_bytes()
                      : plain.to_v6().to_bytes();
    return std::any_of(networks_.begin(), networks_.end(), [&](const Network& network) {
        if (network.v4) {
            return plain.is_v4() && samePrefix(network.bytes, v4, network.prefix);
        }
        return samePrefix(network.bytes, v6, network.prefix);
    });
}

namespace {

// The longest line the protocol foresees, an UNKNOWN one: 14 bytes for "PROXY UNKNOWN ", two
// addresses of 39, two ports of 5, three spaces and the CRLF, 107 together.
constexpr std::size_t kV1Max = 107;
constexpr std::string_view kV1Start = "PROXY ";
// The length is given because the signature has a zero byte inside, where a plain C string would
// end.
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

// atMost must be no more than what the header surely still lacks. A larger number would let the
// caller read bytes that come after the header and belong to the game.
ProxyHeader needMore(std::size_t atMost) {
    ProxyHeader header;
    header.atMost = atMost;
    return header;
}

ProxyHeader bad(std::string why) {
    ProxyHeader header;
    header.status = ProxyHeader::Status::bad;
    header.why = std::move(why);
    return header;
}

// A v1 line (without its CRLF) as far as it goes: why it cannot be a header,
// or how many bytes at least it lacks before its CRLF.
struct V1Check {
    // When this is set the line is refused, and least has no meaning.
    const char* why = nullptr;
    std::size_t least = 0;
};

// The four fields after TCP4 or TCP6: two addresses, two ports.
V1Check checkV1Fields(std::string_view fields, bool v6, bool whole, ProxyHeader& header) {
    static constexpr const char* kBad[] = {
        "a PROXY v1 header with a bad source address",
        "a PROXY v1 header with a bad destination address",
        "a PROXY v1 header with a bad source port",
        "a PROXY v1 header with a bad destination port",
    };
    const std::size_t shortest[] = {v6 ? 2U : 7U, v6 ? 2U : 7U, 1U, 1U};
    V1Check check;
    std::size_t count = 0;
    std::size_t start = 0;
    // One round for each field, the last being the one with no space after it. count goes up after
    // that one too, so afterwards it is the number of fields begun.
    for (bool last = false; !last; ++count) {
        const std::size_t space = fields.find(' ', start);
        last = space == std::string_view::npos;
        const std::string_view field =
            fields.substr(start, last ? std::string_view::npos : space - start);
        start = space + 1;
        // A fifth field is refused even when empty, so a space after the second port is already
        // too much.
        if (count == 4) {
            check.why = "a PROXY v1 header with too many fields";
            return check;
        }
        // A space after the field, or the end of the whole line, shows that it is complete and can
        // be parsed strictly. Otherwise it may still grow, and is only checked for what could
        // begin it.
        if (!last || whole) {
            if (count < 2) {
                std::optional<ip::address> address;
                if (v6) {
                    if (const auto six = parseV6(field)) {
                        address = *six;
                    }
                } else if (const auto four = parseV4(field)) {
                    address = *four;
                }
                if (!address) {
                    check.why = kBad[count];
                    return check;
                }
                // The destination is checked but not kept: only the source address and, below, the
                // source port name the player.
                if (count == 0) {
                    header.address = address;
                }
            } else {
                const auto port = parsePort(field);
                if (!port) {
                    check.why = kBad[count];
                    return check;
                }
                if (count == 2) {
                    header.port = *port;
                }
            }
            continue;
        }
        // The field still coming: only what could begin one.
        const char* allowed = count >= 2 ? "0123456789"
                              : v6       ? "0123456789abcdefABCDEF:."
                                         : "0123456789.";
        // The same limits as in parsePort, parseV6 and parseV4, so a field that they would refuse
        // for its length is refused while it is still coming.
        const std::size_t longest = count >= 2 ? 5 : v6 ? 45 : 15;
        if (field.size() > longest || field.find_first_not_of(allowed) != std::string_view::npos) {
            check.why = kBad[count];
            return check;
        }
        // "10.0" lacks at least 3 of the 7 bytes of a shortest IPv4 address. A field that is long
        // enough already adds nothing, though it may grow: least is a lower bound, not a guess at
        // the rest.
        check.least += shortest[count] > field.size() ? shortest[count] - field.size() : 0;
    }
    if (whole && count < 4) {
        check.why = "a PROXY v1 header with too few fields";
        return check;
    }
    for (std::size_t i = count; i < 4; ++i) {
        check.least += 1 + shortest[i];
    }
    return check;
}

// Checks a v1 line from the left and stops at the first thing that cannot be right, so a bad
// header is refused without waiting for its end. whole says that the line's end has been seen;
// until then a part that could still become valid passes.
V1Check checkV1(std::string_view line, bool whole, ProxyHeader& header) {
    V1Check check;
    if (line.size() < kV1Start.size() || !line.starts_with(kV1Start)) {
        if (whole || kV1Start.substr(0, line.size()) != line) {
            check.why = "not a PROXY header";
        } else {
            // After "PRO" this is 3 + 7 = 10, and readV1 adds 2 for the CRLF: "XY UNKNOWN" and its
            // line end are 12 bytes.
            check.least = kV1Start.size() - line.size() + 7;  // then at least UNKNOWN
        }
        return check;
    }
    const std::string_view rest = line.substr(kV1Start.size());
    const std::string_view protocol = rest.substr(0, rest.find(' '));
    const bool more = protocol.size() < rest.size();  // a space after it
    if (!more && !whole) {
        // TCP6 is the shorter of the two TCP lines: "PROXY TCP6 :: :: 0 0".
        constexpr std::size_t kNever = 1000;
        check.least = kNever;
        // The protocol's name may be cut short, so each name that it could begin offers its
        // shortest rest, and the least of them counts. After "T" that is 3 + 10 for TCP6 against 3
        // + 20 for TCP4, so 13. An empty name fits all three and gives 7, for UNKNOWN.
        if (std::string_view("UNKNOWN").starts_with(protocol)) {
            check.least = 7 - protocol.size();
        }
        if (std::string_view("TCP6").starts_with(protocol)) {
            check.least = std::min(check.least, 4 - protocol.size() + 10);
        }
        if (std::string_view("TCP4").starts_with(protocol)) {
            check.least = std::min(check.least, 4 - protocol.size() + 20);
        }
        if (check.least == kNever) {
            check.why = "a PROXY v1 header of an unknown protocol";
        }
        return check;
    }
    if (protocol == "UNKNOWN") {
        // least stays 0, so while such a line has no end yet, readV1 asks for just the two bytes
        // of a CRLF each time.
        return check;  // the rest of the line says nothing to be believed
    }
    if (protocol != "TCP4" && protocol != "TCP6") {
        check.why = "a PROXY v1 header of an unknown protocol";
        return check;
    }
    if (!more) {
        check.why = "a PROXY v1 header with too few fields";
        return check;
    }
    return checkV1Fields(rest.substr(protocol.size() + 1), protocol == "TCP6", whole, header);
}

ProxyHeader readV1(std::string_view bytes) {
    // Never a byte past the longest header.
    const std::string_view view = bytes.substr(0, kV1Max);
    // The line ends at the first CR or LF, whichever comes first. A CR must be followed by an LF,
    // and an LF without a CR before it is refused.
    const std::size_t end = view.find_first_of("\r\n");
    ProxyHeader header;
    if (end == std::string_view::npos) {
        const V1Check check = checkV1(view, false, header);
        if (check.why != nullptr) {
            return bad(check.why);
        }
        // Refused as soon as even the shortest ending would not fit: an UNKNOWN line of 106 bytes
        // with no CR yet would need 108.
        if (view.size() + check.least + 2 > kV1Max) {
            return bad("a PROXY v1 header longer than 107 bytes");
        }
        return needMore(check.least + 2);
    }
    if (view[end] == '\n') {
        return bad("a PROXY v1 header with a line feed inside");
    }
    const V1Check check = checkV1(view.substr(0, end), true, header);
    if (check.why != nullptr) {
        return bad(check.why);
    }
    // Must come before the next check. A CR as byte 107 leaves no room in view for its LF, and
    // asking for one more byte would then go on without end.
    if (end + 2 > kV1Max) {
        return bad("a PROXY v1 header longer than 107 bytes");
    }
    if (end + 1 == view.size()) {
        return needMore(1);
    }
    if (view[end + 1] != '\n') {
        return bad("a PROXY v1 header with a carriage return inside");
    }
    header.status = ProxyHeader::Status::done;
    header.length = end + 2;
    return header;
}

// Checks each part of the binary header as soon as its bytes are in. The parts lie at fixed
// places: signature 0 to 11, version and command 12, family 13, body length 14 and 15, then the
// body, with addresses first and TLVs after them.
ProxyHeader readV2(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t signature = std::min(bytes.size(), kV2Signature.size());
    // Compares only as many bytes as have come, so a wrong one is refused before all twelve are
    // there.
    if (bytes.substr(0, signature) != kV2Signature.substr(0, signature)) {
        return bad("not a PROXY header");
    }
    bool local = false;
    if (bytes.size() > 12) {
        // The upper four bits are the version, the lower four the command: 0x21 is version 2 with
        // command 1, proxied, and 0x20 is a local connection.
        const unsigned version = byte(12) >> 4U;
        const unsigned command = byte(12) & 0xFU;
        if (version != 2) {
            return bad("a PROXY v2 header of version " + std::to_string(version));
        }
        if (command > 1) {
            return bad("a PROXY v2 header with command " + std::to_string(command));
        }
        local = command == 0;
    }
    // What the sender says of its family matters only when it proxies.
    std::size_t addresses = 0;
    if (bytes.size() > 13 && !local) {
        switch (byte(13)) {
            case 0x00:  // UNSPEC: unknown, the peer it is
                break;
            case 0x11:  // TCP over IPv4
                addresses = 12;
                break;
            case 0x21:  // TCP over IPv6
                addresses = 36;
                break;
            case 0x31:  // a UNIX stream: no IP address
                addresses = 216;
                break;
            case 0x12:
            case 0x22:
            case 0x32:
                return bad("a PROXY v2 header for datagrams");
            default:
                return bad("a PROXY v2 header of an unknown family");
        }
    }
    // The body's length stands in the last two of the first 16 bytes, so nothing past those may be
    // asked for until they are in.
    if (bytes.size() < 16) {
        return needMore(16 - bytes.size());
    }
    // The higher byte comes first: 0x01 0x04 is 260.
    const std::size_t length = static_cast<std::size_t>(byte(14)) << 8U | byte(15);
    if (length > kProxyV2BodyMax) {
        return bad("a PROXY v2 header longer than " + std::to_string(kProxyHeaderMax) + " bytes");
    }
    // This makes the fixed offsets used below for addresses and ports lie inside the header.
    if (length < addresses) {
        return bad("a PROXY v2 header too short for its addresses");
    }
    const std::size_t total = 16 + length;
    if (bytes.size() < total) {
        return needMore(total - bytes.size());
    }
    ProxyHeader header;
    header.status = ProxyHeader::Status::done;
    header.length = total;
    if (local) {
        return header;  // the sender's own connection, a health check: nothing to believe
    }
    // Then type, length and value, to the end; none is needed here.
    for (std::size_t at = 16 + addresses; at < total;) {
        // Each TLV starts with a type byte and two length bytes. What is left is compared by
        // subtraction, which cannot wrap: at is below total here, and at least 3 bytes remain at
        // the next check. The walk has to land exactly on total.
        if (total - at < 3) {
            return bad("a PROXY v2 header with a TLV past its end");
        }
        const std::size_t size = static_cast<std::size_t>(byte(at + 1)) << 8U | byte(at + 2);
        if (size > total - at - 3) {
            return bad("a PROXY v2 header with a TLV past its end");
        }
        at += 3 + size;
    }
    // The source address comes first, at byte 16. The source port comes after both addresses, at
    // 16 + 4 + 4 = 24 for IPv4 and at 16 + 16 + 16 = 48 for IPv6. For the other families no
    // address is set, though the header is good.
    if (byte(13) == 0x11) {
        ip::address_v4::bytes_type four{};
        std::copy_n(bytes.begin() + 16, 4, four.begin());
        header.address = ip::address_v4(four);
        header.port = static_cast<std::uint16_t>(byte(24) << 8U | byte(25));
    } else if (byte(13) == 0x21) {
        ip::address_v6::bytes_type six{};
        std::copy_n(bytes.begin() + 16, 16, six.begin());
        header.address = ip::address_v6(six);
        header.port = static_cast<std::uint16_t>(byte(48) << 8U | byte(49));
    }
    return header;
}

}  // namespace

// The first byte tells the two kinds apart: v1 starts with P, v2 with a carriage return.
ProxyHeader readProxyHeader(std::string_view bytes) {
    if (bytes.empty()) {
        return needMore(15);  // "PROXY UNKNOWN\r\n", the shortest header of either kind
    }
    if (bytes[0] == 'P') {
        return readV1(bytes);
    }
    if (bytes[0] == '\r') {
        return readV2(bytes);
    }
    return bad("not a PROXY header");
}

namespace {

// One hop of a forwarding chain: its address, or none when the proxy that
// saw it did not say (unknown, obfuscated, no for=).
using Hop = std::optional<ip::address>;

bool isOws(char c) { return c == ' ' || c == '\t'; }

// RFC 7230's tchar.
bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds only ASCII letters, whatever the locale. The sizes are compared first because std::equal
// takes its length from a alone.
bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// RFC 7239's obfnode and obfport: "_" then letters, digits, ".", "_", "-".
bool isObfuscated(std::string_view text) {
    // A lone "_" is not a name: something must follow it.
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
        // Without brackets the name ends at the first colon, so a bare IPv6 address is refused:
        // 2001:db8::1 would have the name 2001.
        const std::size_t colon = node.find(':');
        const std::string_view name = node.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : node.substr(colon);
        if (const auto four = parseV4(name)) {
            hop = *four;
        } else if (!sameWord(name, "unknown") && !isObfuscated(name)) {
            return false;
        }
    }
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
        // The only way out with success. On an error the hops of earlier elements stay in the
        // vector, so the caller must not use it then.
        if (at == text.size()) {
            return nullptr;
        }
        if (text[at] == ',') {
            ++at;  // an empty element, which lists may have
            continue;
        }
        // One element: pairs split by ";", each of for, by, host and proto at
        // most once; others are let be.
        Hop hop;
        // One flag for each of kNames, in the same order, and fresh for each element.
        bool seen[4] = {false, false, false, false};
        constexpr std::string_view kNames[] = {"for", "by", "host", "proto"};
        while (true) {
            skipOws();
            // The comma is left where it is, for the outer loop to step over.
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
            if (name.empty() || at == text.size() || text[at] != '=') {
                return kNotPairs;
            }
            ++at;
            std::string value;
            // Brackets and colons are not token characters, so an IPv6 address or a port can only
            // come in quotes, as in for="[2001:db8::1]:80".
            if (at < text.size() && text[at] == '"') {
                ++at;
                bool closed = false;
                while (at < text.size()) {
                    const char c = text[at++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    // A backslash takes the next character as it is, so an escaped quote does not
                    // end the value. A backslash at the very end leaves closed false, and the
                    // value is refused as unended.
                    if (c == '\\') {
                        if (at == text.size()) {
                            break;
                        }
                        value += text[at++];
                    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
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
        // An element without for= is added too, as an empty hop. It keeps its place in the chain,
        // so the walk stops there instead of passing over a proxy that named nobody.
        hops.push_back(hop);
    }
}

// Appends the hops of one X-Forwarded-For field's value: addresses split by
// commas, perhaps with ports, or unknown.
const char* parseXForwardedFor(std::string_view text, std::vector<Hop>& hops) {
    std::size_t start = 0;
    // Goes through the entries as TrustedProxies::parse does, but skips empty ones instead of
    // refusing them.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view entry = text.substr(start, end - start);
        start = end + 1;
        while (!entry.empty() && isOws(entry.front())) {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && isOws(entry.back())) {
            entry.remove_suffix(1);
        }
        if (entry.empty()) {
            continue;
        }
        Hop hop;
        if (sameWord(entry, "unknown")) {
            // no address
        } else if (const auto six = parseV6(entry)) {
            hop = *six;
        } else if (!parseNode(entry, hop) || !hop) {
            return "an X-Forwarded-For header with something other than addresses";
        }
        hops.push_back(hop);
    }
    return nullptr;
}

}  // namespace

ForwardedClient forwardedClient(const ip::address& peer, const TrustedProxies& trusted,
                                const std::vector<std::string_view>& forwarded,
                                const std::vector<std::string_view>& xForwardedFor) {
    ForwardedClient client;
    client.address = peer;
    // Comes before any parsing, so a peer that is not trusted can neither name another address nor
    // be refused for a bad header.
    if (!trusted.contains(peer)) {
        return client;  // what it says of itself is its own word
    }
    std::vector<Hop> hops;
    for (const std::string_view field : forwarded) {
        if (const char* why = parseForwarded(field, hops)) {
            client.status = ForwardedClient::Status::bad;
            client.why = why;
            return client;
        }
    }
    // X-Forwarded-For is read only when Forwarded gave no hop at all. The two are never joined, as
    // nothing tells how their entries would fall in order.
    if (hops.empty()) {
        for (const std::string_view field : xForwardedFor) {
            if (const char* why = parseXForwardedFor(field, hops)) {
                client.status = ForwardedClient::Status::bad;
                client.why = why;
                return client;
            }
        }
    }
    if (hops.empty()) {
        return client;
    }
    for (std::size_t i = hops.size(); i-- > 0;) {
        const Hop& hop = hops[i];
        if (!hop) {
            // The address stays the peer's; hops farther out are not used, even if they name one.
            return client;  // a proxy on the way did not say whom it served
        }
        if (!trusted.contains(*hop)) {
            client.status = ForwardedClient::Status::client;
            client.address = *hop;
            return client;
        }
    }
    // Every hop is a trusted proxy, so the farthest one is taken as the client itself. It surely
    // has an address, since the loop returns at an empty hop.
    client.status = ForwardedClient::Status::client;
    client.address = *hops.front();
    return client;
}

}  // namespace serve
