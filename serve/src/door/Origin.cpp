#include "door/Origin.h"

#include <algorithm>
#include <cctype>

#include "door/Address.h"

namespace serve {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// "http://HOST:PORT" split; false when it is not an origin at all.
bool splitOrigin(const std::string& origin, std::string& host, unsigned& port) {
    std::string rest;
    if (origin.rfind("http://", 0) == 0) {
        rest = origin.substr(7);
        port = 80;
    } else if (origin.rfind("https://", 0) == 0) {
        rest = origin.substr(8);
        port = 443;
    } else {
        return false;
    }
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return false;
        }
        portText = rest.empty() ? "" : rest.substr(1);
    } else {
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        portText = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        port = static_cast<unsigned>(std::stoul(portText));
    }
    return !host.empty();
}

// "HOST[:PORT]" as a request's Host field gives it, its port schemePort
// when it names none; false when it is no host at all.
bool splitHost(std::string_view field, unsigned schemePort, std::string& host, unsigned& port) {
    if (field.empty() || field.find_first_of("/?#@ \t") != std::string_view::npos) {
        return false;
    }
    // Read as an origin of the same scheme, whose default it takes.
    const std::string scheme = schemePort == 443 ? "https://" : "http://";
    return splitOrigin(scheme + std::string(field), host, port);
}

bool sameHost(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool originAllowed(const std::string& origin, std::string_view hostField,
                   const tcp::endpoint& local, const std::vector<std::string>& named) {
    for (const std::string& other : named) {
        if (origin == other) {
            return true;
        }
    }
    std::string host;
    unsigned port = 0;
    if (!splitOrigin(origin, host, port)) {
        return false;
    }
    // The page at the address its browser asked for, as WebSocket servers
    // take it: through a port mapping or a proxy, that is the player's.
    std::string asked;
    unsigned askedPort = 0;
    const unsigned schemePort = port;
    if (splitHost(hostField, schemePort, asked, askedPort) && askedPort == port &&
        sameHost(asked, host)) {
        return true;
    }
    if (port != local.port()) {
        return false;
    }
    if (host == "localhost") {
        return true;
    }
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) {
        return false;  // a name: only the host can say it is ours
    }
    return address.is_loopback() || canonicalAddress(address) == canonicalAddress(local.address());
}

}  // namespace serve
