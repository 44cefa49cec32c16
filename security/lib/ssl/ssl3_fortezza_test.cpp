// The card (Fortezza) key exchange: our client against our server in one
// process, through the fake module's two card slots. The client's KEA
// certificate and key are on the first slot, the server's on the second;
// both ends see both slots, as two card readers on one machine would.
// Where a card must sign (a card client certificate), both users' card key
// pairs have a DSS half: a DSA key that libcrypto makes and checks.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/cert/cert_store.h"
#include "security/lib/cert/certdb.h"
#include "security/lib/cert/token_certs.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/internal.h"
#include "security/lib/ssl/ssl3_fortezza.h"
#include "security/lib/ssl/ssl3_server.h"
#include "security/lib/ssl/ssl3_test_util.h"
#include "security/lib/ssl/ssl_handshake_test_setup.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_sidcache.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "security/lib/util/errors.h"
#include "tests/pkcs11/card_certs.h"
#include "tests/support/pem.h"
#include "tests/support/temp_dir.h"

namespace ks::cardtest {
namespace {

constexpr const char* kPin = "1234";
constexpr const char* kTokens[2] = {"Card Client", "Card Server"};

char* GivePin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* copy = static_cast<char*>(PORT_Alloc(std::strlen(kPin) + 1));
  std::strcpy(copy, kPin);
  return copy;
}

using ks::ssltest::AcceptAll;
using ks::ssltest::TempCertificate;

// ---------------------------------------------------------------- identities
//
// Client certificates of other kinds than the card's: a key pair made on
// the built-in token, its public half put into a certificate that
// libcrypto signs with a CA key of its own.

BIGNUM* Bn(const SECItem& v) { return BN_bin2bn(v.data, static_cast<int>(v.len), nullptr); }

// The token public key as a libcrypto key (RSA or DSA).
EVP_PKEY* ToEvp(const SECKEYPublicKey* pub) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> nums;
  auto push = [&](const char* name, const SECItem& v) {
    nums.push_back(Bn(v));
    OSSL_PARAM_BLD_push_BN(bld, name, nums.back());
  };
  const bool rsa = pub->keyType == rsaKey;
  if (rsa) {
    push(OSSL_PKEY_PARAM_RSA_N, pub->u.rsa.modulus);
    push(OSSL_PKEY_PARAM_RSA_E, pub->u.rsa.publicExponent);
  } else {
    push(OSSL_PKEY_PARAM_FFC_P, pub->u.dsa.params.prime);
    push(OSSL_PKEY_PARAM_FFC_Q, pub->u.dsa.params.subPrime);
    push(OSSL_PKEY_PARAM_FFC_G, pub->u.dsa.params.base);
    push(OSSL_PKEY_PARAM_PUB_KEY, pub->u.dsa.publicValue);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* cx = EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "DSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(cx) != 1 || EVP_PKEY_fromdata(cx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  EVP_PKEY_CTX_free(cx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  for (BIGNUM* b : nums) BN_free(b);
  return pkey;
}

// A certificate for the subject key issued by the CA key, as DER.
Bytes IssueCert(EVP_PKEY* subjectKey, const char* cn, EVP_PKEY* caKey) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  auto name = [](const char* common) {
    X509_NAME* nm = X509_NAME_new();
    X509_NAME_add_entry_by_txt(nm, "CN", V_ASN1_PRINTABLESTRING, reinterpret_cast<const unsigned char*>(common), -1,
                               -1, 0);
    return nm;
  };
  X509_NAME* subject = name(cn);
  X509_NAME* issuer = name("Client Test CA");
  X509_set_subject_name(x, subject);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_set_pubkey(x, subjectKey);
  X509_sign(x, caKey, EVP_sha1());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// A client identity: certificate and token private key.
struct Identity {
  CERTCertificate* cert = nullptr;
  SECKEYPrivateKey* key = nullptr;
  ~Identity() {
    if (cert != nullptr) CERT_DestroyCertificate(cert);
    if (key != nullptr) SECKEY_DestroyPrivateKey(key);
  }
};

// A 1024-bit DSA or RSA identity on the built-in token.
void MakeIdentity(bool dsa, Identity* id) {
  SECKEYPublicKey* pub = nullptr;
  if (dsa) {
    EVP_PKEY_CTX* pcx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen_init(pcx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pcx, 1024), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pcx, 160), 1);
    ASSERT_EQ(EVP_PKEY_paramgen(pcx, &params), 1);
    EVP_PKEY_CTX_free(pcx);
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_P, &p);
    EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_Q, &q);
    EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_G, &g);
    EVP_PKEY_free(params);
    auto bytes = [](const BIGNUM* b) {
      Bytes v(static_cast<size_t>(BN_num_bytes(b)));
      BN_bn2bin(b, v.data());
      return v;
    };
    Bytes pb = bytes(p), qb = bytes(q), gb = bytes(g);
    BN_free(p);
    BN_free(q);
    BN_free(g);
    SECKEYPQGParams pqg{nullptr,
                        {0, pb.data(), static_cast<unsigned>(pb.size())},
                        {0, qb.data(), static_cast<unsigned>(qb.size())},
                        {0, gb.data(), static_cast<unsigned>(gb.size())}};
    PK11SlotInfo* internal = PK11_GetInternalSlot();
    id->key = PK11_GenerateKeyPair(internal, CKM_DSA_KEY_PAIR_GEN, &pqg, &pub, PR_FALSE, PR_TRUE, nullptr);
    PK11_FreeSlot(internal);
  } else {
    id->key = SECKEY_CreateRSAPrivateKey(1024, &pub, nullptr);
  }
  ASSERT_NE(id->key, nullptr) << PORT_GetError();
  EVP_PKEY* subject = ToEvp(pub);
  SECKEY_DestroyPublicKey(pub);
  ASSERT_NE(subject, nullptr);
  EVP_PKEY* ca = EVP_RSA_gen(1024);
  const Bytes der = IssueCert(subject, dsa ? "dsa.client.test" : "rsa.client.test", ca);
  EVP_PKEY_free(subject);
  EVP_PKEY_free(ca);
  id->cert = TempCertificate(der);
  ASSERT_NE(id->cert, nullptr) << PORT_GetError();
}

