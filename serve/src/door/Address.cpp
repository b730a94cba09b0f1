/*
 * Reduces addresses and the text proxies write to forms the server can compare, and opens or
 * adopts its listening sockets. Each name and cap key is built from the unmapped address, so a
 * player over IPv4 gets the same ones whether the socket was IPv4 or IPv6. The parsers check
 * length and characters before Asio sees the text, and answer bad input with nullopt rather than
 * an exception. No state is shared between calls.
 */
#include "door/Address.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <fstream>

namespace serve {

namespace ip = boost::asio::ip;

ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        // This conversion throws on an address that is not v4-mapped, so the test above has to
        // come first.
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::string canonicalAddress(const boost::asio::ip::address& address) {
    return unmapped(address).to_string();
}

std::string capKey(const boost::asio::ip::address& address) {
    const boost::asio::ip::address plain = unmapped(address);
    if (plain.is_v4()) {
        return plain.to_string();
    }
    // Zeroing the last eight bytes leaves the /64 prefix: 2001:db8:1:2:aa::5 becomes
    // "2001:db8:1:2::/64", the same key as every other host in that network.
    boost::asio::ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

Peer peerOf(const boost::asio::ip::address& address, unsigned short port) {
    return {address, port, canonicalAddress(address) + " port " + std::to_string(port),
            capKey(address)};
}

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::optional<ip::address_v4> parseV4(std::string_view text) {
    // Fifteen characters is the longest dotted quad, as in 255.255.255.255.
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

std::optional<ip::address_v6> parseV6(std::string_view text) {
    // Forty-five characters is the longest IPv6 text, one with a dotted quad at its end. As % is
    // not among the characters allowed, a zone is refused here.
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
    // Five digits at most keep the sum below at 99999 or less, so it cannot overflow; 65536 gets
    // through the loop and is refused after it. Leading zeros pass: "00080" is 80.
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

std::vector<std::string_view> commaList(std::string_view text) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    // The test is <= so that a trailing comma still yields its empty last entry: "a," gives "a"
    // and "", and an empty text gives one "". The entries are views into the caller's text and
    // must not outlive it.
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
        entries.push_back(entry);
    }
    return entries;
}

int largestBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int most = 0;
    if (!(file >> most) || most < 128) {
        return 4096;  // the kernel's own default since 5.4
    }
    return most;
}

boost::system::error_code listenOn(boost::asio::ip::tcp::acceptor& acceptor,
                                   const boost::asio::ip::tcp::endpoint& where, int backlog) {
    boost::system::error_code error;
    acceptor.open(where.protocol(), error);
    if (!error) {
        acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), error);
    }
    // The option must be set before bind, which fixes whether the socket takes IPv4 too. Each step
    // runs only if those before it succeeded, so the error returned is the first one.
    if (!error && where.address().is_v6()) {
        acceptor.set_option(boost::asio::ip::v6_only(false), error);
    }
    if (!error) {
        acceptor.bind(where, error);
    }
    if (!error) {
        acceptor.listen(backlog, error);
    }
    return error;
}

std::string adoptListening(boost::asio::ip::tcp::acceptor& acceptor, int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    int listening = 0;
    socklen_t flagSize = sizeof listening;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
    const bool named = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0;
    // Until assign succeeds the acceptor does not own the descriptor, so both failure paths close
    // it here.
    if (!named || (local.ss_family != AF_INET && local.ss_family != AF_INET6) ||
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagSize) != 0 || listening == 0) {
        close(fd);
        return "is not a listening TCP socket";
    }
    boost::system::error_code error;
    acceptor.assign(
        local.ss_family == AF_INET ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6(), fd,
        error);
    if (error) {
        close(fd);
        return "cannot be taken: " + error.message();
    }
    return {};
}

}  // namespace serve
