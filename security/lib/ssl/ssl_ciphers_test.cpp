// Cipher policy and preference, the lists a socket offers, the suite
// tables and the security status.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/errors.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/ssl/ssl_test_sockets.h"
#include "security/lib/util/memory.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::Bytes;
using ks::testing::TempDir;
using ks::testing::VectorBlock;
using ks::testing::VectorFile;
using ks::ssl::testing::TestSocket;

// Checks cipher policy and preference from the setting calls through to what a socket offers,
// chooses and reports. The fixture loads the token modules once for its suite and clears the
// process-wide policy after each test, because settings made for one test would otherwise shape
// the lists of the next. Tests set policy first, then build lists on a TestSocket, since lists
// reflect the settings in force when they are built. The status tests skip the handshake: they
// write the negotiated values straight into the socket record and read them back. The last test
// does the same through a real descriptor with the SSL layer pushed on it.
class CipherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is held by a pointer that is never deleted, so it stays in place for as long
    // as the module database in it is in use.
    static TempDir* moduleDir = new TempDir;
    ASSERT_EQ(SECMOD_init(moduleDir->File("secmod.db").c_str()), SEC_SUCCESS);
  }
  static void TearDownTestSuite() { SECMOD_Shutdown(); }
  // Also puts back the state in which no policy was ever set, which CapabilitiesNeedAPolicy relies
  // on when it expects the process to abort.
  void TearDown() override { ssl_ResetCipherPolicyForTesting(); }

  // "code:value" pairs, hex codes, each applied with `apply`.
  static void Apply(const std::string& pairs, int (*apply)(long, int)) {
    std::istringstream in(pairs);
    std::string pair;
    while (in >> pair) {
      const size_t colon = pair.find(':');
      // Without a colon, npos + 1 wraps to 0 and the code itself would be read as the value. The
      // assertion returns from Apply only, so the remaining pairs are skipped while the calling
      // test goes on.
      ASSERT_NE(colon, std::string::npos) << pair;
      // The code is hexadecimal but the value after the colon is decimal: "ff01:1" gives code
      // 0xFF01 and value 1.
      const long code = std::stol(pair.substr(0, colon), nullptr, 16);
      EXPECT_EQ(apply(code, std::stoi(pair.substr(colon + 1))), 0) << pair;
    }
  }
};

TEST_F(CipherTest, OfferListsFromVectors) {
  const size_t blocks = VectorFile(std::string(KS_TESTDATA_DIR) + "/cipher_lists.txt").ForEach([](const VectorBlock& b) {
    SCOPED_TRACE(b.Text("Name"));
    // TearDown runs only after the last block, so each block has to clear the settings of the one
    // before it.
    ssl_ResetCipherPolicyForTesting();
    Apply(b.Text("Policy"), SSL_SetPolicy);
    Apply(b.Text("Enable"), SSL_EnableCipher);
    const std::string kind = b.Text("Socket");
    // Any kind other than the two names tested here, a misspelt one included, becomes a server
    // without a key.
    TestSocket s(kind == "client" ? TestSocket::kClient
                 : kind == "server-with-rsa" ? TestSocket::kServerWithRSA
                                              : TestSocket::kServerWithoutKey);
    s->enableSSL2 = static_cast<unsigned>(b.Number("SSL2"));
    s->enableSSL3 = static_cast<unsigned>(b.Number("SSL3"));
    // Cleared so that an error left by an earlier block cannot satisfy the check in the failure
    // branch.
    PORT_SetError(0);
    const SECStatus rv = ConstructCipherSpecs(s.get());
    EXPECT_EQ(rv, b.Number("Result"));
    if (rv == SEC_SUCCESS) {
      EXPECT_EQ(ks::testing::ToHex(s->cipherSpecs, s->sizeCipherSpecs), ks::testing::ToHex(b.Data("Specs")));
    } else {
      EXPECT_EQ(PORT_GetError(), SSL_ERROR_SSL_DISABLED);
      EXPECT_EQ(s->cipherSpecs, nullptr);
    }
    // This list is checked whatever the result above was, so a block whose socket has no cipher
    // specs still states what it expects here.
    const Bytes hack = b.Data("Hack");
    int count = -1;
    // With a null buffer the call only counts. The count is in suites, and each suite takes three
    // bytes in the list.
    ASSERT_EQ(SSL3_ConstructV2CipherSpecsHack(s.get(), nullptr, &count), SEC_SUCCESS);
    EXPECT_EQ(static_cast<size_t>(count) * 3, hack.size());
    // Room for every implemented suite plus one guard byte, so the byte after the list exists even
    // when the list is full. With two suites, bytes 0 to 5 are the list and byte 6 must still be
    // 0xEE.
    std::vector<unsigned char> out(3 * ssl_V3_SUITES_IMPLEMENTED + 1, 0xEE);
    ASSERT_EQ(SSL3_ConstructV2CipherSpecsHack(s.get(), out.data(), &count), SEC_SUCCESS);
    EXPECT_EQ(ks::testing::ToHex(out.data(), static_cast<size_t>(count) * 3), ks::testing::ToHex(hack));
    EXPECT_EQ(out[static_cast<size_t>(count) * 3], 0xEE) << "written past the list";
    // Both calls abort the process when no policy was set, so a block with an empty policy must
    // leave this field out.
    if (b.Has("Capabilities")) {
      EXPECT_EQ(SSL_SecurityCapabilities(), std::stol(b.Text("Capabilities"), nullptr, 16));
      EXPECT_EQ(SSL_IsDomestic(), b.Number("Domestic"));
    }
  });
  // A file that yields no blocks, or too few, would otherwise pass without checking anything.
  // Adding a block means changing this number.
  EXPECT_EQ(blocks, 15u);
}

