#include "door/Origin.h"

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

}  // namespace

bool originAllowed(const std::string& origin, const tcp::endpoint& local,
                   const std::vector<std::string>& named) {
    for (const std::string& other : named) {
        if (origin == other) {
            return true;
        }
    }
    std::string host;
    unsigned port = 0;
    if (!splitOrigin(origin, host, port) || port != local.port()) {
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
