/*
 * Parses a PROXY protocol header from the bytes read so far and answers done, bad, or how many
 * more bytes may be read. No state is kept between calls: the caller passes everything from the
 * first byte again, and each call parses it afresh. The first byte picks the text or the binary
 * reader. Both check what has already arrived before asking for more, so a wrong start is refused
 * early. The amount asked for is the least that any valid continuation still needs, which keeps a
 * read from running into the bytes behind the header.
 */
#include "door/ProxyHeader.h"

#include <algorithm>

#include "door/Address.h"

namespace serve {

namespace ip = boost::asio::ip;

namespace {

constexpr std::size_t kV1Max = 107;
constexpr std::string_view kV1Start = "PROXY ";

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
    // Null while the line may still be a header; once set, least means nothing.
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
    for (bool last = false; !last; ++count) {
        const std::size_t space = fields.find(' ', start);
        last = space == std::string_view::npos;
        const std::string_view field =
            fields.substr(start, last ? std::string_view::npos : space - start);
        // On the last field space is npos and this wraps to 0, which does no harm because the loop
        // ends before start is used again.
        start = space + 1;
        // A fifth field is refused even when empty, so a trailing space after the last port fails
        // too.
        if (count == 4) {
            check.why = "a PROXY v1 header with too many fields";
            return check;
        }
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
        // The longest texts: 45 characters for IPv6 with a dotted IPv4 tail, 15 for IPv4, 5 digits
        // for a port.
        const std::size_t longest = count >= 2 ? 5 : v6 ? 45 : 15;
        if (field.size() > longest || field.find_first_not_of(allowed) != std::string_view::npos) {
            check.why = kBad[count];
            return check;
        }
        // A field already past its shortest form may be complete, so it adds nothing.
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

// Checks a line from its start word on, with whole telling whether its end has been seen. An
// incomplete line gets a lower bound in least; a complete one passes or gets a reason in why.
V1Check checkV1(std::string_view line, bool whole, ProxyHeader& header) {
    V1Check check;
    if (line.size() < kV1Start.size() || !line.starts_with(kV1Start)) {
        if (whole || kV1Start.substr(0, line.size()) != line) {
            check.why = "not a PROXY header";
        } else {
            check.least = kV1Start.size() - line.size() + 7;  // then at least UNKNOWN
        }
        return check;
    }
    const std::string_view rest = line.substr(kV1Start.size());
    const std::string_view protocol = rest.substr(0, rest.find(' '));
    const bool more = protocol.size() < rest.size();  // a space after it
    // The protocol word may itself be cut short, so each word it could become is tried and the
    // smallest remainder wins. "T" rules out UNKNOWN and leaves 3 + 10 = 13 for TCP6 against 3 +
    // 20 = 23 for TCP4, so 13.
    if (!more && !whole) {
        // TCP6 is the shorter of the two TCP lines: "PROXY TCP6 :: :: 0 0".
        constexpr std::size_t kNever = 1000;
        check.least = kNever;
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
    const std::size_t end = view.find_first_of("\r\n");
    ProxyHeader header;
    if (end == std::string_view::npos) {
        const V1Check check = checkV1(view, false, header);
        if (check.why != nullptr) {
            return bad(check.why);
        }
        // Even the shortest ending must fit in 107 bytes, so a line that never ends is refused
        // here instead of being read on. After "PROXY UNKNOWN " and filler, 105 bytes still pass
        // and 106 do not, since 106 + 2 is 108.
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
    if (end + 2 > kV1Max) {
        return bad("a PROXY v1 header longer than 107 bytes");
    }
    // The carriage return is the last byte so far; only its line feed is missing.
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

ProxyHeader readV2(std::string_view bytes) {
    // Through unsigned char, since a plain char may be signed and a byte of 0x80 or more would
    // then spoil the shifts below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const std::size_t signature = std::min(bytes.size(), kProxyV2Signature.size());
    // Compares as much of the signature as has arrived.
    if (bytes.substr(0, signature) != kProxyV2Signature.substr(0, signature)) {
        return bad("not a PROXY header");
    }
    bool local = false;
    if (bytes.size() > 12) {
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
                // Two socket paths of 108 bytes each, stepped over to reach what follows.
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
    // The length field ends at byte 16, so nothing beyond that may be asked for until it is known.
    if (bytes.size() < 16) {
        return needMore(16 - bytes.size());
    }
    // Big-endian: bytes 0x01 0x02 give 258. The limit is checked before waiting for the body, so a
    // sender cannot make the caller gather more than kProxyHeaderMax.
    const std::size_t length = static_cast<std::size_t>(byte(14)) << 8U | byte(15);
    if (length > kProxyV2BodyMax) {
        return bad("a PROXY v2 header longer than " + std::to_string(kProxyHeaderMax) + " bytes");
    }
    // This is what makes the fixed offsets below readable: an accepted IPv4 header has at least 12
    // bytes after the first 16, an IPv6 one 36. For LOCAL and UNSPEC addresses is 0 and any length
    // passes.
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
        if (total - at < 3) {
            return bad("a PROXY v2 header with a TLV past its end");
        }
        const std::size_t size = static_cast<std::size_t>(byte(at + 1)) << 8U | byte(at + 2);
        if (size > total - at - 3) {
            return bad("a PROXY v2 header with a TLV past its end");
        }
        at += 3 + size;
    }
    // The source comes first, then the destination, then both ports. Over IPv4 the source address
    // is at 16 and its port at 24; over IPv6 they are at 16 and 48. The destination is not kept.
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

// Looks at the opening bytes alone; a match does not mean that readProxyHeader would accept the
// rest.
bool looksLikeProxyHeader(std::string_view bytes) {
    return bytes.starts_with(kV1Start) || bytes.starts_with(kProxyV2Signature);
}

}  // namespace serve
