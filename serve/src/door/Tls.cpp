#include "door/Tls.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>
#include <cstring>
#include <functional>

#include "ops/Files.h"
#include "ops/Log.h"

namespace serve {
namespace {

namespace ssl = boost::asio::ssl;

// A chain of a few certificates is a few KiB; a file far past this is not one.
constexpr std::size_t kPemLimit = 1024 * std::size_t{1024};

// TLS 1.2's ciphers with forward secrecy and an AEAD; TLS 1.3 has only such.
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The key exchanges offered, the server's choice first, whatever the host's
// openssl.cnf lists: X25519 costs a handshake a third of P-384's, and every
// client since 2018 has it; P-256 for those without. P-384 is left out: a
// client that sends its key for it is asked again, for X25519.
constexpr const char* kGroups = "X25519:P-256";

// The whole file, or why not. What a key file holds never reaches the why.
std::string readPem(const std::string& path, const char* what, std::string& bytes) {
    if (const int error = readUpTo(path, kPemLimit, bytes); error != 0) {
        return std::string("cannot read the TLS ") + what + " file " + path + ": " +
               std::strerror(error);
    }
    if (bytes.size() > kPemLimit) {
        return std::string("the TLS ") + what + " file " + path + " is over 1 MiB";
    }
    return {};
}

// An encrypted key is refused, never asked about on a terminal.
int noPassphrase(char* /*into*/, int /*size*/, int /*writing*/, void* /*data*/) { return 0; }

std::string printed(const std::function<void(BIO*)>& print) {
    BIO* memory = BIO_new(BIO_s_mem());
    if (memory == nullptr) {
        return {};
    }
    print(memory);
    char* text = nullptr;
    const long size = BIO_get_mem_data(memory, &text);
    std::string out(text != nullptr && size > 0 ? std::string(text, static_cast<std::size_t>(size))
                                                : std::string());
    BIO_free(memory);
    return out;
}

}  // namespace

TlsPair loadTlsPair(const std::string& certificate, const std::string& key) {
    TlsPair pair;
    std::string chain;
    std::string secret;
    if (pair.why = readPem(certificate, "certificate", chain); !pair.why.empty()) {
        return pair;
    }
    if (pair.why = readPem(key, "key", secret); !pair.why.empty()) {
        OPENSSL_cleanse(secret.data(), secret.size());
        return pair;
    }
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(
        native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(native, kCiphers);
    SSL_CTX_set1_groups_list(native, kGroups);
    // A game waits at its prompt for minutes: its buffers go meanwhile.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    boost::system::error_code error;
    context->use_certificate_chain(boost::asio::buffer(chain), error);
    if (error) {
        pair.why = "the TLS certificate file " + certificate + " holds no certificate in PEM";
    } else {
        BIO* in = BIO_new_mem_buf(secret.data(), static_cast<int>(secret.size()));
        EVP_PKEY* read =
            in == nullptr ? nullptr : PEM_read_bio_PrivateKey(in, nullptr, noPassphrase, nullptr);
        BIO_free(in);
        if (read == nullptr) {
            pair.why =
                "the TLS key file " + key + " holds no private key in PEM, or an encrypted one";
        } else if (SSL_CTX_use_PrivateKey(native, read) != 1 ||
                   SSL_CTX_check_private_key(native) != 1) {
            pair.why =
                "the TLS key in " + key + " is not the key of the certificate in " + certificate;
        }
        EVP_PKEY_free(read);
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    ERR_clear_error();
    if (!pair.why.empty()) {
        return pair;
    }
    X509* leaf = SSL_CTX_get0_certificate(native);
    const std::string subject = printed([leaf](BIO* out) {
        X509_NAME_print_ex(out, X509_get_subject_name(leaf), 0, XN_FLAG_RFC2253);
    });
    const std::string until =
        printed([leaf](BIO* out) { ASN1_TIME_print(out, X509_get0_notAfter(leaf)); });
    pair.described = escaped(subject.empty() ? "no subject" : subject) + ", until " + until;
    pair.expired = X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0;
    pair.context = std::move(context);
    return pair;
}

std::string TlsContexts::load() {
    TlsPair pair = loadTlsPair(certificate_, key_);
    if (!pair.context) {
        return pair.why;
    }
    current_ = std::move(pair.context);
    described_ = std::move(pair.described);
    expired_ = pair.expired;
    return {};
}

std::string expiryWarning(const TlsContexts& tls) {
    if (!tls.expired()) {
        return {};
    }
    return "warning: the TLS certificate has expired; browsers will refuse it";
}

}  // namespace serve