int GiveIdentity(void* arg, PRFileDesc*, CERTDistNames*, CERTCertificate** cert, SECKEYPrivateKey** key) {
  const auto* id = static_cast<const Identity*>(arg);
  *cert = CERT_DupCertificate(id->cert);
  *key = SECKEY_CopyPrivateKey(id->key);
  return 0;
}

// The outcome of one handshake on each end.
struct Outcome {
  int client = 0, clientError = 0;
  int server = 0, serverError = 0;
};

class FortezzaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    fakeDb_ = dir_.path() + "/fakedb";
    std::filesystem::create_directories(fakeDb_);
    std::string db = dir_.File("cert7.db");
    ASSERT_EQ(CERT_OpenCertDBFilename(&certdb_, db.data(), PR_FALSE), SEC_SUCCESS);
    CERT_SetDefaultCertDB(&certdb_);
    opened_ = true;
    PK11_SetPasswordFunc(GivePin);
    SSL_ClearSessionCache();
    listener_ = ks::ssltest::ListenLoopback(&port_);
    ASSERT_NE(listener_, nullptr);
    ssl_ResetCipherPolicyForTesting();
    for (uint16_t s : {SSL_FORTEZZA_KEA_WITH_NULL_SHA, SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA,
                       SSL_FORTEZZA_KEA_WITH_RC4_128_SHA}) {
      SSL_SetPolicy(s, SSL_ALLOWED);
    }
  }
  void TearDown() override {
    CloseConnection();
    if (listener_ != nullptr) PR_Close(listener_);
    // Sessions hold card keys: gone before the cards are.
    SSL_ClearSessionCache();
    Unload();
    PK11_SetPasswordFunc(nullptr);
    if (opened_) {
      CERT_SetDefaultCertDB(nullptr);
      CERT_CloseCertDB(&certdb_);
    }
    unsetenv("KS_FAKE_MODULE_CONF");
    ssl_ResetCipherPolicyForTesting();
  }

  // Ends the module list and what holds the cards' keys.
  void Unload() {
    CloseConnection();
    SSL_ClearSessionCache();
    ssl_ResetServerSIDCacheForTesting();
    DropServerIdentity();
    if (loaded_) SECMOD_Shutdown();
    loaded_ = false;
  }

  void DropServerIdentity() {
    if (serverCert_ != nullptr) CERT_DestroyCertificate(serverCert_);
    if (serverKey_ != nullptr) SECKEY_DestroyPrivateKey(serverKey_);
    serverCert_ = nullptr;
    serverKey_ = nullptr;
  }

  // The lines that put a user's certificate (and, with withKey, its key
  // pair; keyX replaces the key's private value) on slot 0 or 1.
  std::vector<std::string> Place(int slot, const CardUser& u, bool withKey = true, const Bytes& keyX = {}) {
    const std::string file = dir_.File(u.idHex + ".der");
    WriteFile(file, MakeCardCert(u.cert));
    std::vector<std::string> lines = {CardCertLine(slot + 1, u.idHex, file, u.label)};
    if (withKey) lines.push_back(CardKeyLine(slot + 1, u.idHex, keyX.empty() ? u.x : keyX));
    return lines;
  }

  // The lines that put a user whose card key pair also signs on slot 0 or
  // 1: its certificate carries the DSS key beside the KEA value, and the
  // card holds the DSS half (dssX, when given, instead of the key's own).
  std::vector<std::string> PlaceSigner(int slot, CardUser u, const oracle::FfcKey& dss,
                                       const oracle::FfcKey* dssX = nullptr) {
    SetCardDss(&u.cert, dss);
    std::vector<std::string> lines = Place(slot, u);
    lines.push_back(CardDssLine(static_cast<unsigned long>(slot + 1), u.idHex, dssX != nullptr ? *dssX : dss));
    return lines;
  }

  // Loads the fake module in card mode with the objects the lines give,
  // logs in to both card slots, and takes the server's certificate and
  // key from the second slot.
  void Load(const std::vector<std::string>& lines) {
    {
      std::ofstream conf(dir_.File("fake.conf"));
      conf << "dbdir " << fakeDb_ << "\ncard\nlabels " << kTokens[0] << "|" << kTokens[1] << "\n";
      for (const std::string& l : lines) conf << l << "\n";
    }
    Unload();
    ASSERT_EQ(SECMOD_init(dir_.File("secmod.db").c_str()), SEC_SUCCESS);
    loaded_ = true;
    ASSERT_EQ(SSL_ConfigServerSessionIDCache(100, 0, 0, dir_.File("sidcache").c_str()), 0) << PORT_GetError();
    SECMODModule* fake = SECMOD_FindModule("Fake");
    if (fake == nullptr) {
      ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS) << PORT_GetError();
      fake = SECMOD_FindModule("Fake");
    }
    ASSERT_NE(fake, nullptr);
    ASSERT_GE(fake->slotCount, 2);
    PK11SlotInfo* slots[2] = {PK11_ReferenceSlot(fake->slots[0]), PK11_ReferenceSlot(fake->slots[1])};
    SECMOD_DestroyModule(fake);
    if (PK11_NeedUserInit(slots[1])) {
      EXPECT_EQ(PK11_InitPin(slots[1], "", kPin), SEC_SUCCESS);
      PK11_Logout(slots[1]);
    }
    for (PK11SlotInfo* s : slots) {
      EXPECT_EQ(PK11_Authenticate(s, PR_TRUE, nullptr), SEC_SUCCESS);
      PK11_FreeSlot(s);
    }
    serverCert_ = PK11_FindCertFromNickname((std::string(kTokens[1]) + ":Server").c_str(), nullptr);
    ASSERT_NE(serverCert_, nullptr) << PORT_GetError();
    serverKey_ = PK11_FindKeyByAnyCert(serverCert_, nullptr);
    ASSERT_NE(serverKey_, nullptr) << PORT_GetError();
  }
  // The usual cards: the client's user and the server's, one domain.
  void LoadBoth() { ASSERT_NO_FATAL_FAILURE(Load(Cat({Place(0, client_), Place(1, server_)}))); }

  static void Only(uint16_t suite) {
    for (const ssl3CipherSuiteCfg& row : cipherSuites) SSL_EnableCipher(row.cipher_suite, row.cipher_suite == suite);
  }

  void CloseConnection() {
    if (clientFd_ != nullptr) PR_Close(clientFd_);
    if (serverFd_ != nullptr) PR_Close(serverFd_);
    clientFd_ = serverFd_ = nullptr;
  }

  // A new connection to the listener and both handshakes run to their end;
  // an end that fails shuts its socket so that the other never waits.
  Outcome Connect(Identity* clientIdentity = nullptr) {
    CloseConnection();
    Outcome out;
    clientFd_ = ks::ssltest::ConnectLoopback(port_);
    serverFd_ = clientFd_ != nullptr ? PR_Accept(listener_, nullptr, PR_INTERVAL_NO_TIMEOUT) : nullptr;
    EXPECT_NE(serverFd_, nullptr);
    if (serverFd_ == nullptr) return Outcome{-1, 0, -1, 0};
    EXPECT_EQ(SSL_ImportFD(nullptr, serverFd_), serverFd_);
    EXPECT_EQ(SSL_Enable(serverFd_, SSL_OPT_SECURITY, 1), 0);
    EXPECT_EQ(SSL_ConfigSecureServer(serverFd_, serverCert_, serverKey_, SSL_KEA_FORTEZZA), 0) << PORT_GetError();
    if (clientIdentity != nullptr) {
      EXPECT_EQ(SSL_Enable(serverFd_, SSL_OPT_REQUEST_CERTIFICATE, 1), 0);
      EXPECT_EQ(SSL_AuthCertificateHook(serverFd_, AcceptAll, nullptr), 0);
    }
    EXPECT_EQ(SSL_ResetHandshake(serverFd_, PR_TRUE), 0);
    EXPECT_EQ(SSL_ImportFD(nullptr, clientFd_), clientFd_);
    EXPECT_EQ(SSL_Enable(clientFd_, SSL_OPT_SECURITY, 1), 0);
    EXPECT_EQ(SSL_Enable(clientFd_, SSL_OPT_ENABLE_SSL2, 0), 0);
    EXPECT_EQ(SSL_AuthCertificateHook(clientFd_, AcceptAll, nullptr), 0);
    EXPECT_EQ(SSL_SetSockPeerID(clientFd_, "card server"), 0);
    if (clientIdentity != nullptr) {
      EXPECT_EQ(SSL_GetClientAuthDataHook(clientFd_, GiveIdentity, clientIdentity), 0);
    }
    EXPECT_EQ(SSL_ResetHandshake(clientFd_, PR_FALSE), 0);
    PRFileDesc* s = serverFd_;
    std::thread server([s, &out] {
      out.server = SSL_ForceHandshake(s);
      out.serverError = out.server == 0 ? 0 : PORT_GetError();
      if (out.server != 0) PR_Shutdown(s, PR_SHUTDOWN_BOTH);
    });
    out.client = SSL_ForceHandshake(clientFd_);
    out.clientError = out.client == 0 ? 0 : PORT_GetError();
    if (out.client != 0) PR_Shutdown(clientFd_, PR_SHUTDOWN_BOTH);
    server.join();
    return out;
  }

  // n bytes each way: the client's to the server, then the reverse back.
  void Exchange(size_t n) {
    auto sendAll = [](PRFileDesc* fd, const Bytes& data) {
      ASSERT_EQ(PR_Send(fd, data.data(), static_cast<PRInt32>(data.size()), 0, PR_SecondsToInterval(20)),
                static_cast<PRInt32>(data.size()))
          << PORT_GetError();
    };
    auto receiveAll = [](PRFileDesc* fd, size_t want) {
      Bytes got(want);
      size_t at = 0;
      while (at < want) {
        const PRInt32 r = PR_Recv(fd, got.data() + at, static_cast<PRInt32>(want - at), 0, PR_SecondsToInterval(20));
        if (r <= 0) break;
        at += static_cast<size_t>(r);
      }
      got.resize(at);
      return got;
    };
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    Bytes got;
    std::thread reader([&] { got = receiveAll(serverFd_, n); });
    sendAll(clientFd_, data);
    reader.join();
    EXPECT_EQ(got, data);
    std::reverse(data.begin(), data.end());
    std::thread back([&] { got = receiveAll(clientFd_, n); });
    sendAll(serverFd_, data);
    back.join();
    EXPECT_EQ(got, data);
  }

  static std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  sslSocket* Client() const { return ssl_FindSocket(clientFd_); }
  sslSocket* Server() const { return ssl_FindSocket(serverFd_); }

  ks::testing::TempDir dir_;
  std::string fakeDb_;
  CERTCertDBHandle certdb_{};
  bool opened_ = false;
  bool loaded_ = false;
  PRFileDesc* listener_ = nullptr;
  PRUint16 port_ = 0;
  PRFileDesc* clientFd_ = nullptr;
  PRFileDesc* serverFd_ = nullptr;
  CERTCertificate* serverCert_ = nullptr;
  SECKEYPrivateKey* serverKey_ = nullptr;
  const CardUser client_ = MakeUser("Client", "0a01", 0x21, 1);
  const CardUser server_ = MakeUser("Server", "0b01", 0x63, 2);
};

