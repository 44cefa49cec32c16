// The start of every handshake and the SSL 2.0 handshake, our client
// against our server over loopback sockets. Keys are made on our token;
// their certificates are issued with libcrypto by a throwaway CA.
#include "security/lib/ssl/ssl2_handshake.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/errors.h"
#include "platform/runtime/socket.h"
#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/certificate.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl2_messages.h"
#include "security/lib/ssl/ssl2_records.h"
#include "security/lib/ssl/ssl3_state.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "tests/support/temp_dir.h"

namespace ks::ssltest {
namespace {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------- identities

struct Identity {
  CERTCertificate* cert = nullptr;
  SECKEYPrivateKey* key = nullptr;
};

// A key pair on our token and a certificate for it, signed by `caKey`.
Identity MakeIdentity(CERTCertDBHandle* db, EVP_PKEY* caKey, const char* cn, int bits) {
  Identity id;
  SECKEYPublicKey* pub = nullptr;
  id.key = SECKEY_CreateRSAPrivateKey(bits, &pub, nullptr);
  if (id.key == nullptr) return id;
  BIGNUM* n = BN_bin2bn(pub->u.rsa.modulus.data, static_cast<int>(pub->u.rsa.modulus.len), nullptr);
  BIGNUM* e = BN_bin2bn(pub->u.rsa.publicExponent.data, static_cast<int>(pub->u.rsa.publicExponent.len), nullptr);
  SECKEY_DestroyPublicKey(pub);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pk = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &pk, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);

  X509* x = X509_new();
  X509_set_version(x, 2);
  static long serial = 100;
  ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  // PrintableString names: the certificate layer reads those as text.
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "O", V_ASN1_PRINTABLESTRING,
                             reinterpret_cast<const unsigned char*>("Handshake Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", V_ASN1_PRINTABLESTRING, reinterpret_cast<const unsigned char*>(cn), -1,
                             -1, 0);
  X509_NAME* issuer = X509_get_issuer_name(x);
  X509_NAME_add_entry_by_txt(issuer, "CN", V_ASN1_PRINTABLESTRING,
                             reinterpret_cast<const unsigned char*>("Handshake Test CA"), -1, -1, 0);
  X509_set_pubkey(x, pk);
  X509_sign(x, caKey, EVP_sha1());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  X509_free(x);
  EVP_PKEY_free(pk);
  if (len > 0) {
    SECItem item{0, der, static_cast<unsigned int>(len)};
    id.cert = CERT_NewTempCertificate(db, &item, nullptr, PR_FALSE, PR_TRUE);
  }
  OPENSSL_free(der);
  return id;
}

void Release(Identity* id) {
  if (id->cert != nullptr) CERT_DestroyCertificate(id->cert);
  if (id->key != nullptr) SECKEY_DestroyPrivateKey(id->key);
  *id = Identity{};
}

// ---------------------------------------------------------------- hooks

struct Hooks {
  int authCalls = 0;
  PRBool lastCheckSig = PR_FALSE;
  int authAnswer = 0;       // what the authenticate hook says
  int badCertAnswer = -1;   // what the bad-certificate hook says
  int clientAuthAnswer = 0; // 0 supply, -2 later, other: none
  Identity* clientId = nullptr;
};

int AuthHook(void* arg, PRFileDesc*, PRBool checkSig, PRBool) {
  auto* h = static_cast<Hooks*>(arg);
  ++h->authCalls;
  h->lastCheckSig = checkSig;
  return h->authAnswer;
}

int BadCertHook(void* arg, PRFileDesc*) { return static_cast<Hooks*>(arg)->badCertAnswer; }

int ClientAuthHook(void* arg, PRFileDesc*, CERTDistNames* caNames, CERTCertificate** cert, SECKEYPrivateKey** key) {
  auto* h = static_cast<Hooks*>(arg);
  EXPECT_EQ(caNames, nullptr);
  if (h->clientAuthAnswer != 0 || h->clientId == nullptr) return h->clientAuthAnswer == 0 ? -1 : h->clientAuthAnswer;
  *cert = CERT_DupCertificate(h->clientId->cert);
  *key = SECKEY_CopyPrivateKey(h->clientId->key);
  return 0;
}

// ---------------------------------------------------------------- fixture

class HandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static ks::testing::TempDir* dir = new ks::testing::TempDir;
    ASSERT_EQ(SECMOD_init(dir->File("secmod.db").c_str()), SEC_SUCCESS);
    std::string db = dir->File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&db_, db.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&db_);
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    caKey_ = EVP_RSA_gen(1024);
    ASSERT_NE(caKey_, nullptr);
    server_ = MakeIdentity(&db_, caKey_, "server.test", 1024);
    client_ = MakeIdentity(&db_, caKey_, "client.test", 1024);
    ASSERT_NE(server_.cert, nullptr);
    ASSERT_NE(client_.cert, nullptr);
  }
  static void TearDownTestSuite() {
    Release(&server_);
    Release(&client_);
    EVP_PKEY_free(caKey_);
    CERT_CloseCertDB(&db_);
    SECMOD_Shutdown();
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  void SetUp() override { AllowKinds({1, 2, 3, 4, 6, 7}, true); }
  void TearDown() override {
    SSL_ClearSessionCache();
    ssl_ResetCipherPolicyForTesting();
  }

  // Policy: exactly these SSL 2.0 kinds, and every SSL 3.0 suite or none.
  static void AllowKinds(std::initializer_list<int> kinds, bool ssl3) {
    ssl_ResetCipherPolicyForTesting();
    for (int k = 1; k <= 7; ++k) SSL_SetPolicy(0xFF00 + k, SSL_NOT_ALLOWED);
    for (int k : kinds) SSL_SetPolicy(0xFF00 + k, SSL_ALLOWED);
    for (const ssl3CipherSuiteCfg& row : cipherSuites) {
      SSL_SetPolicy(row.cipher_suite, ssl3 ? SSL_ALLOWED : SSL_NOT_ALLOWED);
      SSL_EnableCipher(row.cipher_suite, ssl3 ? PR_TRUE : PR_FALSE);
    }
  }

  // Layers fd as a secure socket with our hooks; a server gets its
  // certificate and key.
  static sslSocket* Secure(PRFileDesc* fd, bool server, Hooks* hooks, bool ssl3 = false) {
    if (SSL_ImportFD(nullptr, fd) != fd || SSL_Enable(fd, SSL_OPT_SECURITY, 1) != 0) return nullptr;
    SSL_Enable(fd, SSL_OPT_ENABLE_SSL3, ssl3 ? PR_TRUE : PR_FALSE);
    SSL_Enable(fd, SSL_OPT_ENABLE_SSL2, PR_TRUE);
    if (server && SSL_ConfigSecureServer(fd, server_.cert, server_.key, SSL_KEA_RSA) != 0) return nullptr;
    SSL_AuthCertificateHook(fd, AuthHook, hooks);
    SSL_BadCertHook(fd, BadCertHook, hooks);
    SSL_GetClientAuthDataHook(fd, ClientAuthHook, hooks);
    if (SSL_ResetHandshake(fd, server ? PR_TRUE : PR_FALSE) != 0) return nullptr;
    return ssl_FindSocket(fd);
  }

  static inline CERTCertDBHandle db_{};
  static inline EVP_PKEY* caKey_ = nullptr;
  static inline Identity server_, client_;
  static inline OSSL_PROVIDER* legacy_ = nullptr;
  static inline OSSL_PROVIDER* default_ = nullptr;
};