TEST_F(CipherTest, ListIsRebuiltInPlace) {
  SSL_SetPolicy(SSL_EN_RC4_128_WITH_MD5, SSL_ALLOWED);
  SSL_SetPolicy(SSL_RSA_WITH_RC4_128_MD5, SSL_ALLOWED);
  TestSocket s(TestSocket::kClient);
  ASSERT_EQ(ConstructCipherSpecs(s.get()), SEC_SUCCESS);
  // Two entries of three bytes: 01 00 80 for the SSL 2.0 kind and 00 00 04 for the SSL 3.0 suite.
  EXPECT_EQ(s->sizeCipherSpecs, 6u);
  // Only the preference changes. The policy still allows the suite, yet its entry goes, because a
  // suite needs both.
  SSL_EnableCipher(SSL_RSA_WITH_RC4_128_MD5, PR_FALSE);
  ASSERT_EQ(ConstructCipherSpecs(s.get()), SEC_SUCCESS);  // the old list is freed (ASan)
  EXPECT_EQ(s->sizeCipherSpecs, 3u);
  EXPECT_EQ(SSL3_ConstructV2CipherSpecsHack(nullptr, nullptr, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), PR_INVALID_ARGUMENT_ERROR);
}

TEST_F(CipherTest, UnknownSuites) {
  // 0x0005 and 0x0002 are real suites with a definition but no configuration row, so they are
  // refused like undefined codes. 0x12345 does not fit in 16 bits and must not be cut down to a
  // suite code.
  for (long code : {0x0000L, 0x0005L, 0x0002L, 0x0007L, 0xFFE2L, 0x12345L}) {
    SCOPED_TRACE(code);
    PORT_SetError(0);
    EXPECT_EQ(SSL_SetPolicy(code, SSL_ALLOWED), -1);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNKNOWN_CIPHER_SUITE);
    PORT_SetError(0);
    EXPECT_EQ(SSL_EnableCipher(code, PR_TRUE), -1);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNKNOWN_CIPHER_SUITE);
    // The cast turns 0x12345 into 0x2345, which has no row either.
    EXPECT_EQ(ssl_LookupCipherSuiteCfg(static_cast<uint16_t>(code)), nullptr);
  }
  // Suites the tables define without a configuration row.
  ASSERT_NE(ssl_LookupCipherSuiteDef(SSL_RSA_WITH_RC4_128_SHA), nullptr);
  ASSERT_NE(ssl_LookupCipherSuiteDef(SSL_RSA_WITH_NULL_SHA), nullptr);
  PORT_SetError(0);
  EXPECT_EQ(ssl_LookupCipherSuiteDef(0x0007), nullptr);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNKNOWN_CIPHER_SUITE);
}

