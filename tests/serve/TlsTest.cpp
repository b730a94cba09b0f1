// The host's certificate as the server reads it: a pair whose last day has
// passed is said to have expired, one still valid is not, whether read at
// start or again on SIGHUP. The pairs are made here, in a folder of their own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "door/Tls.h"
#include "ops/Startup.h"

namespace {

namespace fs = std::filesystem;

constexpr long kDay = 24L * 60 * 60;
constexpr const char* kWarning =
    "warning: the TLS certificate has expired; browsers will refuse it";

// One deleter type serves all three handles, the overload being picked by pointer type. unique_ptr
// skips it for null, so a failed fopen never reaches fclose.
struct Freed {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(FILE* file) const { static_cast<void>(std::fclose(file)); }
};

class TlsPairs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so it needs this writable string; the finished
        // name is then read back from the same buffer.
        std::string pattern = (fs::temp_directory_path() / "hexbrawl-tls-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // A self-signed P-256 pair for CN=name, valid from `from` to `until`
    // seconds from now; the certificate's path (the key's is beside it).
    std::string made(const std::string& name, long from, long until) {
        const std::unique_ptr<EVP_PKEY, Freed> key(EVP_EC_gen("P-256"));
        const std::unique_ptr<X509, Freed> certificate(X509_new());
        // ASSERT_ macros return void and cannot be used in a function that returns a string, so
        // the failure is recorded by hand and an empty path returned.
        if (!key || !certificate) {
            ADD_FAILURE() << "OpenSSL made no key or certificate";
            return {};
        }
        X509* cert = certificate.get();
        // The stored version counts from zero, so 2 means X.509 v3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Both offsets are signed seconds from the present: -kDay is -86400, this time yesterday.
        X509_gmtime_adj(X509_getm_notBefore(cert), from);
        X509_gmtime_adj(X509_getm_notAfter(cert), until);
        // This pointer belongs to the certificate and is not freed here; adding an entry through
        // it changes the certificate itself.
        X509_NAME* subject = X509_get_subject_name(cert);
        const std::vector<unsigned char> common(name.begin(), name.end());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, common.data(),
                                   static_cast<int>(common.size()), -1, 0);
        // Issuer equal to subject makes it self-signed. Names, dates and public key must all be
        // set before X509_sign, since the signature covers them.
        X509_set_issuer_name(cert, subject);
        X509_set_pubkey(cert, key.get());
        // X509_sign returns the signature's length, or 0 on failure, hence the test for more than
        // 0 rather than for 1.
        EXPECT_GT(X509_sign(cert, key.get(), EVP_sha256()), 0);
        std::string path = (folder_ / (name + ".crt")).string();
        // Both files close as the function returns, which flushes them, so a caller can read or
        // copy the pair at once.
        const std::unique_ptr<FILE, Freed> out(std::fopen(path.c_str(), "w"));
        const std::unique_ptr<FILE, Freed> secret(std::fopen(keyOf(path).c_str(), "w"));
        EXPECT_TRUE(out && secret);
        if (out && secret) {
            EXPECT_EQ(PEM_write_X509(out.get(), cert), 1);
            // With no cipher and no passphrase the key is written unencrypted, so it loads without
            // a prompt.
            EXPECT_EQ(PEM_write_PrivateKey(secret.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr),
                      1);
        }
        return path;
    }

    static std::string keyOf(const std::string& certificate) {
        // Swaps a four-character extension: "valid.crt" loses ".crt" and becomes "valid.key". The
        // argument must end in one of that length.
        return certificate.substr(0, certificate.size() - 4) + ".key";
    }

    const fs::path& folder() const { return folder_; }

    // The pair the server reads, cert.pem and key.pem, made anew as made()
    // makes one.
    void write(const std::string& name, long from, long until) {
        const std::string pair = made(name, from, until);
        // Without overwrite_existing, copy_file fails when the target exists, which would break
        // every write() after the first in a test.
        fs::copy_file(pair, certFile(), fs::copy_options::overwrite_existing);
        fs::copy_file(keyOf(pair), keyFile(), fs::copy_options::overwrite_existing);
    }
    std::string certFile() const { return (folder_ / "cert.pem").string(); }
    std::string keyFile() const { return (folder_ / "key.pem").string(); }

private:
    fs::path folder_;
};