// Each card suite: the handshake completes over the card key exchange,
// data goes both ways in one byte and in more than one record, and both
// ends keep the agreed token encryption key in the session. With the
// card's own cipher the records run under the write keys the client's card
// made, which the server unwrapped: the same keys on both ends.
TEST_F(FortezzaTest, HandshakeAndDataForEachSuite) {
  ASSERT_NO_FATAL_FAILURE(LoadBoth());
  for (uint16_t suite : {SSL_FORTEZZA_KEA_WITH_NULL_SHA, SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA,
                         SSL_FORTEZZA_KEA_WITH_RC4_128_SHA}) {
    SCOPED_TRACE(suite);
    Only(suite);
    const Outcome o = Connect();
    ASSERT_EQ(o.client, 0) << o.clientError;
    ASSERT_EQ(o.server, 0) << o.serverError;
    EXPECT_EQ(Client()->ssl3->cipher_suite, suite);
    EXPECT_EQ(Server()->ssl3->cipher_suite, suite);
    // Records are enciphered except under the null cipher.
    for (sslSocket* ss : {Client(), Server()}) {
      EXPECT_EQ(ss->ssl3->cwSpec->encodeContext != nullptr, suite != SSL_FORTEZZA_KEA_WITH_NULL_SHA);
    }
    for (sslSocket* ss : {Client(), Server()}) {
      ASSERT_NE(ss->ssl3->fortezzaTEK, nullptr);
      ASSERT_NE(ss->sec->ci.sid, nullptr);
      EXPECT_TRUE(ss->sec->ci.sid->u.ssl3.hasFortezza);
      EXPECT_EQ(ss->sec->ci.sid->u.ssl3.tek, ss->ssl3->fortezzaTEK);
    }
    // Both ends agreed the same wrapping key.
    EXPECT_EQ(ks::ssl3test::KeyValue(Client()->ssl3->fortezzaTEK), ks::ssl3test::KeyValue(Server()->ssl3->fortezzaTEK));
    if (suite == SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA) {
      for (sslSocket* ss : {Client(), Server()}) EXPECT_FALSE(ss->sec->ci.sid->u.ssl3.resumable);
      const ssl3CipherSpec* c = Client()->ssl3->cwSpec;
      const ssl3CipherSpec* s = Server()->ssl3->cwSpec;
      for (auto key : {&ssl3CipherSpec::client, &ssl3CipherSpec::server}) {
        const Bytes value = ks::ssl3test::KeyValue((c->*key).write_key);
        EXPECT_EQ(value.size(), 10u);
        EXPECT_EQ(value, ks::ssl3test::KeyValue((s->*key).write_key));
        EXPECT_EQ(Bytes((c->*key).write_iv, (c->*key).write_iv + 24),
                  Bytes((s->*key).write_iv, (s->*key).write_iv + 24));
      }
    }
    Exchange(1);
    Exchange(20 * 1024);
    SSL_ClearSessionCache();
  }
}