TEST_F(CipherTest, SuiteDefinitionsAgree) {
  // Every configured suite is defined, and its parts are consistent with
  // what its name says.
  struct Case {
    uint16_t suite;
    const char* bulkName;
    // Key sizes are in bits and the MAC size is in bytes. An export cipher runs with a full-length
    // key of which only part is secret, hence 128 and 40 for RC4-40.
    int keyBits, secretBits, macSize;
    SSL3KEAType exch;
    PRBool limited;
  };
  const Case cases[] = {
      {SSL_RSA_WITH_RC4_128_MD5, "RC4", 128, 128, 16, kt_rsa, PR_FALSE},
      {SSL_RSA_EXPORT_WITH_RC4_40_MD5, "RC4-40", 128, 40, 16, kt_rsa, PR_TRUE},
      {SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5, "RC2-CBC-40", 128, 40, 16, kt_rsa, PR_TRUE},
      {SSL_RSA_WITH_3DES_EDE_CBC_SHA, "3DES-EDE-CBC", 192, 192, 20, kt_rsa, PR_FALSE},
      {SSL_RSA_FIPS_WITH_DES_CBC_SHA, "DES-CBC", 64, 64, 20, kt_rsa, PR_FALSE},
      {SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA, "FORTEZZA", 80, 80, 20, kt_fortezza, PR_FALSE},
      {SSL_RSA_WITH_NULL_MD5, "NULL", 0, 0, 16, kt_rsa, PR_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    const ssl3CipherSuiteDef* d = ssl_LookupCipherSuiteDef(c.suite);
    ASSERT_NE(d, nullptr);
    // The tables are indexed directly by the algorithm's enum value, so their rows must stand in
    // enum order. The check that a row holds its own index catches one inserted or moved out of
    // place.
    const ssl3BulkCipherDef& bulk = bulk_cipher_defs[d->bulk_cipher_alg];
    EXPECT_EQ(bulk.cipher, d->bulk_cipher_alg);
    EXPECT_STREQ(ssl3_cipherName[bulk.cipher], c.bulkName);
    // The table holds bytes: 16 * 8 = 128 for RC4, and 5 * 8 = 40 for the secret part of its
    // export form.
    EXPECT_EQ(bulk.key_size * 8, c.keyBits);
    EXPECT_EQ(bulk.secret_key_size * 8, c.secretBits);
    EXPECT_EQ(mac_defs[d->mac_alg].mac_size, c.macSize);
    EXPECT_EQ(kea_defs[d->key_exchange_alg].kea, d->key_exchange_alg);
    EXPECT_EQ(kea_defs[d->key_exchange_alg].exchKeyType, c.exch);
    EXPECT_EQ(kea_defs[d->key_exchange_alg].is_limited, c.limited);
  }
  EXPECT_TRUE(kea_defs[kea_rsa_fips].tls_keygen);
  for (int i = 0; i < cipherSuiteCount; ++i) EXPECT_NE(ssl_LookupCipherSuiteDef(cipherSuites[i].cipher_suite), nullptr);
  // SSL 2.0: the kinds' key material against their wire bytes and names.
  for (int kind : {1, 2, 3, 4, 6, 7}) {
    SCOPED_TRACE(kind);
    // The row index is the SSL 2.0 kind number itself. Kind 5, IDEA, is left out of the loop
    // because it can never be allowed.
    const ssl2Spec& spec = ssl_Specs[kind];
    EXPECT_EQ(allCipherSuites[kind][0], kind);
    // The shift binds tighter than the bitwise or, so this joins the two bytes high byte first:
    // kind 1 has 00 80, which is 128 bits for a 16-byte key.
    EXPECT_EQ(allCipherSuites[kind][1] << 8 | allCipherSuites[kind][2], spec.keyLen * 8);  // key bits on the wire
    // Key material is counted in blocks of 16 bytes, so a 24-byte key needs at least two.
    EXPECT_GE(spec.nkm * 16, spec.keyLen) << "not enough key material";
    // The shift must be the base-2 logarithm of the block size: 3 for 8-byte blocks, 0 for a size
    // of 1.
    EXPECT_EQ(1 << spec.blockShift, spec.blockSize);
    EXPECT_EQ(spec.pubLen != 0, std::strstr(ssl_cipherName[kind], "Export") != nullptr);
  }
}

TEST_F(CipherTest, CapabilitiesNeedAPolicy) {
  // A death test runs its statement in a child process, so the abort does not end this one. Both
  // must come before any policy call in this test.
  EXPECT_DEATH(SSL_IsDomestic(), "");
  EXPECT_DEATH(SSL_SecurityCapabilities(), "");
  // Any policy call counts, even one refused.
  SSL_SetPolicy(0x0007, SSL_ALLOWED);
  // The refused call above allowed nothing, so triple DES is off and only the constant bits 0x31
  // remain in the mask.
  EXPECT_EQ(SSL_IsDomestic(), 0);
  EXPECT_EQ(SSL_SecurityCapabilities(), 0x31);
}

TEST_F(CipherTest, OffersAndChoicesByPolicyLevel) {
  for (uint16_t suite : {SSL_RSA_WITH_RC4_128_MD5, SSL_RSA_EXPORT_WITH_RC4_40_MD5}) SSL_SetPolicy(suite, SSL_ALLOWED);
  SSL_SetPolicy(SSL_RSA_WITH_3DES_EDE_CBC_SHA, SSL_RESTRICTED);
  EXPECT_TRUE(ssl3_global_policy_some_restricted);
  TestSocket s(TestSocket::kServerWithRSA);
  // Finds which suites this socket can do. Presence belongs to the socket, so this comes before
  // the offers and choices below.
  ASSERT_GT(ssl3_config_match_init(s.get()), 0);
  uint16_t out[ssl_V3_SUITES_IMPLEMENTED];
  // The restricted triple DES suite is left out at the allowed level, leaving the two RC4 suites.
  ASSERT_EQ(ssl3_SuitesToOffer(s.get(), SSL_ALLOWED, out, ssl_V3_SUITES_IMPLEMENTED), 2);
  EXPECT_EQ(out[0], SSL_RSA_WITH_RC4_128_MD5);
  EXPECT_EQ(out[1], SSL_RSA_EXPORT_WITH_RC4_40_MD5);
  ASSERT_EQ(ssl3_SuitesToOffer(s.get(), SSL_RESTRICTED, out, ssl_V3_SUITES_IMPLEMENTED), 3);
  // Triple DES was given its policy last but comes second, so the order does not follow the calls
  // to SSL_SetPolicy.
  EXPECT_EQ(out[1], SSL_RSA_WITH_3DES_EDE_CBC_SHA);
  // The client's order wins; what does not count is passed over.
  const uint16_t offered[] = {0x0005, SSL_RSA_WITH_3DES_EDE_CBC_SHA, SSL_RSA_EXPORT_WITH_RC4_40_MD5,
                              SSL_RSA_WITH_RC4_128_MD5};
  // 0x0005 has no configuration row and triple DES is only restricted, so the third offer is
  // taken, although this socket's own list puts RC4_128 ahead of it.
  EXPECT_EQ(ssl3_ChooseSuite(s.get(), SSL_ALLOWED, offered, 4), SSL_RSA_EXPORT_WITH_RC4_40_MD5);
  EXPECT_EQ(ssl3_ChooseSuite(s.get(), SSL_RESTRICTED, offered, 4), SSL_RSA_WITH_3DES_EDE_CBC_SHA);
  PORT_SetError(0);
  // Only the first two offers are passed and neither counts at this level. Zero is the code of
  // SSL_NULL_WITH_NULL_NULL, so it can stand for no choice.
  EXPECT_EQ(ssl3_ChooseSuite(s.get(), SSL_ALLOWED, offered, 2), 0);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_NO_CYPHER_OVERLAP);
  // Policy 0 counts only the rows not allowed.
  EXPECT_EQ(count_cipher_suites(s.get(), SSL_NOT_ALLOWED, PR_TRUE), 4);  // FIPS and DES suites present
  // Without anything present: -12265.
  TestSocket bare(TestSocket::kServerWithoutKey);
  PORT_SetError(0);
  EXPECT_EQ(ssl3_config_match_init(bare.get()), 0);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_NO_CIPHERS_SUPPORTED);
  PORT_SetError(0);
  // Counting gives a different error from the matching above, so the code is cleared in between to
  // tell the two apart.
  EXPECT_EQ(count_cipher_suites(bare.get(), SSL_ALLOWED, PR_TRUE), 0);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_SSL_DISABLED);
}

