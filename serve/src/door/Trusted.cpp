/*
 * Parses the host's list of networks and tests addresses against it. parse builds a local list and
 * moves it in only at the end, so a bad entry changes nothing. contains brings the address into a
 * 4-byte and a 16-byte form and compares leading bits with samePrefix; the networks share one
 * 16-byte layout, with IPv4 in front.
 */
#include "door/Trusted.h"

#include <algorithm>

#include "door/Address.h"

namespace serve {
namespace {

namespace ip = boost::asio::ip;

// Compares whole bytes first, then the bits left: /12 is one byte and a mask of 0xF0 on the
// second.
bool samePrefix(const ip::address_v6::bytes_type& a, const ip::address_v6::bytes_type& b,
                unsigned prefix) {
    const unsigned whole = prefix / 8;
    for (unsigned i = 0; i < whole; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    const unsigned rest = prefix % 8;
    // Also needed for /128, where whole is 16 and a[whole] would lie past the end.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFFU << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

}  // namespace

std::string TrustedProxies::parse(std::string_view text) {
    const std::string said =
        "--proxy-from takes IPv4 or IPv6 addresses or networks split by commas, such as "
        "10.0.0.0/8,::1, not '";
    if (text.empty()) {
        return "--proxy-from needs a value (see --help)";
    }
    std::vector<Network> networks;
    for (const std::string_view entry : commaList(text)) {
        if (entry.empty()) {
            return said + std::string(text) + "' (an empty entry)";
        }
        const std::size_t slash = entry.find('/');
        const std::string_view base = entry.substr(0, slash);
        Network network;
        if (const auto v4 = parseV4(base)) {
            network.v4 = true;
            const ip::address_v4::bytes_type bytes = v4->to_bytes();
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
            // The full length for the family, 32 or 128, read before prefix is overwritten.
            const unsigned most = network.prefix;
            // Three digits at most keep the sum below far from overflowing; 999 gets through here
            // and fails against most.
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
        // An IPv4 network is compared only with IPv4 addresses, or an IPv6 address whose first
        // bytes happen to be the same would match it.
        if (network.v4) {
            return plain.is_v4() && samePrefix(network.bytes, v4, network.prefix);
        }
        return samePrefix(network.bytes, v6, network.prefix);
    });
}

}  // namespace serve
