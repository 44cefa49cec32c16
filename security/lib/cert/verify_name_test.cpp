// The host-name check against OpenSSL-made certificates
// (testdata/make_verify_fixtures.sh).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "security/lib/cert/test_support.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "tests/support/pem.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::FixturePath;
using ks::cert::testing::ItemOf;

struct CertDeleter {
  void operator()(CERTCertificate* c) const { CERT_DestroyCertificate(c); }
};
using Cert = std::unique_ptr<CERTCertificate, CertDeleter>;

Cert Load(const std::string& name) {
  auto blocks = ks::testing::ReadPemBlocks(FixturePath(name));
  if (blocks.empty()) return nullptr;
  Bytes der(blocks[0].begin(), blocks[0].end());
  SECItem item = ItemOf(der);
  Cert c(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
  if (!c) ADD_FAILURE() << name << ": " << PORT_GetError() << " size " << der.size();
  return c;
}

TEST(VerifyCertName, MatchesExactlyWithOneLabelWildcards) {
  struct Case {
    const char* fixture;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      // Exact names, ASCII case ignored.
      {"vn_exact.pem", "www.example.com", true},
      {"vn_exact.pem", "WWW.Example.COM", true},
      {"vn_exact.pem", "www.example.co", false},
      {"vn_exact.pem", "www.example.com.", false},
      {"vn_exact.pem", "www", false},
      {"vn_exact.pem", "xwww.example.com", false},
      {"vn_exact.pem", "", false},
      // "*.example.com" stands for exactly one non-empty label.
      {"vn_wild.pem", "www.example.com", true},
      {"vn_wild.pem", "MAIL.EXAMPLE.COM", true},
      {"vn_wild.pem", "example.com", false},
      {"vn_wild.pem", "a.b.example.com", false},
      {"vn_wild.pem", ".example.com", false},
      {"vn_wild.pem", "www.example.org", false},
      {"vn_wild.pem", "www", false},
      {"vn_wild.pem", "wwwexample.com", false},
      // Loose matches a name check must not make: a parent domain, a
      // dotless name for any domain, a lone '*', a bare public suffix.
      {"vn_bare.pem", "x.example.com", false},
      {"vn_bare.pem", "example.com", true},
      {"vn_short.pem", "www.anything.org", false},
      {"vn_short.pem", "www", true},
      {"vn_short.pem", "WWW", true},
      {"vn_star.pem", "www.example.com", false},
      {"vn_star.pem", "localhost", false},
      {"vn_tld.pem", "example.com", false},
      {"vn_tld.pem", "www.example.com", false},
      // Any other '*' or shell-expression character is an ordinary one.
      {"vn_partial.pem", "www.example.com", false},
      {"vn_partial.pem", "w.example.com", false},
      {"vn_shell.pem", "www.example.com", false},
      {"vn_shell.pem", "a.example.com", false},
      // An address literal never matches, even a CN that spells it.
      {"vn_ip.pem", "192.0.2.1", false},
      {"vn_wild.pem", "[::1]", false},
      // The server-name extension is preferred over the common name.
      {"vn_ext.pem", "www.example.net", true},
      {"vn_ext.pem", "other.example.org", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " / " + c.host);
    Cert cert = Load(c.fixture);
    ASSERT_NE(nullptr, cert);
    PORT_SetError(0);
    SECStatus rv = CERT_VerifyCertName(cert.get(), c.host);
    EXPECT_EQ(c.ok ? SEC_SUCCESS : SEC_FAILURE, rv);
    if (!c.ok) {
      EXPECT_EQ(SSL_ERROR_BAD_CERT_DOMAIN, PORT_GetError());
    }
  }
}

TEST(VerifyCertName, NameOkFlagMissingNameAndBadArguments) {
  Cert ip = Load("vn_ip.pem");
  ASSERT_NE(nullptr, ip);
  ip->isNameOK = 1;
  EXPECT_EQ(SEC_SUCCESS, CERT_VerifyCertName(ip.get(), "192.0.2.1"));
  EXPECT_EQ(SEC_SUCCESS, CERT_VerifyCertName(ip.get(), "anything.example"));

  Cert nocn = Load("vn_nocn.pem");
  ASSERT_NE(nullptr, nocn);
  PORT_SetError(0);
  EXPECT_EQ(SEC_FAILURE, CERT_VerifyCertName(nocn.get(), "www.example.com"));
  EXPECT_EQ(SECERR_NO_MEMORY, PORT_GetError());

  EXPECT_EQ(SEC_FAILURE, CERT_VerifyCertName(nocn.get(), nullptr));
  EXPECT_EQ(SECERR_INVALID_ARGS, PORT_GetError());
  EXPECT_EQ(SEC_FAILURE, CERT_VerifyCertName(nullptr, "www.example.com"));
  EXPECT_EQ(SECERR_INVALID_ARGS, PORT_GetError());
}

}  // namespace