TEST_F(CipherTest, ReportedNames) {
  const size_t blocks = VectorFile(std::string(KS_TESTDATA_DIR) + "/cipher_names.txt").ForEach([](const VectorBlock& b) {
    TestSocket s(TestSocket::kClient);
    // Both flags are needed: with either at 0 the name would come back null.
    s->useSecurity = 1;
    s->connected = 1;
    // The version decides how the cipher number is read: 2 is RC4-Export under SSL 2.0, while SSL
    // 3.0 has its own numbering.
    s->version = static_cast<PRUint16>(b.Number("Version"));
    s->sec->cipherType = static_cast<int>(b.Number("Cipher"));
    s->sec->keyBits = s->sec->secretKeyBits = 128;
    char* name = nullptr;
    ASSERT_EQ(ssl_SecurityStatusOf(s.get(), nullptr, &name, nullptr, nullptr, nullptr, nullptr), 0);
    const Bytes want = b.Data("Name");
    EXPECT_EQ(std::string(name), std::string(want.begin(), want.end()));
    PORT_Free(name);
  });
  EXPECT_EQ(blocks, 21u);
}

TEST_F(CipherTest, SecurityStatus) {
  struct Case {
    const char* what;
    unsigned useSecurity, connected;
    uint16_t version;
    // Inputs as the socket stores them, with parity bits included. The cipher type is a kind
    // number in the SSL 2.0 rows and a bulk cipher value in the SSL 3.0 rows.
    int cipherType, keyBits, secretKeyBits;
    const char* name;  // null: nothing reported
    // Expected results. DES sizes lose one bit in eight: 192 becomes 168, 64 becomes 56 and 40
    // becomes 35. In these rows a secret part smaller than the key reads as reduced, and no key at
    // all as off.
    int on, key, secret;
  };
  const Case cases[] = {
      {"RC4 export, SSL 2.0", 1, 1, SSL_LIBRARY_VERSION_2, 2, 128, 40, "RC4-Export", SSL_STATUS_REDUCED, 128, 40},
      {"triple DES, SSL 2.0", 1, 1, SSL_LIBRARY_VERSION_2, 7, 192, 192, "DES-EDE3-CBC", SSL_STATUS_FULL, 168, 168},
      {"triple DES, SSL 3.0", 1, 1, SSL_LIBRARY_VERSION_3_0, cipher_3des, 192, 192, "3DES-EDE-CBC", SSL_STATUS_FULL, 168, 168},
      {"DES 40, SSL 3.0", 1, 1, SSL_LIBRARY_VERSION_3_0, cipher_des40, 64, 40, "DES-CBC-40", SSL_STATUS_REDUCED, 56, 35},
      {"RC4 40, SSL 3.0", 1, 1, SSL_LIBRARY_VERSION_3_0, cipher_rc4_40, 128, 40, "RC4-40", SSL_STATUS_REDUCED, 128, 40},
      {"null cipher", 1, 1, SSL_LIBRARY_VERSION_3_0, cipher_null, 0, 0, "NULL", SSL_STATUS_OFF, 0, 0},
      {"out-of-range cipher", 1, 1, SSL_LIBRARY_VERSION_3_0, 99, 128, 128, "unknown", SSL_STATUS_FULL, 128, 128},
      {"no handshake yet", 1, 0, SSL_LIBRARY_VERSION_3_0, cipher_rc4, 128, 128, nullptr, SSL_STATUS_OFF, 0, 0},
      {"security off", 0, 1, SSL_LIBRARY_VERSION_3_0, cipher_rc4, 128, 128, nullptr, SSL_STATUS_OFF, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSocket s(TestSocket::kClient);
    s->useSecurity = c.useSecurity;
    s->connected = c.connected;
    s->version = c.version;
    s->sec->cipherType = c.cipherType;
    s->sec->keyBits = c.keyBits;
    s->sec->secretKeyBits = c.secretKeyBits;
    int on = -1, key = -1, secret = -1;
    // An impossible pointer, like the -1 values above, shows up a call that returns 0 without
    // writing its results. It must be overwritten, never read or freed.
    char* name = reinterpret_cast<char*>(1);
    char* issuer = reinterpret_cast<char*>(1);
    char* subject = reinterpret_cast<char*>(1);
    EXPECT_EQ(ssl_SecurityStatusOf(s.get(), &on, &name, &key, &secret, &issuer, &subject), 0);
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(secret, c.secret);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(issuer, nullptr);
      EXPECT_EQ(subject, nullptr);
    } else {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(issuer, "no certificate");
      EXPECT_STREQ(subject, "no certificate");
    }
    PORT_Free(name);
    PORT_Free(issuer);
    PORT_Free(subject);
    // Every out pointer may be null.
    EXPECT_EQ(ssl_SecurityStatusOf(s.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  }
}

}  // namespace

namespace {

// Through a descriptor: the layer is found, and the peer's names are
// reported as text.
TEST(SecurityStatusFd, LayerAndPeerNames) {
  ks::ssltest::SocketPair pair;
  ASSERT_NE(pair.a, nullptr);
  int on = -1;
  // Only the other end gets the SSL layer, so this plain descriptor has no status to report.
  EXPECT_EQ(SSL_SecurityStatus(pair.b, &on, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(PORT_GetError(), PR_BAD_DESCRIPTOR_ERROR);
  // The layer is pushed onto the descriptor itself, so the same pointer serves for every later
  // call.
  ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
  ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SECURITY, PR_TRUE), 0);
  char* cipher = nullptr;
  EXPECT_EQ(SSL_SecurityStatus(pair.a, &on, &cipher, nullptr, nullptr, nullptr, nullptr), 0);
  // Security is on but no handshake has completed, so the call succeeds and reports off with no
  // cipher.
  EXPECT_EQ(on, SSL_STATUS_OFF);
  EXPECT_EQ(cipher, nullptr);

  sslSocket* ss = ssl_FindSocket(pair.a);
  ASSERT_NE(ss, nullptr);
  // The security record must exist before the certificate and cipher fields below can be written
  // through it.
  ASSERT_EQ(ssl_CreateSecurityInfo(ss), SEC_SUCCESS);
  auto der = ks::testing::ReadPemBlocks(std::string(KS_TESTDATA_DIR) + "/client.pem");
  ASSERT_EQ(der.size(), 1u);
  // The item only points into the bytes held by der and owns nothing.
  SECItem item{0, der[0].data(), static_cast<unsigned int>(der[0].size())};
  ss->sec->peerCert = CERT_DecodeDERCertificate(&item, PR_TRUE, nullptr);
  ASSERT_NE(ss->sec->peerCert, nullptr);
  // From here the record looks like that of a finished handshake, and the status turns from off to
  // the values set below.
  ss->connected = 1;
  ss->version = SSL_LIBRARY_VERSION_3_0;
  ss->sec->cipherType = cipher_rc4;
  ss->sec->keyBits = ss->sec->secretKeyBits = 128;
  int key = 0, secret = 0;
  char* issuer = nullptr;
  char* subject = nullptr;
  ASSERT_EQ(SSL_SecurityStatus(pair.a, &on, &cipher, &key, &secret, &issuer, &subject), 0);
  EXPECT_EQ(on, SSL_STATUS_FULL);
  EXPECT_STREQ(cipher, "RC4");
  EXPECT_EQ(key, 128);
  // The test certificate carries the same name as issuer and subject, so this pair of checks would
  // not notice the two being swapped.
  EXPECT_STREQ(issuer, "CN=session client");
  EXPECT_STREQ(subject, "CN=session client");
  PORT_Free(cipher);
  PORT_Free(issuer);
  PORT_Free(subject);
}

}  // namespace