TEST_F(TlsPairs, OnlyACertificateWhoseLastDayHasPassedHasExpired) {
    // The near rows sit 60 seconds either side of the present: "lastminute" ends a minute ahead
    // and is still valid, "justgone" ended a minute ago. The gap also leaves the test time to run
    // before "lastminute" would lapse.
    const struct {
        const char* name;
        long from;
        long until;
        bool expired;
    } cases[] = {
        {"valid", -kDay, 2 * kDay, false},
        {"lastminute", -kDay, 60, false},
        {"expired", -2 * kDay, -kDay, true},
        {"justgone", -kDay, -60, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string certificate = made(row.name, row.from, row.until);
        const serve::TlsPair pair = serve::loadTlsPair(certificate, keyOf(certificate));
        ASSERT_TRUE(pair.context) << pair.why;
        EXPECT_EQ(pair.expired, row.expired);
        // rfind with position 0 can match only at the start, so this is a prefix test; the date
        // after "until" changes with each run and is left unchecked.
        EXPECT_EQ(pair.described.rfind(std::string("CN=") + row.name + ", until ", 0), 0U)
            << pair.described;
    }
}

TEST_F(TlsPairs, AReadPairTellsWhetherTheCertificateInUseHasExpired) {
    const std::string valid = made("valid", -kDay, 2 * kDay);
    const std::string expired = made("expired", -2 * kDay, -kDay);
    const std::string certificate = (folder() / "cert.pem").string();
    const std::string key = (folder() / "key.pem").string();
    const auto install = [&](const std::string& from) {
        fs::copy_file(from, certificate, fs::copy_options::overwrite_existing);
        fs::copy_file(keyOf(from), key, fs::copy_options::overwrite_existing);
    };
    // Built before cert.pem and key.pem exist; they are needed only by the first load().
    serve::TlsContexts contexts(certificate, key);
    install(valid);
    ASSERT_EQ(contexts.load(), "");
    EXPECT_FALSE(contexts.expired());
    install(expired);
    ASSERT_EQ(contexts.load(), "");  // renewed with an old one: served, and said so
    EXPECT_TRUE(contexts.expired());
    EXPECT_EQ(contexts.described().rfind("CN=expired, until ", 0), 0U) << contexts.described();
    // Going back to a valid pair shows that the expired state follows the latest load and does not
    // stick.
    install(valid);
    ASSERT_EQ(contexts.load(), "");
    EXPECT_FALSE(contexts.expired());
}

TEST_F(TlsPairs, AnExpiredOneIsWarnedOfWhileItIsInUse) {
    write("current", -kDay, 30 * kDay);
    serve::TlsContexts tls(certFile(), keyFile());
    ASSERT_EQ(tls.load(), "");
    EXPECT_FALSE(tls.expired());
    EXPECT_EQ(serve::expiryWarning(tls), "");

    // Renewed badly: an old pair put back, which still serves.
    write("lapsed", -30 * kDay, -kDay);
    ASSERT_EQ(tls.load(), "");
    EXPECT_TRUE(tls.expired());
    EXPECT_EQ(tls.described().rfind("CN=lapsed, until ", 0), 0U) << tls.described();
    EXPECT_EQ(serve::expiryWarning(tls), kWarning);

    write("renewed", -kDay, 90 * kDay);
    ASSERT_EQ(tls.load(), "");
    EXPECT_EQ(serve::expiryWarning(tls), "");

    // A pair that cannot be had leaves the one in use, and its word.
    write("lapsed", -30 * kDay, -kDay);
    // The expired pair must be in use before the key is removed. Had the renewed one stayed
    // loaded, the warning expected after the failed load would be empty.
    ASSERT_EQ(tls.load(), "");
    fs::remove(keyFile());
    EXPECT_NE(tls.load(), "");
    EXPECT_EQ(serve::expiryWarning(tls), kWarning);
}

// At start the warning follows the line that names the certificate.
TEST_F(TlsPairs, TheStartLinesWarnOfAnExpiredOneAfterNamingIt) {
    write("lapsed", -30 * kDay, -kDay);
    serve::TlsContexts tls(certFile(), keyFile());
    ASSERT_EQ(tls.load(), "");
    serve::Settings settings;
    settings.port = 4444;
    settings.tlsCert = certFile();
    settings.tlsKey = keyFile();
    settings.tlsTcp = true;
    const std::vector<std::string> lines = serve::startLines(
        settings, settings, {"/usr/games/hexbrawl", "namespaces", "nobody", &tls, "FLAG{host5"});
    // Four ordinary lines plus the warning, which comes last, directly after the TLS line at index
    // 3.
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[3], "TLS on: the terminals' port 4444; certificate " + tls.described() +
                            "; SIGHUP reads it again");
    EXPECT_EQ(lines[4], kWarning);
    // Same settings with a valid pair: only the warning goes, leaving four lines.
    write("current", -kDay, 30 * kDay);
    ASSERT_EQ(tls.load(), "");
    EXPECT_EQ(serve::startLines(settings, settings, {"game", "none", "nobody", &tls, "FLAG{host5"})
                  .size(),
              4U);
}

}  // namespace