// A second connection resumes the card session on both ends, with the
// token encryption key taken from the session, and carries data.
TEST_F(FortezzaTest, ResumedSession) {
  ASSERT_NO_FATAL_FAILURE(LoadBoth());
  Only(SSL_FORTEZZA_KEA_WITH_RC4_128_SHA);
  Outcome o = Connect();
  ASSERT_EQ(o.client, 0) << o.clientError;
  ASSERT_EQ(o.server, 0) << o.serverError;
  const Bytes tek = ks::ssl3test::KeyValue(Client()->ssl3->fortezzaTEK);
  ASSERT_FALSE(tek.empty());
  const long clientHits = ssl3_hsh_sid_cache_hits, serverHits = ssl3_hch_sid_cache_hits;
  o = Connect();
  ASSERT_EQ(o.client, 0) << o.clientError;
  ASSERT_EQ(o.server, 0) << o.serverError;
  EXPECT_EQ(ssl3_hsh_sid_cache_hits, clientHits + 1);
  EXPECT_EQ(ssl3_hch_sid_cache_hits, serverHits + 1);
  EXPECT_TRUE(Client()->ssl3->resuming);
  EXPECT_TRUE(Server()->ssl3->resuming);
  EXPECT_EQ(ks::ssl3test::KeyValue(Client()->ssl3->fortezzaTEK), tek);
  EXPECT_EQ(ks::ssl3test::KeyValue(Server()->ssl3->fortezzaTEK), tek);
  Exchange(1);
  Exchange(20 * 1024);
}

