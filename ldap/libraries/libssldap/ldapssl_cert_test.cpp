// The directory-certificate check at each strength and client
// authentication, with the test PKI (OpenSSL-made) stored in our
// databases.
#include "ldap/libraries/libssldap/ldapssl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/cert/verify.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "tests/support/pem.h"
#include "tests/support/ssl_identity.h"
#include "tests/support/temp_dir.h"

namespace {

using ks::testing::SslDatabasePaths;
using ks::testing::SslDatabases;

// The databases are opened with this password, and the client-authentication test spells the same
// text again in its writable array `right`; the two must stay equal or the key cannot be unlocked.
constexpr char kPassword[] = "key-password-1";

// gtest builds a new fixture for each test, so certificates and keys imported by one test are not
// in the databases of the next.
class LdapSslPki : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    pki_ = ks::testing::SharedTestPki(&error);
    ASSERT_FALSE(pki_.empty()) << error;
    dbs_ = SslDatabases::Open(SslDatabasePaths::In(dir_.path()), kPassword, &error);
    ASSERT_NE(dbs_, nullptr) << error;
    // The rows that expect acceptance at strength 1 or 2 depend on this trust: without it their
    // chains would end at an unknown issuer.
    ASSERT_TRUE(dbs_->TrustCa(pki_ + "/ca.pem", "Test CA", &error)) << error;
  }
  void TearDown() override {
    // The strength is process-wide and the first test leaves it at 1, so the default is put back
    // for whatever runs next.
    set_ssl_strength(LDAPSSL_AUTH_CNCHECK);
    dbs_.reset();
  }

  // A temporary certificate from the PKI's PEM file (released by the caller).
  CERTCertificate* Cert(const std::string& name) {
    // Only the first PEM block is used. `der` merely points into `blocks`, which is gone on
    // return, so the certificate is asked to copy the bytes (the last argument).
    auto blocks = ks::testing::ReadPemBlocks(pki_ + "/" + name + ".pem");
    EXPECT_FALSE(blocks.empty()) << name;
    if (blocks.empty()) return nullptr;
    SECItem der{0, blocks[0].data(), static_cast<unsigned int>(blocks[0].size())};
    return CERT_NewTempCertificate(dbs_->cert_db(), &der, nullptr, PR_FALSE, PR_TRUE);
  }

  std::string pki_;
  ks::testing::TempDir dir_;
  std::unique_ptr<SslDatabases> dbs_;
};

TEST_F(LdapSslPki, TheServerCertificateCheckedAtEachStrength) {
  struct Case {
    const char* cert;
    const char* host;  // null: no name known
    int strength;
    int want;  // 0, or the error of a refusal (1: any verification error)
  };
  // Pairs of rows separate the two checks: "otherhost" as "localhost" is refused at 2 but passes
  // at 1, where the name is not compared. "untrusted" at 2 wants 1, not the domain error, because
  // the chain is verified before the name.
  const Case cases[] = {
      {"localhost", "localhost", 2, 0},
      {"localhost", "LocalHost", 2, 0},
      {"otherhost", "localhost", 2, SSL_ERROR_BAD_CERT_DOMAIN},
      {"localhost", "127.0.0.1", 2, SSL_ERROR_BAD_CERT_DOMAIN},
      {"localhost", nullptr, 2, SSL_ERROR_BAD_CERT_DOMAIN},
      {"localhost", "", 2, SSL_ERROR_BAD_CERT_DOMAIN},
      {"otherhost", "localhost", 1, 0},
      {"localhost", "127.0.0.1", 1, 0},
      {"selfsigned", "localhost", 1, 1},
      {"untrusted", "localhost", 1, 1},
      {"untrusted", "localhost", 2, 1},
      {"selfsigned", "localhost", 0, 0},
      {"untrusted", "elsewhere", 0, 0},
  };
  for (const Case& c : cases) {
    // The null host is replaced here because adding a null pointer to a std::string is undefined.
    SCOPED_TRACE(std::string(c.cert) + " as " + (c.host ? c.host : "(none)") + " at " + std::to_string(c.strength));
    ASSERT_EQ(set_ssl_strength(c.strength), 0);
    CERTCertificate* cert = Cert(c.cert);
    ASSERT_NE(cert, nullptr);
    // Cleared so that a code left by an earlier row cannot pass for this row's result.
    PORT_SetError(0);
    // isServer is false, the client's side of the check; with true the function returns before it
    // compares the name.
    int rv = ks::ssldap::CheckPeerCertificate(dbs_->cert_db(), cert, PR_TRUE, PR_FALSE, c.host, nullptr);
    if (c.want == 0) {
      EXPECT_EQ(rv, 0) << PORT_GetError();
    } else {
      EXPECT_EQ(rv, -1);
      if (c.want == 1) {
        EXPECT_NE(PORT_GetError(), SSL_ERROR_BAD_CERT_DOMAIN);
      } else {
        EXPECT_EQ(PORT_GetError(), c.want);
      }
    }
    CERT_DestroyCertificate(cert);
  }
  // No database: nothing can be trusted, at any strength above none.
  set_ssl_strength(1);
  CERTCertificate* cert = Cert("localhost");
  EXPECT_EQ(ks::ssldap::CheckPeerCertificate(nullptr, cert, PR_TRUE, PR_FALSE, "localhost", nullptr), -1);
  // Needs a strength above 0, since at 0 the check accepts before it looks at the certificate.
  EXPECT_EQ(ks::ssldap::CheckPeerCertificate(dbs_->cert_db(), nullptr, PR_TRUE, PR_FALSE, "localhost", nullptr), -1);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_CERTIFICATE);
  CERT_DestroyCertificate(cert);
}

