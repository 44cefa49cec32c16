// The test PKI stored in our databases: each identity's key signs and its
// certificate's public key verifies (our verifier and OpenSSL's both), the
// nickname finds the certificate after the databases are reopened, the CA
// is trusted for SSL, and the loader refuses what does not fit.
#include "tests/support/ssl_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/trust.h"
#include "security/lib/key/signatures.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "tests/support/directory.h"
#include "tests/support/temp_dir.h"

namespace ks::testing {
namespace {

constexpr char kPassword[] = "test-key-password";

class SslIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
  }

  std::unique_ptr<SslDatabases> Open(const std::string& password = kPassword) {
    std::string error;
    auto dbs = SslDatabases::Open(SslDatabasePaths::In(dir_.path(), "test"), password, &error);
    EXPECT_NE(dbs, nullptr) << error;
    return dbs;
  }

  std::string Pki(const std::string& name) const { return pki_ + "/" + name; }

  std::string pki_;
  TempDir dir_;
};

// Each identity, stored and then found again after the databases were
// closed and reopened: the key signs, our verifier and OpenSSL accept the
// signature with the certificate's public key, and the subject is the one
// OpenSSL reads from the PEM file.
TEST_F(SslIdentityTest, StoredKeysSignForTheirCertificates) {
  const struct {
    const char* name;
    const char* nickname;
    int bits;
  } cases[] = {
      {"localhost", "Server-Cert", 1024},
      {"localhost512", "Export-Cert", 512},
      {"client", "Client Cert", 1024},
  };
  {
    auto dbs = Open();
    ASSERT_NE(dbs, nullptr);
    std::string error;
    ASSERT_TRUE(dbs->TrustCa(Pki("ca.pem"), "Test CA", &error)) << error;
    for (const auto& c : cases) {
      ASSERT_TRUE(dbs->ImportIdentity(c.nickname, Pki(c.name) + ".pem", Pki(c.name) + ".key", &error))
          << c.name << ": " << error;
    }
  }
  auto dbs = Open();
  ASSERT_NE(dbs, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    SslIdentity id = dbs->Find(c.nickname, &error);
    ASSERT_TRUE(id) << error;
    ASSERT_NE(id.cert()->nickname, nullptr);
    EXPECT_STREQ(id.cert()->nickname, c.nickname);

    int status = -1;
    const std::string subject = RunCommand("openssl x509 -noout -subject -nameopt RFC2253 -in " +
                                               ShellQuote(Pki(c.name) + ".pem") + " | sed 's/^subject=//'",
                                           &status);
    ASSERT_EQ(status, 0);
    ASSERT_NE(id.cert()->subjectName, nullptr);
    // RFC 2253 order is the reverse of ours: compare the common names.
    EXPECT_NE(std::string(id.cert()->subjectName).find(subject.substr(0, subject.find(','))), std::string::npos)
        << id.cert()->subjectName << " / " << subject;

    const std::string data = std::string("signed by ") + c.name;
    SECItem sig{0, nullptr, 0};
    ASSERT_EQ(SEC_SignData(&sig, reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()),
                           id.key(), OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION),
              SEC_SUCCESS);
    EXPECT_EQ(sig.len, static_cast<unsigned>(c.bits / 8));
    SECKEYPublicKey* pub = CERT_ExtractPublicKey(id.cert());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(VFY_VerifyData(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()), pub,
                             &sig, OIDTAG_PKCS1_SHA1_WITH_RSA_ENCRYPTION, nullptr),
              SEC_SUCCESS);
    SECKEY_DestroyPublicKey(pub);

    dir_.Write("data", std::vector<uint8_t>(data.begin(), data.end()));
    dir_.Write("sig", std::vector<uint8_t>(sig.data, sig.data + sig.len));
    SECITEM_FreeItem(&sig, PR_FALSE);
    const std::string out =
        RunCommand("openssl x509 -pubkey -noout -in " + ShellQuote(Pki(c.name) + ".pem") + " > " +
                       ShellQuote(dir_.File("pub.pem")) + " && openssl dgst -sha1 -verify " +
                       ShellQuote(dir_.File("pub.pem")) + " -signature " + ShellQuote(dir_.File("sig")) + " " +
                       ShellQuote(dir_.File("data")) + " 2>&1",
                   &status);
    EXPECT_EQ(status, 0) << out;
  }

  // The CA keeps SSL trust for servers and clients, nothing else.
  CERTCertificate* ca = CERT_FindCertByNickname(dbs->cert_db(), const_cast<char*>("Test CA"));
  ASSERT_NE(ca, nullptr);
  CERTCertTrust trust{};
  ASSERT_EQ(CERT_GetCertTrust(ca, &trust), SEC_SUCCESS);
  char* text = CERT_EncodeTrustString(&trust);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "CT,,");
  PORT_Free(text);
  CERT_DestroyCertificate(ca);
}

// What the loader refuses, each with a message naming the problem; the
// databases stay usable after each refusal.
TEST_F(SslIdentityTest, RefusalsSayWhatIsWrong) {
  auto dbs = Open();
  ASSERT_NE(dbs, nullptr);
  std::ofstream(dir_.File("garbage.pem")) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const struct {
    const char* what;
    std::string cert, key, message;
  } cases[] = {
      {"a certificate with another key", Pki("localhost.pem"), Pki("client.key"), "is not its key"},
      {"a key file given as certificate", Pki("client.key"), Pki("client.key"), "no \"CERTIFICATE\" block"},
      {"a certificate given as key", Pki("client.pem"), Pki("client.pem"), "no \"PRIVATE KEY\" block"},
      {"a missing file", dir_.File("absent.pem"), Pki("client.key"), "no \"CERTIFICATE\" block"},
      {"a block that is no certificate", dir_.File("garbage.pem"), Pki("client.key"), "not a certificate"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(dbs->ImportIdentity("Refused", c.cert, c.key, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(dbs->Find("Refused", &error));
  EXPECT_NE(error.find("Refused"), std::string::npos) << error;
  EXPECT_FALSE(dbs->TrustCa(dir_.File("garbage.pem"), "Garbage", &error));
  ASSERT_TRUE(dbs->ImportIdentity("Server-Cert", Pki("localhost.pem"), Pki("localhost.key"), &error)) << error;
  EXPECT_TRUE(dbs->Find("Server-Cert", &error)) << error;
}

// A key database with a password opens only with that password, and a
// refused open leaves nothing behind: the right password opens it next.
TEST_F(SslIdentityTest, TheKeyDatabasePasswordIsKept) {
  {
    auto dbs = Open();
    ASSERT_NE(dbs, nullptr);
  }
  std::string error;
  auto wrong = SslDatabases::Open(SslDatabasePaths::In(dir_.path(), "test"), "not-the-password", &error);
  EXPECT_EQ(wrong, nullptr);
  EXPECT_NE(error.find("another password"), std::string::npos) << error;
  EXPECT_EQ(CERT_GetDefaultCertDB(), nullptr);
  EXPECT_EQ(SECKEY_GetDefaultKeyDB(), nullptr);
  auto dbs = Open();
  EXPECT_NE(dbs, nullptr);
}

}  // namespace
}  // namespace ks::testing