// A client with no KEA certificate of its own in the server's domain is
// refused at the server's certificate with -12267, though the server's own
// card (and so the server's certificate) is visible to it.
TEST_F(FortezzaTest, ClientWithoutAMatchingKeaCertificate) {
  CardUser alien = MakeUser("Client", "0a02", 0x17, 3);
  alien.cert.prime = CardPrime();
  alien.cert.prime.back() ^= 0x02;  // another domain
  struct Case {
    const char* what;
    bool clientKey;
    bool otherDomain;
    uint16_t suite;
  } cases[] = {
      {"client certificate without its key", false, false, SSL_FORTEZZA_KEA_WITH_NULL_SHA},
      {"client certificate of another domain", true, true, SSL_FORTEZZA_KEA_WITH_NULL_SHA},
      {"no key, the card's bulk cipher", false, false, SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Load(Cat({Place(0, c.otherDomain ? alien : client_, c.clientKey), Place(1, server_)})));
    Only(c.suite);
    const Outcome o = Connect();
    EXPECT_EQ(o.client, -1);
    EXPECT_EQ(o.clientError, SSL_ERROR_FORTEZZA_PQG);
    EXPECT_EQ(o.server, -1);
    EXPECT_EQ(o.serverError, SSL_ERROR_HANDSHAKE_FAILURE_ALERT);
  }
}

// A session of the card's own cipher is not resumed: the client does not
// offer it, and a server that is offered its ID anyway starts a new
// session. Each connection has its own write keys.
TEST_F(FortezzaTest, CardCipherSessionIsNotResumed) {
  ASSERT_NO_FATAL_FAILURE(LoadBoth());
  Only(SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA);
  Outcome o = Connect();
  ASSERT_EQ(o.client, 0) << o.clientError;
  ASSERT_EQ(o.server, 0) << o.serverError;
  const Bytes firstKey = ks::ssl3test::KeyValue(Client()->ssl3->cwSpec->client.write_key);
  const long offered = ssl3_sch_sid_cache_hits, resumed = ssl3_hch_sid_cache_hits;
  o = Connect();
  ASSERT_EQ(o.client, 0) << o.clientError;
  ASSERT_EQ(o.server, 0) << o.serverError;
  EXPECT_EQ(ssl3_sch_sid_cache_hits, offered);
  EXPECT_EQ(ssl3_hch_sid_cache_hits, resumed);
  EXPECT_FALSE(Client()->ssl3->resuming);
  EXPECT_NE(ks::ssl3test::KeyValue(Client()->ssl3->cwSpec->client.write_key), firstKey);
  Exchange(100);

  // A client that offers the ID all the same (its cache disagreeing) gets
  // a full handshake.
  Client()->sec->ci.sid->u.ssl3.resumable = PR_TRUE;
  const long notOk = ssl3_hch_sid_cache_not_ok;
  o = Connect();
  ASSERT_EQ(o.client, 0) << o.clientError;
  ASSERT_EQ(o.server, 0) << o.serverError;
  EXPECT_EQ(ssl3_sch_sid_cache_hits, offered + 1);
  EXPECT_EQ(ssl3_hch_sid_cache_not_ok, notOk + 1);
  EXPECT_EQ(ssl3_hch_sid_cache_hits, resumed);
  EXPECT_FALSE(Server()->ssl3->resuming);
  Exchange(100);
}

