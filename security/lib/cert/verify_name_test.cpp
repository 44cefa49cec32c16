// The host-name check against OpenSSL-made certificates
// (testdata/make_verify_fixtures.sh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "security/lib/cert/certificate.h"
#include "security/lib/cert/extensions.h"
#include "security/lib/cert/internal.h"
#include "security/lib/cert/name.h"
#include "security/lib/cert/test_support.h"
#include "security/lib/cert/verify.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "tests/support/pem.h"

namespace {

using ks::cert::testing::Bytes;
using ks::cert::testing::FixturePath;
using ks::cert::testing::ItemOf;

using ks::cert::CertDeleter;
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

// nul_names.pem (make_nul_fixtures.sh) with every "comX." of its DER made
// "com\0." when `nul` is set: the names then read "www.bank.com\0.evil.org".
Cert LoadNulNames(bool nul) {
  auto blocks = ks::testing::ReadPemBlocks(FixturePath("nul_names.pem"));
  if (blocks.empty()) return nullptr;
  Bytes der(blocks[0].begin(), blocks[0].end());
  const std::string mark = "comX.";
  for (size_t i = 0; nul && i + mark.size() <= der.size(); ++i) {
    if (std::equal(mark.begin(), mark.end(), der.begin() + static_cast<std::ptrdiff_t>(i))) der[i + 3] = 0;
  }
  SECItem item = ItemOf(der);
  return Cert(CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr));
}

// A name with a NUL inside is refused by every reader, never read cut short
// to the part before the NUL; the same certificate without it reads whole.
TEST(VerifyCertName, NamesWithAnEmbeddedNulAreRefused) {
  struct Reader {
    const char* what;
    char* (*read)(CERTCertificate*);
    const char* whole;  // the text without the NUL
  };
  const Reader readers[] = {
      {"common name", [](CERTCertificate* c) { return CERT_GetCommonName(&c->subject); }, "www.bank.comX.evil.org"},
      {"name e-mail", [](CERTCertificate* c) { return CERT_GetCertEmailAddress(&c->subject); },
       "alice@bank.comx.evil.org"},
      {"server-name extension",
       [](CERTCertificate* c) { return CERT_FindKSStringExtension(c, OIDTAG_MAKER_CERT_EXT_SSL_SERVER_NAME); },
       "www.bank.comX.evil.org"},
  };
  Cert plain = LoadNulNames(false);
  Cert nul = LoadNulNames(true);
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(nul, nullptr) << PORT_GetError();
  for (const Reader& r : readers) {
    SCOPED_TRACE(r.what);
    char* whole = r.read(plain.get());
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(whole, r.whole);
    PORT_Free(whole);
    char* cut = r.read(nul.get());
    EXPECT_EQ(cut, nullptr) << cut;
    PORT_Free(cut);
  }
  // The address kept with the certificate: the subject's, else the
  // alternative name's (bob@bank.com\0.evil.org), both refused.
  ASSERT_NE(plain->emailAddr, nullptr);
  EXPECT_STREQ(plain->emailAddr, "alice@bank.comx.evil.org");
  EXPECT_EQ(nul->emailAddr, nullptr);
  EXPECT_EQ(CERT_GetCertificateEmailAddress(nul.get()), nullptr);
  EXPECT_EQ(CERT_VerifyCertName(plain.get(), "www.bank.comX.evil.org"), SEC_SUCCESS);
  for (const char* host : {"www.bank.com", "www.bank.com.evil.org", "evil.org"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(CERT_VerifyCertName(nul.get(), host), SEC_FAILURE);
  }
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
