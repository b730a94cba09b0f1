// TLS at the doors (--tls-cert, --tls-key): the host's certificate, with
// its chain, and its key, as an OpenSSL context with this server's
// defaults (TLS 1.2 and up, no compression, no renegotiation). The pair is
// read at start and again on SIGHUP: a connection keeps the context it was
// opened with, and a new pair that cannot be had leaves the old one in use.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace serve {

// A context for this pair of PEM files, or nullptr and why, in one line
// that never quotes the key. described names the certificate for the log:
// its subject and its last day; expired says whether that day has passed.
struct TlsPair {
    std::shared_ptr<boost::asio::ssl::context> context;
    std::string why;
    std::string described;
    bool expired = false;
};
TlsPair loadTlsPair(const std::string& certificate, const std::string& key);

class TlsContexts {
public:
    TlsContexts(std::string certificate, std::string key)
        : certificate_(std::move(certificate)), key_(std::move(key)) {}

    // Reads the pair again; why not, or "". On failure the pair in use stays.
    std::string load();
    // The context a new connection gets.
    std::shared_ptr<boost::asio::ssl::context> current() const { return current_; }
    // The certificate in use, as the log names it.
    const std::string& described() const { return described_; }
    bool expired() const { return expired_; }

private:
    std::string certificate_;
    std::string key_;
    std::shared_ptr<boost::asio::ssl::context> current_;
    std::string described_;
    bool expired_ = false;
};

// The log's warning that the certificate in use has passed its last day, at
// start or after a reload; "" while it has not.
std::string expiryWarning(const TlsContexts& tls);

}  // namespace serve