// A client certificate of another kind than the card's over the card key
// exchange: a DSA one signs y_c (its 40-byte signature fills y_signature)
// and the handshake messages, and the server takes the client's
// certificate after checking both. An RSA key's signature does not fit
// the 40 bytes: the client gives up with -12219 before it sends the
// exchange.
TEST_F(FortezzaTest, ClientCertificateOfAnotherKind) {
  ASSERT_NO_FATAL_FAILURE(LoadBoth());
  Only(SSL_FORTEZZA_KEA_WITH_RC4_128_SHA);
  Identity dsa, rsa;
  ASSERT_NO_FATAL_FAILURE(MakeIdentity(true, &dsa));
  ASSERT_NO_FATAL_FAILURE(MakeIdentity(false, &rsa));

  Outcome o = Connect(&dsa);
  ASSERT_EQ(o.client, 0) << o.clientError;
  ASSERT_EQ(o.server, 0) << o.serverError;
  ASSERT_NE(Server()->sec->peerCert, nullptr);
  const SECItem& got = Server()->sec->peerCert->derCert;
  const SECItem& want = dsa.cert->derCert;
  EXPECT_EQ(Bytes(got.data, got.data + got.len), Bytes(want.data, want.data + want.len));
  Exchange(1000);

  SSL_ClearSessionCache();
  o = Connect(&rsa);
  EXPECT_EQ(o.client, -1);
  EXPECT_EQ(o.clientError, SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
  EXPECT_EQ(o.server, -1);
  EXPECT_EQ(o.serverError, SSL_ERROR_HANDSHAKE_FAILURE_ALERT);
}

// What the server's handlers saw of the client's key exchange and
// CertificateVerify, and a fault put into the CertificateVerify before the
// server checks it. Written by the server's thread, read after it ended.
struct Seen {
  Bytes keyExchange;    // the ClientKeyExchange body
  Bytes certVerify;     // the CertificateVerify body as the client sent it
  Bytes verifyHashes;   // the hashes the server checks that signature against
  bool flipSignature = false;
};
Seen seen;
ssl3MessageHandlers serverHandlers;  // the server's own, while watched

SECStatus SeeKeyExchange(sslSocket* ss, const unsigned char* b, unsigned int length) {
  seen.keyExchange.assign(b, b + length);
  return serverHandlers.clientKeyExchange(ss, b, length);
}

SECStatus SeeCertificateVerify(sslSocket* ss, const unsigned char* b, unsigned int length) {
  seen.certVerify.assign(b, b + length);
  seen.verifyHashes.assign(ss->ssl3->expectedFinished, ss->ssl3->expectedFinished + SSL3_FINISHED_LENGTH);
  Bytes body = seen.certVerify;
  if (seen.flipSignature && body.size() > 12) body[12] ^= 0x01;
  return serverHandlers.certificateVerify(ss, body.data(), static_cast<unsigned>(body.size()));
}

// Puts the server's watching handlers in place for its lifetime.
struct WatchServer {
  explicit WatchServer(bool flip) {
    serverHandlers = ssl3_serverHandlers;
    seen = Seen{};
    seen.flipSignature = flip;
    ssl3_serverHandlers.clientKeyExchange = SeeKeyExchange;
    ssl3_serverHandlers.certificateVerify = SeeCertificateVerify;
  }
  ~WatchServer() { ssl3_serverHandlers = serverHandlers; }
  WatchServer(const WatchServer&) = delete;
  WatchServer& operator=(const WatchServer&) = delete;
};

// The client's card certificate and its card key as the client identity.
void CardIdentity(Identity* id) {
  id->cert = PK11_FindCertFromNickname((std::string(kTokens[0]) + ":Client").c_str(), nullptr);
  ASSERT_NE(id->cert, nullptr) << PORT_GetError();
  id->key = PK11_FindKeyByAnyCert(id->cert, nullptr);
  ASSERT_NE(id->key, nullptr) << PORT_GetError();
  ASSERT_EQ(id->key->keyType, fortezzaKey);
}

// A client that authenticates with its card certificate, on each card
// suite: the certificate is its KEA certificate too, so y_c goes empty
// (the ClientKeyExchange is a zero length and the 312 fixed bytes, with no
// y_signature) and the server takes the KEA value from the certificate; the CertificateVerify is signed by the card
// with the certificate's DSS key. libcrypto accepts that signature over the
// SHA-1 half of the hashes the server checked, the server holds the
// client's certificate, both ends agreed the same wrapping key, and data
// goes both ways. The server's card certificate may carry a DSS key of its
// own (two-domain parameters) or not (the client's domain then written in
// the other form): the two are in one domain all the same.
TEST_F(FortezzaTest, CardClientCertificate) {
  const oracle::FfcKey clientDss = CardDssKey(0x21), serverDss = CardDssKey(0x63);
  for (bool serverSigns : {true, false}) {
    SCOPED_TRACE(serverSigns ? "server certificate with a DSS key" : "server certificate with the KEA key only");
    const std::vector<std::string> serverLines = serverSigns ? PlaceSigner(1, server_, serverDss) : Place(1, server_);
    ASSERT_NO_FATAL_FAILURE(Load(Cat({PlaceSigner(0, client_, clientDss), serverLines})));
    Identity card;
    ASSERT_NO_FATAL_FAILURE(CardIdentity(&card));
    for (uint16_t suite : {SSL_FORTEZZA_KEA_WITH_NULL_SHA, SSL_FORTEZZA_KEA_WITH_FORTEZZA_CBC_SHA,
                           SSL_FORTEZZA_KEA_WITH_RC4_128_SHA}) {
      SCOPED_TRACE(suite);
      Only(suite);
      Outcome o;
      {
        WatchServer watch(false);
        o = Connect(&card);
      }
      ASSERT_EQ(o.client, 0) << o.clientError;
      ASSERT_EQ(o.server, 0) << o.serverError;
      EXPECT_EQ(Server()->ssl3->cipher_suite, suite);

      ASSERT_EQ(seen.keyExchange.size(), SSL3_FORTEZZA_CKE_FIXED_LENGTH);
      EXPECT_EQ(seen.keyExchange[0], 0);  // y_c empty
      EXPECT_EQ(Bytes(seen.keyExchange.begin() + 129, seen.keyExchange.begin() + 169), Bytes(40, 0));  // no y_signature

      ASSERT_EQ(seen.certVerify.size(), 42u);
      EXPECT_EQ(seen.certVerify[0], 0);
      EXPECT_EQ(seen.certVerify[1], 40);
      const Bytes signature(seen.certVerify.begin() + 2, seen.certVerify.end());
      const Bytes sha1Half(seen.verifyHashes.begin() + 16, seen.verifyHashes.end());
      EXPECT_TRUE(oracle::DsaVerifyDigest(clientDss, sha1Half, signature));
      EXPECT_FALSE(oracle::DsaVerifyDigest(serverDss, sha1Half, signature));

      ASSERT_NE(Server()->sec->peerCert, nullptr);
      const SECItem& got = Server()->sec->peerCert->derCert;
      const SECItem& sent = card.cert->derCert;
      EXPECT_EQ(Bytes(got.data, got.data + got.len), Bytes(sent.data, sent.data + sent.len));
      EXPECT_EQ(ks::ssl3test::KeyValue(Client()->ssl3->fortezzaTEK),
                ks::ssl3test::KeyValue(Server()->ssl3->fortezzaTEK));
      Exchange(1);
      Exchange(20 * 1024);
      SSL_ClearSessionCache();
    }
    CloseConnection();
  }
}

// A CertificateVerify that does not verify with the client's card
// certificate is refused: the server fails with the token's -8182 (bad
// signature) and a fatal handshake_failure alert, which the client reports
// as -12227, whether a bit of the signature changed on the way or the card
// signed with a DSS key its certificate does not carry.
TEST_F(FortezzaTest, CardClientCertificateVerifyRefused) {
  const oracle::FfcKey clientDss = CardDssKey(0x21), serverDss = CardDssKey(0x63), other = CardDssKey(0x44);
  struct Case {
    const char* what;
    bool flip;
    const oracle::FfcKey* cardKey;
  } cases[] = {
      {"a signature bit flipped", true, &clientDss},
      {"the card's DSS key is not its certificate's", false, &other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(
        Load(Cat({PlaceSigner(0, client_, clientDss, c.cardKey), PlaceSigner(1, server_, serverDss)})));
    Only(SSL_FORTEZZA_KEA_WITH_RC4_128_SHA);
    Identity card;
    ASSERT_NO_FATAL_FAILURE(CardIdentity(&card));
    Outcome o;
    {
      WatchServer watch(c.flip);
      o = Connect(&card);
    }
    EXPECT_EQ(seen.certVerify.size(), 42u);
    EXPECT_EQ(o.server, -1);
    EXPECT_EQ(o.serverError, SECERR_BAD_SIGNATURE);
    EXPECT_EQ(o.client, -1);
    EXPECT_EQ(o.clientError, SSL_ERROR_HANDSHAKE_FAILURE_ALERT);
    CloseConnection();
  }
}

// A server whose ServerKeyExchange never reached the client's key
// exchange (here the client's handler is replaced by one that passes over
// the message): the client has no r_s of this handshake and refuses to
// derive a key without it, with -12241.
SECStatus SkipServerKeyExchange(sslSocket* ss, const unsigned char*, unsigned int) {
  ss->ssl3->waitState = wait_cert_request;
  return SEC_SUCCESS;
}

TEST_F(FortezzaTest, NoServerRandomNoKeyExchange) {
  ASSERT_NO_FATAL_FAILURE(LoadBoth());
  Only(SSL_FORTEZZA_KEA_WITH_NULL_SHA);
  struct Swap {
    ssl3MessageHandler saved = ssl3_clientHandlers.serverKeyExchange;
    Swap() { ssl3_clientHandlers.serverKeyExchange = SkipServerKeyExchange; }
    ~Swap() { ssl3_clientHandlers.serverKeyExchange = saved; }
  };
  Outcome o;
  {
    Swap swap;
    o = Connect();
  }
  EXPECT_EQ(o.client, -1);
  EXPECT_EQ(o.clientError, SSL_ERROR_RX_UNEXPECTED_HELLO_DONE);
  EXPECT_EQ(o.server, -1);
  EXPECT_EQ(o.serverError, SSL_ERROR_HANDSHAKE_FAILURE_ALERT);
}

// What the server takes as the client's KEA value: a card client
// certificate's own (y_c must then be empty), or y_c, which a client
// certificate of another kind must have signed. Anything else is refused
// with illegal_parameter and -12219 before the value is used.
TEST_F(FortezzaTest, ServerChecksTheClientsKeaValue) {
  ASSERT_NO_FATAL_FAILURE(LoadBoth());
  CERTCertificate* card = PK11_FindCertFromNickname((std::string(kTokens[0]) + ":Client").c_str(), nullptr);
  ASSERT_NE(card, nullptr) << PORT_GetError();
  const std::string data = std::string(KS_SOURCE_DIR) + "/security/lib/cert/testdata/";
  auto temp = [&](const std::string& file) -> CERTCertificate* {
    const auto blocks = ks::testing::ReadPemBlocks(data + file);
    if (blocks.empty()) return nullptr;
    return TempCertificate(blocks[0]);
  };
  CERTCertificate* dsa = temp("ee_dsa.pem");
  CERTCertificate* rsa = temp("ca_rsa.pem");
  ASSERT_NE(dsa, nullptr);
  ASSERT_NE(rsa, nullptr);
  struct Case {
    const char* what;
    CERTCertificate* peer;
    bool withYc;
    bool accepted;
  } cases[] = {
      {"card certificate, y_c empty", card, false, true},
      {"no certificate, y_c given", nullptr, true, true},
      {"card certificate and a y_c too", card, true, false},
      {"no certificate and no y_c", nullptr, false, false},
      {"DSA certificate, y_c not signed by it", dsa, true, false},
      {"RSA certificate, y_c not signed by it", rsa, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ks::ssltest::SocketPair pair;
    ASSERT_EQ(SSL_ImportFD(nullptr, pair.a), pair.a);
    ASSERT_EQ(SSL_Enable(pair.a, SSL_OPT_SECURITY, 1), 0);
    ASSERT_EQ(SSL_ConfigSecureServer(pair.a, serverCert_, serverKey_, SSL_KEA_FORTEZZA), 0) << PORT_GetError();
    sslSocket* ss = ssl_FindSocket(pair.a);
    ss->sec->isServer = PR_TRUE;
    ss->version = SSL_LIBRARY_VERSION_3_0;
    ASSERT_EQ(ssl3_InitState(ss), SEC_SUCCESS);
    ss->ssl3->cipher_suite = SSL_FORTEZZA_KEA_WITH_NULL_SHA;
    ASSERT_EQ(ssl3_SetupPendingCipherSpec(ss, ss->ssl3), SEC_SUCCESS);
    ASSERT_EQ(PK11_GenerateRandom(ss->ssl3->fortezzaServerRandom, 128), SEC_SUCCESS);
    ss->sec->peerCert = c.peer != nullptr ? CERT_DupCertificate(c.peer) : nullptr;
    const Bytes yc = c.withYc ? client_.cert.keaPublic : Bytes{};
    Bytes body = {static_cast<unsigned char>(yc.size())};
    body.insert(body.end(), yc.begin(), yc.end());
    for (unsigned i = 0; i < SSL3_FORTEZZA_CKE_FIXED_LENGTH - 1; ++i) {
      body.push_back(static_cast<unsigned char>(i * 13));
    }
    const SECStatus rv =
        ssl3_HandleFortezzaClientKeyExchange(ss, body.data(), static_cast<unsigned>(body.size()), serverKey_);
    if (c.accepted) {
      EXPECT_EQ(rv, SEC_SUCCESS) << PORT_GetError();
      EXPECT_NE(ss->ssl3->fortezzaTEK, nullptr);
      continue;
    }
    EXPECT_EQ(rv, SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_CLIENT_KEY_EXCHANGE_FAILURE);
    EXPECT_EQ(ss->ssl3->fortezzaTEK, nullptr);
    Bytes alert(7);
    ASSERT_EQ(PR_Recv(pair.b, alert.data(), 7, 0, PR_SecondsToInterval(5)), 7);
    EXPECT_EQ(alert, (Bytes{21, 3, 0, 0, 2, alert_fatal, illegal_parameter}));
  }
  CERT_DestroyCertificate(card);
  CERT_DestroyCertificate(dsa);
  CERT_DestroyCertificate(rsa);
}

// The server's card holds a key that does not belong to its certificate:
// the client's token encryption key (from the certificate's KEA value) is
// not the server's. The server unwraps a pre-master secret that is not the
// client's, so the two ends derive different record keys: the server
// refuses the client's first protected record (its Finished) with -12273
// and a bad_record_mac alert, which the client reports as -12272. Neither
// end hangs or crashes.
TEST_F(FortezzaTest, MismatchedTokenEncryptionKeyFailsCleanly) {
  const CardUser other = MakeUser("Other", "0b09", 0x45, 9);
  ASSERT_NO_FATAL_FAILURE(Load(Cat({Place(0, client_), Place(1, server_, true, other.x)})));
  Only(SSL_FORTEZZA_KEA_WITH_RC4_128_SHA);
  const Outcome o = Connect();
  EXPECT_EQ(o.server, -1);
  EXPECT_EQ(o.serverError, SSL_ERROR_BAD_MAC_READ);
  EXPECT_EQ(o.client, -1);
  EXPECT_EQ(o.clientError, SSL_ERROR_BAD_MAC_ALERT);
  const Bytes clientTek = ks::ssl3test::KeyValue(Client()->ssl3->fortezzaTEK);
  const Bytes serverTek = ks::ssl3test::KeyValue(Server()->ssl3->fortezzaTEK);
  EXPECT_FALSE(clientTek.empty());
  EXPECT_FALSE(serverTek.empty());
  EXPECT_NE(clientTek, serverTek);
}

}  // namespace
}  // namespace ks::cardtest