// Reads exactly n bytes from a plain socket.
bool ReadExactly(PRFileDesc* fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    PRInt32 rv = PR_Recv(fd, out + got, static_cast<PRInt32>(n - got), 0, PR_SecondsToInterval(10));
    if (rv <= 0) return false;
    got += static_cast<size_t>(rv);
  }
  return true;
}

// Reads one SSL 2.0 clear record (2-byte header) from a plain socket.
Bytes ReadClearRecord(PRFileDesc* fd) {
  unsigned char hdr[2];
  if (!ReadExactly(fd, hdr, 2)) return {};
  Bytes body(static_cast<size_t>(((hdr[0] & 0x7f) << 8) | hdr[1]));
  if (!ReadExactly(fd, body.data(), body.size())) return {};
  return body;
}

Bytes ClearRecord(const Bytes& body) {
  Bytes r = {static_cast<unsigned char>(0x80 | (body.size() >> 8)), static_cast<unsigned char>(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// ---------------------------------------------------------------- the start

TEST_F(HandshakeTest, ClientSpeaksFirstInSsl2Form) {
  for (bool ssl3 : {false, true}) {
    SCOPED_TRACE(ssl3 ? "SSL 3.0 on" : "SSL 2.0 only");
    SocketPair pair;
    Hooks hooks;
    sslSocket* ss = Secure(pair.a, false, &hooks, ssl3);
    ASSERT_NE(ss, nullptr);
    int rv = 0;
    PRErrorCode err = 0;
    std::thread client([&] {
      rv = SSL_ForceHandshake(pair.a);
      err = PR_GetError();
    });
    Bytes hello = ReadClearRecord(pair.b);
    PR_Shutdown(pair.b, PR_SHUTDOWN_BOTH);
    client.join();
    // The server went away: the client reports end of stream.
    EXPECT_EQ(rv, -1);
    EXPECT_EQ(err, PR_END_OF_FILE_ERROR);

    ssl2ClientHello parsed{};
    ASSERT_TRUE(ssl2_ParseClientHello(hello.data(), static_cast<unsigned int>(hello.size()), &parsed));
    EXPECT_EQ(parsed.version, ssl3 ? 0x0300u : 0x0002u);
    EXPECT_EQ(parsed.sessionID.len, 0u);
    ASSERT_EQ(parsed.challenge.len, 16u);
    EXPECT_EQ(std::memcmp(parsed.challenge.data, ss->sec->ci.clientChallenge, 16), 0);
    // The SSL 2.0 kinds in kind order, the SSL 3.0 suites, and the signal
    // of secure renegotiation only when announcing 3.0.
    Bytes list(parsed.cipherSpecs.data, parsed.cipherSpecs.data + parsed.cipherSpecs.len);
    const Bytes kinds = {1, 0, 0x80, 2, 0, 0x80, 3, 0, 0x80, 4, 0, 0x80, 6, 0, 0x40, 7, 0, 0xC0};
    ASSERT_GE(list.size(), kinds.size());
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 18), kinds);
    const Bytes signal = {0, 0, 0xFF};
    if (ssl3) {
      EXPECT_GT(list.size(), kinds.size() + 3);
      EXPECT_EQ(Bytes(list.end() - 3, list.end()), signal);
      // The SSL 3.0 client random is the challenge behind 16 zero bytes.
      ASSERT_NE(ss->ssl3, nullptr);
      Bytes random(ss->ssl3->client_random, ss->ssl3->client_random + 32);
      Bytes expect(16, 0);
      expect.insert(expect.end(), parsed.challenge.data, parsed.challenge.data + 16);
      EXPECT_EQ(random, expect);
    } else {
      EXPECT_EQ(list, kinds);
      EXPECT_EQ(ss->ssl3, nullptr);
    }
  }
}

TEST_F(HandshakeTest, NothingToOfferIsRefused) {
  AllowKinds({}, false);
  SocketPair pair;
  Hooks hooks;
  ASSERT_NE(Secure(pair.a, false, &hooks, true), nullptr);
  EXPECT_EQ(SSL_ForceHandshake(pair.a), -1);
  EXPECT_EQ(PR_GetError(), SSL_ERROR_SSL_DISABLED);
}

// A server hands a client that speaks SSL 3.0 over to the SSL 3.0 code,
// whether its first hello is in SSL 2.0 form announcing 3.0 or an SSL 3.0
// record; with SSL 3.0 off the announcing hello is answered in SSL 2.0.
TEST_F(HandshakeTest, ServerHandsSsl3ClientsOver) {
  const Bytes v2hello = [] {
    Bytes h = {SSL_MT_CLIENT_HELLO, 3, 0, 0, 6, 0, 0, 0, 16, 0, 0, 0x04, 7, 0, 0xC0};
    for (int i = 0; i < 16; ++i) h.push_back(static_cast<unsigned char>(0x40 + i));
    return ClearRecord(h);
  }();
  // An SSL 3.0 handshake record: ClientHello header only.
  const Bytes v3record = {22, 3, 0, 0, 4, 1, 0, 0, 0};
  struct Case {
    const char* name;
    const Bytes* input;
    bool ssl3;
    PRUint16 version;
  };
  const Case cases[] = {
      {"SSL 2.0 form announcing 3.0", &v2hello, true, 0x0300},
      {"SSL 3.0 record", &v3record, true, 0x0300},
      {"announcing 3.0 to an SSL 2.0 server", &v2hello, false, 0x0002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Hooks hooks;
    sslSocket* ss = Secure(pair.a, true, &hooks, c.ssl3);
    ASSERT_NE(ss, nullptr);
    ASSERT_EQ(PR_Send(pair.b, c.input->data(), static_cast<PRInt32>(c.input->size()), 0, PR_INTERVAL_NO_TIMEOUT),
              static_cast<PRInt32>(c.input->size()));
    std::thread server([&] { SSL_ForceHandshake(pair.a); });
    if (c.version == 0x0002) {
      // The SSL 2.0 answer: a SERVER-HELLO with our certificate.
      Bytes reply = ReadClearRecord(pair.b);
      ssl2ServerHello sh{};
      ASSERT_TRUE(ssl2_ParseServerHello(reply.data(), static_cast<unsigned int>(reply.size()), &sh));
      EXPECT_FALSE(sh.sessionIDHit);
      EXPECT_EQ(sh.certificate.len, server_.cert->derCert.len);
      EXPECT_EQ(Bytes(sh.cipherSpecs.data, sh.cipherSpecs.data + sh.cipherSpecs.len), Bytes({7, 0, 0xC0}));
    }
    PR_Shutdown(pair.b, PR_SHUTDOWN_BOTH);
    server.join();
    EXPECT_EQ(ss->version, c.version);
    if (c.version == 0x0300) {
      EXPECT_NE(ss->ssl3, nullptr);
      EXPECT_EQ(ss->sec->send, ssl3_SendApplicationData);
    }
  }
}

}  // namespace
}  // namespace ks::ssltest
