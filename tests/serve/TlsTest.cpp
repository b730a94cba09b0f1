// A certificate past its last day still serves, and the log says so at
// start and after each reload, as long as it is the one in use.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "door/Tls.h"
#include "ops/Startup.h"

namespace {

namespace fs = std::filesystem;

constexpr long kDay = 24L * 60 * 60;
constexpr const char* kWarning =
    "warning: the TLS certificate has expired; browsers will refuse it";

class Certificates : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("hexbrawl-tls-test." + std::to_string(static_cast<long>(::getpid())));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A self-signed pair for CN=name, valid from `from` to `until` seconds
    // from now, written over cert.pem and key.pem.
    void write(const char* name, long from, long until) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        ASSERT_NE(key, nullptr);
        X509* leaf = X509_new();
        X509_set_version(leaf, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(leaf), 1);
        X509_gmtime_adj(X509_getm_notBefore(leaf), from);
        X509_gmtime_adj(X509_getm_notAfter(leaf), until);
        X509_set_pubkey(leaf, key);
        X509_NAME* subject = X509_get_subject_name(leaf);
        std::string text = name;
        std::vector<unsigned char> bytes(text.begin(), text.end());
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, bytes.data(),
                                   static_cast<int>(bytes.size()), -1, 0);
        X509_set_issuer_name(leaf, subject);
        ASSERT_GT(X509_sign(leaf, key, EVP_sha256()), 0);
        std::FILE* out = std::fopen(certFile().c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_X509(out, leaf);
        static_cast<void>(std::fclose(out));
        out = std::fopen(keyFile().c_str(), "w");
        ASSERT_NE(out, nullptr);
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        static_cast<void>(std::fclose(out));
        X509_free(leaf);
        EVP_PKEY_free(key);
    }

    std::string certFile() const { return (dir_ / "cert.pem").string(); }
    std::string keyFile() const { return (dir_ / "key.pem").string(); }

private:
    fs::path dir_;
};

TEST_F(Certificates, AnExpiredOneIsWarnedOfWhileItIsInUse) {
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
    ASSERT_EQ(tls.load(), "");
    fs::remove(keyFile());
    EXPECT_NE(tls.load(), "");
    EXPECT_EQ(serve::expiryWarning(tls), kWarning);
}

// At start the warning follows the line that names the certificate.
TEST_F(Certificates, TheStartLinesWarnOfAnExpiredOneAfterNamingIt) {
    write("lapsed", -30 * kDay, -kDay);
    serve::TlsContexts tls(certFile(), keyFile());
    ASSERT_EQ(tls.load(), "");
    serve::Settings settings;
    settings.port = 4444;
    settings.tlsCert = certFile();
    settings.tlsKey = keyFile();
    settings.tlsTcp = true;
    const std::vector<std::string> lines = serve::startLines(
        settings, settings, {"/usr/games/hexbrawl", "namespaces", "nobody", &tls});
    ASSERT_EQ(lines.size(), 4U);
    EXPECT_EQ(lines[2], "TLS on: the terminals' port 4444; certificate " + tls.described() +
                            "; SIGHUP reads it again");
    EXPECT_EQ(lines[3], kWarning);
    write("current", -kDay, 30 * kDay);
    ASSERT_EQ(tls.load(), "");
    EXPECT_EQ(serve::startLines(settings, settings, {"game", "none", "nobody", &tls}).size(), 3U);
}

}  // namespace