TEST_F(LdapSslPki, ClientAuthenticationFindsTheCertificateAndKeyWithThePassword) {
  std::string error;
  ASSERT_TRUE(dbs_->ImportIdentity("Client Cert", pki_ + "/client.pem", pki_ + "/client.key", &error)) << error;
  char keynick[] = "Client Key";
  char certnick[] = "Client Cert";
  char wrong[] = "not-the-password";
  char right[] = "key-password-1";

  LDAP* ld = ldapssl_init("localhost", 0, 1);
  ASSERT_NE(ld, nullptr);
  // The key is locked: with the wrong password it cannot be had, and the
  // session keeps its plain ssl-enable slot.
  PK11_LogoutAll();
  // The failed lookup returns before the slot is written, but the process-wide information already
  // holds the wrong password until the next call replaces it.
  EXPECT_EQ(ldapssl_enable_clientauth(ld, keynick, wrong, certnick), -1);
  char* text = nullptr;
  EXPECT_EQ(ldap_get_lderrno(ld, nullptr, &text), LDAP_PARAM_ERROR);
  // This text, rather than "unable to find certificate", shows that the certificate was found and
  // only the key lookup failed.
  EXPECT_STREQ(text, "bad key or key password");
  LDAPIOFunctions io{};
  ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &io);
  EXPECT_EQ(io.io_ssl_enable, sslenable);

  // The right one: the session presents the certificate from now on.
  PK11_LogoutAll();
  // Works on the same session because the slot is still sslenable; after this success a further
  // call would be refused.
  ASSERT_EQ(ldapssl_enable_clientauth(ld, keynick, right, certnick), 0);
  ldap_get_option(ld, LDAP_OPT_IO_FN_PTRS, &io);
  EXPECT_EQ(io.io_ssl_enable, sslenable_clientauth);
  // The password was copied: the caller's text may go.
  std::fill(std::begin(right), std::end(right) - 1, 'x');

  // What the handshake's hook hands over.
  LDAPSSLClientAuthInfo info{keynick, const_cast<char*>(kPassword), certnick};
  CERTCertificate* cert = nullptr;
  SECKEYPrivateKey* key = nullptr;
  // The descriptor and CA names are ignored by the hook, so null will do. The references it hands
  // over belong to the caller.
  ASSERT_EQ(get_clientauth_data(&info, nullptr, nullptr, &cert, &key), 0);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(cert->subjectName, nullptr);
  EXPECT_NE(std::string(cert->subjectName).find("Test Client"), std::string::npos) << cert->subjectName;
  SECKEY_DestroyPrivateKey(key);
  CERT_DestroyCertificate(cert);
  // A null argument is refused before the outputs are touched, so `cert` and `key` still hold the
  // released pointers and must not be used.
  EXPECT_EQ(get_clientauth_data(nullptr, nullptr, nullptr, &cert, &key), -1);
  ldap_unbind(ld);
}

}  // namespace
