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

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "security/lib/ssl/ssl_handshake_test_setup.h"
#include "security/lib/ssl/ssl_kex_test_util.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_sidcache.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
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
  EVP_PKEY* pk = EvpFromTokenKey(pub);
  SECKEY_DestroyPublicKey(pub);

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

struct Tap;
class Loopback;

class HandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certdb_ = new TestCertDB;
    ASSERT_TRUE(certdb_->Open(TestCertDB::kLoadModules));
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    caKey_ = EVP_RSA_gen(1024);
    ASSERT_NE(caKey_, nullptr);
    server_ = MakeIdentity(certdb_->handle(), caKey_, "server.test", 1024);
    client_ = MakeIdentity(certdb_->handle(), caKey_, "client.test", 1024);
    ASSERT_NE(server_.cert, nullptr);
    ASSERT_NE(client_.cert, nullptr);
  }
  static void TearDownTestSuite() {
    Release(&server_);
    Release(&client_);
    EVP_PKEY_free(caKey_);
    delete certdb_;
    certdb_ = nullptr;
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
    SetEverySsl3Suite(ssl3);
  }

  // Layers fd as a secure socket with our hooks; a server gets its
  // certificate and key.
  static sslSocket* Secure(PRFileDesc* fd, bool server, Hooks* hooks, bool ssl3 = false) {
    if (MakeSecure(fd) == nullptr) return nullptr;
    SSL_Enable(fd, SSL_OPT_ENABLE_SSL3, ssl3 ? PR_TRUE : PR_FALSE);
    SSL_Enable(fd, SSL_OPT_ENABLE_SSL2, PR_TRUE);
    if (server && SSL_ConfigSecureServer(fd, server_.cert, server_.key, SSL_KEA_RSA) != 0) return nullptr;
    SSL_AuthCertificateHook(fd, AuthHook, hooks);
    SSL_BadCertHook(fd, BadCertHook, hooks);
    SSL_GetClientAuthDataHook(fd, ClientAuthHook, hooks);
    if (SSL_ResetHandshake(fd, server ? PR_TRUE : PR_FALSE) != 0) return nullptr;
    return ssl_FindSocket(fd);
  }

  // A new connection on `net` with our client (cfd) and server (sfd) over
  // its ends, each with its hooks; the client's bytes pass `tap` first when
  // one is given, and either side may speak SSL 3.0 as well.
  static ::testing::AssertionResult SecurePair(Loopback& net, PRFileDesc** cfd, PRFileDesc** sfd, Hooks* ch, Hooks* sh,
                                               Tap* tap = nullptr, bool clientSsl3 = false, bool serverSsl3 = false);

  static inline TestCertDB* certdb_ = nullptr;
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


// ---------------------------------------------------------------- loopback

// A layer under "SSL" that keeps a copy of what is sent and passes it on;
// it can rewrite the version of the first record (a man in the middle
// making a client look like an SSL 2.0-only one).
struct Tap {
  std::string sent;
  bool downgradeHello = false;
};

PRDescIdentity tap_id = PR_INVALID_IO_LAYER;
PRIOMethods tap_methods;

PRInt32 TapSend(PRFileDesc* fd, const void* buf, PRInt32 amount, PRIntn flags, PRIntervalTime timeout) {
  auto* tap = reinterpret_cast<Tap*>(fd->secret);
  std::string bytes(static_cast<const char*>(buf), static_cast<size_t>(amount));
  if (tap->downgradeHello && tap->sent.empty() && bytes.size() > 4 && bytes[3] == 3) {
    bytes[3] = 0;
    bytes[4] = 2;
  }
  PRInt32 rv = fd->lower->methods->send(fd->lower, bytes.data(), amount, flags, timeout);
  if (rv > 0) tap->sent.append(bytes, 0, static_cast<size_t>(rv));
  return rv;
}

PRInt32 TapWrite(PRFileDesc* fd, const void* buf, PRInt32 amount) {
  return TapSend(fd, buf, amount, 0, PR_INTERVAL_NO_TIMEOUT);
}

bool PushTap(PRFileDesc* fd, Tap* tap) {
  static std::once_flag once;
  std::call_once(once, [] {
    tap_id = PR_GetUniqueIdentity("tap");
    tap_methods = *PR_GetDefaultIOMethods();
    tap_methods.send = TapSend;
    tap_methods.write = TapWrite;
  });
  PRFileDesc* layer = PR_CreateIOLayerStub(tap_id, &tap_methods);
  layer->secret = reinterpret_cast<PRFilePrivate*>(tap);
  return PR_PushIOLayer(fd, PR_TOP_IO_LAYER, layer) == PR_SUCCESS;
}

// The records in a stream of SSL 2.0 records: each body's length and its
// first byte.
std::vector<std::pair<size_t, int>> Records(const std::string& s) {
  std::vector<std::pair<size_t, int>> out;
  size_t at = 0;
  while (at + 2 <= s.size()) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    const bool three = (b0 & 0x80) == 0;
    const size_t len = (static_cast<size_t>(b0 & (three ? 0x3f : 0x7f)) << 8) | static_cast<unsigned char>(s[at + 1]);
    const size_t hdr = three ? 3 : 2;
    if (at + hdr + len > s.size()) break;
    out.emplace_back(len, static_cast<unsigned char>(s[at + hdr]));
    at += hdr + len;
  }
  return out;
}

struct Outcome {
  int rv = 0;
  PRErrorCode err = 0;
};

// Runs both handshakes at once. A side that fails shuts its socket, so the
// other one is not left waiting.
void HandshakeBoth(PRFileDesc* client, PRFileDesc* server, Outcome* c, Outcome* s) {
  auto run = [](PRFileDesc* fd, Outcome* out) {
    out->rv = SSL_ForceHandshake(fd);
    out->err = out->rv == 0 ? 0 : PR_GetError();
    if (out->rv != 0) PR_Shutdown(fd, PR_SHUTDOWN_BOTH);
  };
  std::thread t(run, server, s);
  run(client, c);
  t.join();
}

// The client sends n bytes, the server echoes them; true when they came
// back whole.
bool Echo(PRFileDesc* client, PRFileDesc* server, size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
  bool serverOk = true;
  std::thread t([&] {
    Bytes buf(n);
    size_t got = 0;
    while (got < n) {
      PRInt32 rv = PR_Read(server, buf.data() + got, static_cast<PRInt32>(n - got));
      if (rv <= 0) break;
      got += static_cast<size_t>(rv);
    }
    serverOk = got == n && PR_Write(server, buf.data(), static_cast<PRInt32>(n)) == static_cast<PRInt32>(n);
  });
  bool ok = PR_Write(client, data.data(), static_cast<PRInt32>(n)) == static_cast<PRInt32>(n);
  Bytes back(n);
  size_t got = 0;
  while (ok && got < n) {
    PRInt32 rv = PR_Read(client, back.data() + got, static_cast<PRInt32>(n - got));
    if (rv <= 0) break;
    got += static_cast<size_t>(rv);
  }
  t.join();
  return ok && serverOk && got == n && back == data;
}

// A loopback listener and the connections made to it (the client cache
// keys on the server's address and port, so resumption needs one port).
class Loopback {
 public:
  Loopback() { listener_ = ListenLoopback(&port_); }
  ~Loopback() {
    for (PRFileDesc* fd : open_) PR_Close(fd);
    if (listener_ != nullptr) PR_Close(listener_);
  }
  // A connected pair of plain sockets: client, server.
  bool Connect(PRFileDesc** client, PRFileDesc** server) {
    *client = ConnectLoopback(port_);
    *server = *client != nullptr ? PR_Accept(listener_, nullptr, PR_SecondsToInterval(10)) : nullptr;
    if (*client != nullptr) open_.push_back(*client);
    if (*server != nullptr) open_.push_back(*server);
    return *client != nullptr && *server != nullptr;
  }

 private:
  PRFileDesc* listener_ = nullptr;
  PRUint16 port_ = 0;
  std::vector<PRFileDesc*> open_;
};

::testing::AssertionResult HandshakeTest::SecurePair(Loopback& net, PRFileDesc** cfd, PRFileDesc** sfd, Hooks* ch,
                                                     Hooks* sh, Tap* tap, bool clientSsl3, bool serverSsl3) {
  if (!net.Connect(cfd, sfd)) return ::testing::AssertionFailure() << "no loopback connection";
  if (tap != nullptr && !PushTap(*cfd, tap)) return ::testing::AssertionFailure() << "the tap was not pushed";
  if (Secure(*cfd, false, ch, clientSsl3) == nullptr) return ::testing::AssertionFailure() << "client: " << PORT_GetError();
  if (Secure(*sfd, true, sh, serverSsl3) == nullptr) return ::testing::AssertionFailure() << "server: " << PORT_GetError();
  return ::testing::AssertionSuccess();
}

std::string CipherOf(PRFileDesc* fd, int* keyBits = nullptr, int* secretBits = nullptr, int* on = nullptr) {
  char* name = nullptr;
  int k = 0, s = 0, o = 0;
  SSL_SecurityStatus(fd, &o, &name, &k, &s, nullptr, nullptr);
  std::string out = name != nullptr ? name : "";
  PORT_Free(name);
  if (keyBits != nullptr) *keyBits = k;
  if (secretBits != nullptr) *secretBits = s;
  if (on != nullptr) *on = o;
  return out;
}

TEST_F(HandshakeTest, EveryKindCompletesAndCarriesData) {
  struct Case {
    int kind;
    const char* name;
    int keyBits, secretBits, on;
  };
  const Case cases[] = {
      {1, "RC4", 128, 128, SSL_STATUS_FULL},          {2, "RC4-Export", 128, 40, SSL_STATUS_REDUCED},
      {3, "RC2-CBC", 128, 128, SSL_STATUS_FULL},      {4, "RC2-CBC-Export", 128, 40, SSL_STATUS_REDUCED},
      {6, "DES-CBC", 56, 56, SSL_STATUS_FULL},        {7, "DES-EDE3-CBC", 168, 168, SSL_STATUS_FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllowKinds({c.kind}, false);
    Loopback net;
    PRFileDesc *cfd, *sfd;
    Hooks ch, sh;
    ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh));
    Outcome co, so;
    HandshakeBoth(cfd, sfd, &co, &so);
    ASSERT_EQ(co.rv, 0) << co.err;
    ASSERT_EQ(so.rv, 0) << so.err;
    // The client judged the server's certificate, with the signature.
    EXPECT_EQ(ch.authCalls, 1);
    EXPECT_TRUE(ch.lastCheckSig);
    int keyBits, secretBits, on;
    EXPECT_EQ(CipherOf(cfd, &keyBits, &secretBits, &on), c.name);
    EXPECT_EQ(keyBits, c.keyBits);
    EXPECT_EQ(secretBits, c.secretBits);
    EXPECT_EQ(on, c.on);
    EXPECT_EQ(CipherOf(sfd), c.name);
    for (size_t n : {size_t{1}, size_t{16352}, size_t{40000}}) EXPECT_TRUE(Echo(cfd, sfd, n)) << n << " bytes";
  }
}

// The second connection to the same server resumes the session: the client
// sends no CLIENT-MASTER-KEY, both sides use the cached kind.
TEST_F(HandshakeTest, SecondConnectionResumes) {
  ks::testing::TempDir cacheDir;
  ssl_ResetServerSIDCacheForTesting();
  ASSERT_EQ(SSL_ConfigServerSessionIDCache(100, 0, 0, cacheDir.File("sid").c_str()), 0);
  AllowKinds({3}, false);
  Loopback net;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "full" : "resumed");
    PRFileDesc *cfd, *sfd;
    Tap tap;
    Hooks ch, sh;
    ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh, &tap));
    Outcome co, so;
    HandshakeBoth(cfd, sfd, &co, &so);
    ASSERT_EQ(co.rv, 0) << co.err;
    ASSERT_EQ(so.rv, 0) << so.err;
    EXPECT_EQ(CipherOf(cfd), "RC2-CBC");
    EXPECT_TRUE(Echo(cfd, sfd, 100));
    auto records = Records(tap.sent);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].second, SSL_MT_CLIENT_HELLO);
    // A CLIENT-MASTER-KEY is a clear record of 10 + 128 (the RSA block) +
    // 8 (the IV) bytes; a resumed client goes on with CLIENT-FINISHED
    // under the cipher (MAC 16 + 17 bytes, padded to 40).
    if (round == 0) {
      EXPECT_EQ(records[1], std::make_pair(size_t{146}, int{SSL_MT_CLIENT_MASTER_KEY}));
    } else {
      EXPECT_EQ(records[1].first, 40u);
      // The client learnt the server certificate from the session.
      CERTCertificate* peer = SSL_PeerCertificate(cfd);
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(SECITEM_CompareItem(&peer->derCert, &server_.cert->derCert), 0);
      CERT_DestroyCertificate(peer);
      // Without the signature check: the certificate was checked before.
      EXPECT_FALSE(ch.lastCheckSig);
    }
  }
  ssl_ResetServerSIDCacheForTesting();
}

// Client authentication: the server asks, the client's hook answers, the
// server checks the signature over the keys, its challenge and its own
// certificate.
TEST_F(HandshakeTest, ClientAuthentication) {
  Identity mismatched{client_.cert, server_.key};  // a certificate with someone else's key
  struct Case {
    const char* name;
    Identity* id;       // what the client's hook supplies, or none
    int serverAuth;     // the server's authenticate hook
    int serverError;    // 0: success
  };
  const Case cases[] = {
      {"certificate and its key", &client_, 0, 0},
      {"the key does not match", &mismatched, 0, SSL_ERROR_BAD_CERTIFICATE},
      {"the server's hook refuses", &client_, -1, SSL_ERROR_BAD_CERTIFICATE},
      {"the client has none", nullptr, 0, SSL_ERROR_NO_CERTIFICATE},
  };
  AllowKinds({7}, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback net;
    PRFileDesc *cfd, *sfd;
    Hooks ch, sh;
    ch.clientId = c.id;
    ch.clientAuthAnswer = c.id != nullptr ? 0 : -1;
    sh.authAnswer = c.serverAuth;
    ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh));
    ASSERT_EQ(SSL_Enable(sfd, SSL_OPT_REQUEST_CERTIFICATE, 1), 0);
    Outcome co, so;
    HandshakeBoth(cfd, sfd, &co, &so);
    if (c.serverError == 0) {
      ASSERT_EQ(so.rv, 0) << so.err;
      ASSERT_EQ(co.rv, 0) << co.err;
      EXPECT_EQ(sh.authCalls, 1);
      EXPECT_TRUE(sh.lastCheckSig);
      CERTCertificate* peer = SSL_PeerCertificate(sfd);
      ASSERT_NE(peer, nullptr);
      EXPECT_EQ(SECITEM_CompareItem(&peer->derCert, &client_.cert->derCert), 0);
      CERT_DestroyCertificate(peer);
      EXPECT_TRUE(Echo(cfd, sfd, 3000));
    } else {
      EXPECT_EQ(so.rv, -1);
      EXPECT_EQ(so.err, c.serverError);
      EXPECT_EQ(co.rv, -1);
    }
  }
}

// A hook that answers later pauses the handshake until the restart call.
TEST_F(HandshakeTest, PausedHooksContinueAfterTheRestart) {
  AllowKinds({1}, false);
  for (bool certReq : {true, false}) {
    SCOPED_TRACE(certReq ? "client-certificate hook" : "bad-certificate hook");
    Loopback net;
    PRFileDesc *cfd, *sfd;
    Hooks ch, sh;
    if (certReq) {
      ch.clientAuthAnswer = -2;
    } else {
      ch.authAnswer = -1;
      ch.badCertAnswer = -2;
    }
    ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh));
    if (certReq) {
      ASSERT_EQ(SSL_Enable(sfd, SSL_OPT_REQUEST_CERTIFICATE, 1), 0);
    }
    // Nothing to restart before a pause.
    EXPECT_EQ(SSL_RestartHandshakeAfterServerCert(cfd), -1);
    EXPECT_EQ(PR_GetError(), SECERR_INVALID_ARGS);
    Outcome so;
    std::thread server([&] {
      so.rv = SSL_ForceHandshake(sfd);
      so.err = PR_GetError();
    });
    EXPECT_EQ(SSL_ForceHandshake(cfd), -1);
    EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
    // Still paused: asking again does not run the hook again.
    EXPECT_EQ(SSL_ForceHandshake(cfd), -1);
    EXPECT_EQ(PR_GetError(), PR_WOULD_BLOCK_ERROR);
    if (certReq) {
      ASSERT_EQ(SSL_RestartHandshakeAfterCertReq(cfd, CERT_DupCertificate(client_.cert), client_.key, nullptr), 0);
    } else {
      ASSERT_EQ(SSL_RestartHandshakeAfterServerCert(cfd), 0);
    }
    EXPECT_EQ(SSL_ForceHandshake(cfd), 0) << PR_GetError();
    server.join();
    EXPECT_EQ(so.rv, 0) << so.err;
    EXPECT_TRUE(Echo(cfd, sfd, 10));
  }
}

// A man in the middle rewrites the client's hello to version 2: the client
// (able to speak SSL 3.0) marks its master key block, and a server able to
// speak SSL 3.0 refuses it, so the handshake fails. A server without SSL
// 3.0 takes the block.
TEST_F(HandshakeTest, RollbackIsDetected) {
  AllowKinds({7}, true);
  for (bool serverSsl3 : {true, false}) {
    SCOPED_TRACE(serverSsl3 ? "SSL 3.0 server" : "SSL 2.0-only server");
    Loopback net;
    PRFileDesc *cfd, *sfd;
    Tap tap;
    tap.downgradeHello = true;
    Hooks ch, sh;
    ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh, &tap, true, serverSsl3));
    Outcome co, so;
    HandshakeBoth(cfd, sfd, &co, &so);
    if (serverSsl3) {
      EXPECT_EQ(so.rv, -1);
      EXPECT_EQ(co.rv, -1);
    } else {
      EXPECT_EQ(so.rv, 0) << so.err;
      EXPECT_EQ(co.rv, 0) << co.err;
    }
  }
}

// ---------------------------------------------------------------- refusals

void Append16(Bytes* b, size_t v) {
  b->push_back(static_cast<unsigned char>(v >> 8));
  b->push_back(static_cast<unsigned char>(v));
}

Bytes Hello(unsigned int version, const Bytes& kinds, size_t challengeLen) {
  Bytes h = {SSL_MT_CLIENT_HELLO};
  Append16(&h, version);
  Append16(&h, kinds.size());
  Append16(&h, 0);
  Append16(&h, challengeLen);
  h.insert(h.end(), kinds.begin(), kinds.end());
  for (size_t i = 0; i < challengeLen; ++i) h.push_back(static_cast<unsigned char>(i + 1));
  return h;
}

bool SendRecord(PRFileDesc* fd, const Bytes& body) {
  Bytes r = ClearRecord(body);
  return PR_Send(fd, r.data(), static_cast<PRInt32>(r.size()), 0, PR_INTERVAL_NO_TIMEOUT) ==
         static_cast<PRInt32>(r.size());
}

// Our server against a client written out byte by byte.
TEST_F(HandshakeTest, ServerRefusals) {
  AllowKinds({7}, false);
  const Bytes both = {2, 0, 0x80, 7, 0, 0xC0};
  // CLIENT-MASTER-KEY: kind, clear key, a 128-byte "encrypted" key, key argument.
  auto masterKey = [](const Bytes& kind, size_t clearLen, size_t argLen) {
    Bytes m = {SSL_MT_CLIENT_MASTER_KEY};
    m.insert(m.end(), kind.begin(), kind.end());
    Append16(&m, clearLen);
    Append16(&m, 128);
    Append16(&m, argLen);
    m.insert(m.end(), clearLen + 128 + argLen, 0x5a);
    return m;
  };
  struct Case {
    const char* name;
    Bytes hello;
    Bytes second;   // sent after the SERVER-HELLO, when not empty
    int error;
    Bytes answer;   // the ERROR the server sends last, when not empty
  };
  const Case cases[] = {
      {"a kind the server did not offer", Hello(2, both, 16), masterKey({2, 0, 0x80}, 11, 0), SSL_ERROR_BAD_CLIENT,
       {0, 0, 1}},
      {"export key bits on triple DES", Hello(2, both, 16), masterKey({7, 0, 0x80}, 0, 8), SSL_ERROR_BAD_CLIENT,
       {0, 0, 1}},
      {"a clear key on triple DES", Hello(2, both, 16), masterKey({7, 0, 0xC0}, 11, 8), SSL_ERROR_BAD_CLIENT, {}},
      {"a key argument of the wrong size", Hello(2, both, 16), masterKey({7, 0, 0xC0}, 0, 4), SSL_ERROR_BAD_CLIENT,
       {}},
      {"version 1", Hello(1, both, 16), {}, SSL_ERROR_UNSUPPORTED_VERSION, {}},
      {"an 8-byte challenge", Hello(2, both, 8), {}, SSL_ERROR_BAD_CLIENT, {}},
      {"a 40-byte challenge", Hello(2, both, 40), {}, SSL_ERROR_BAD_CLIENT, {}},
      {"a cipher list cut mid-entry", Hello(2, {7, 0}, 16), {}, SSL_ERROR_BAD_CLIENT, {}},
      {"a hello that is not one", Bytes{SSL_MT_CLIENT_MASTER_KEY, 0, 2, 0, 0, 0, 0, 0, 0}, {}, SSL_ERROR_BAD_CLIENT,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Hooks sh;
    ASSERT_NE(Secure(pair.a, true, &sh), nullptr);
    Outcome so;
    std::thread server([&] {
      so.rv = SSL_ForceHandshake(pair.a);
      so.err = PR_GetError();
      PR_Shutdown(pair.a, PR_SHUTDOWN_BOTH);
    });
    ASSERT_TRUE(SendRecord(pair.b, c.hello));
    Bytes last;
    if (!c.second.empty()) {
      Bytes sh2 = ReadClearRecord(pair.b);
      ASSERT_FALSE(sh2.empty());
      EXPECT_EQ(sh2[0], SSL_MT_SERVER_HELLO);
      ASSERT_TRUE(SendRecord(pair.b, c.second));
    }
    if (!c.answer.empty()) last = ReadClearRecord(pair.b);
    server.join();
    EXPECT_EQ(so.rv, -1);
    EXPECT_EQ(so.err, c.error);
    if (!c.answer.empty()) {
      EXPECT_EQ(last, c.answer);
    }
  }
}

// A client offering only kinds the server lacks is offered what the server
// implements, and that connection is never cached.
TEST_F(HandshakeTest, NoCommonKindOffersImplementedOnes) {
  AllowKinds({6, 7}, false);
  SocketPair pair;
  Hooks sh;
  sslSocket* ss = Secure(pair.a, true, &sh);
  ASSERT_NE(ss, nullptr);
  std::thread server([&] { SSL_ForceHandshake(pair.a); });
  ASSERT_TRUE(SendRecord(pair.b, Hello(2, {1, 0, 0x80, 2, 0, 0x80}, 16)));
  Bytes reply = ReadClearRecord(pair.b);
  PR_Shutdown(pair.b, PR_SHUTDOWN_BOTH);
  server.join();
  ssl2ServerHello hello{};
  ASSERT_TRUE(ssl2_ParseServerHello(reply.data(), static_cast<unsigned int>(reply.size()), &hello));
  EXPECT_EQ(Bytes(hello.cipherSpecs.data, hello.cipherSpecs.data + hello.cipherSpecs.len),
            Bytes({6, 0, 0x40, 7, 0, 0xC0}));
  EXPECT_EQ(ss->noCache, 1u);
}

// Our client against a server written out byte by byte.
TEST_F(HandshakeTest, ClientRefusals) {
  AllowKinds({7}, false);
  const Bytes& cert = [] () -> const Bytes& {
    static Bytes der(server_.cert->derCert.data, server_.cert->derCert.data + server_.cert->derCert.len);
    return der;
  }();
  auto serverHello = [&](int hit, int certType, unsigned int version, bool withCert, const Bytes& kinds,
                         size_t cidLen) {
    Bytes h = {SSL_MT_SERVER_HELLO, static_cast<unsigned char>(hit), static_cast<unsigned char>(certType)};
    Append16(&h, version);
    Append16(&h, withCert ? cert.size() : 0);
    Append16(&h, kinds.size());
    Append16(&h, cidLen);
    if (withCert) h.insert(h.end(), cert.begin(), cert.end());
    h.insert(h.end(), kinds.begin(), kinds.end());
    h.insert(h.end(), cidLen, 0x33);
    return h;
  };
  const Bytes des3 = {7, 0, 0xC0};
  struct Case {
    const char* name;
    Bytes reply;
    int error;
    bool noCipherError;  // the client answers with ERROR no-cipher
  };
  const Case cases[] = {
      {"an 8-byte connection ID", serverHello(0, 1, 2, true, des3, 8), SSL_ERROR_BAD_SERVER, false},
      {"export kinds first, no overlap", serverHello(0, 1, 2, true, {2, 0, 0x80, 4, 0, 0x80}, 16),
       SSL_ERROR_EXPORT_ONLY_SERVER, true},
      {"strong kinds first, no overlap", serverHello(0, 1, 2, true, {1, 0, 0x80, 6, 0, 0x40}, 16),
       SSL_ERROR_US_ONLY_SERVER, true},
      {"version 3 in an SSL 2.0 hello", serverHello(0, 1, 0x0300, true, des3, 16), SSL_ERROR_UNSUPPORTED_VERSION,
       false},
      {"a hit for a session never offered", serverHello(1, 1, 2, false, {}, 16), SSL_ERROR_BAD_SERVER, false},
      {"certificate type 2", serverHello(0, 2, 2, true, des3, 16), SSL_ERROR_UNSUPPORTED_CERTIFICATE_TYPE, false},
      {"no kinds at all", serverHello(0, 1, 2, true, {}, 16), SSL_ERROR_NO_CYPHER_OVERLAP, false},
      {"ERROR no-cipher", Bytes{0, 0, 1}, SSL_ERROR_NO_CYPHER_OVERLAP, false},
      {"connection ID past the record", [&] {
         Bytes h = serverHello(0, 1, 2, true, des3, 16);
         h.pop_back();
         return h;
       }(), SSL_ERROR_BAD_SERVER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Hooks ch;
    ASSERT_NE(Secure(pair.a, false, &ch), nullptr);
    Outcome co;
    std::thread client([&] {
      co.rv = SSL_ForceHandshake(pair.a);
      co.err = PR_GetError();
      PR_Shutdown(pair.a, PR_SHUTDOWN_BOTH);
    });
    ASSERT_FALSE(ReadClearRecord(pair.b).empty());
    ASSERT_TRUE(SendRecord(pair.b, c.reply));
    Bytes answer = ReadClearRecord(pair.b);
    client.join();
    EXPECT_EQ(co.rv, -1);
    EXPECT_EQ(co.err, c.error);
    if (c.noCipherError) {
      EXPECT_EQ(answer, Bytes({0, 0, 1}));
    }
  }
}

// ---------------------------------------------------------------- bytes on the wire

Bytes Md5(std::initializer_list<std::pair<const unsigned char*, size_t>> parts) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  for (const auto& p : parts) EVP_DigestUpdate(md, p.first, p.second);
  Bytes out(16);
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out.data(), &n);
  EVP_MD_CTX_free(md);
  return out;
}

Bytes OracleDecrypt(const EVP_CIPHER* cipher, const Bytes& key, const SECItem& iv, const Bytes& data) {
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_DecryptInit_ex(cx, cipher, nullptr, nullptr, nullptr), 1);
  EVP_CIPHER_CTX_set_key_length(cx, static_cast<int>(key.size()));
  EXPECT_EQ(EVP_DecryptInit_ex(cx, nullptr, nullptr, key.data(), iv.len > 0 ? iv.data : nullptr), 1);
  EVP_CIPHER_CTX_set_padding(cx, 0);
  Bytes out(data.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_DecryptUpdate(cx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(cx);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A recorded full handshake, recomputed with libcrypto: the key material
// from the master key, challenge and connection ID; the client's first
// encrypted record (CLIENT-FINISHED, sequence number 2) decrypts under the
// client write key and IV to its MAC, type 3 and the connection ID.
TEST_F(HandshakeTest, RecordedBytesMatchLibcrypto) {
  struct Case {
    int kind;
    const EVP_CIPHER* (*cipher)();
  };
  const Case cases[] = {{1, EVP_rc4}, {3, EVP_rc2_cbc}, {6, EVP_des_cbc}, {7, EVP_des_ede3_cbc}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    AllowKinds({c.kind}, false);
    Loopback net;
    PRFileDesc *cfd, *sfd;
    Tap tap;
    Hooks ch, sh;
    ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh, &tap));
    sslSocket* cs = ssl_FindSocket(cfd);
    Outcome co, so;
    HandshakeBoth(cfd, sfd, &co, &so);
    ASSERT_EQ(co.rv, 0) << co.err;
    ASSERT_EQ(so.rv, 0) << so.err;

    const sslConnectInfo& ci = cs->sec->ci;
    const SSLSessionID* sid = ci.sid;
    ASSERT_NE(sid, nullptr);
    const SECItem& master = sid->u.ssl2.masterKey;
    const size_t keyLen = ci.keySize;
    Bytes material;
    for (int i = 0; material.size() < 2 * keyLen; ++i) {
      const unsigned char digit = static_cast<unsigned char>('0' + i);
      Bytes d = Md5({{master.data, master.len}, {&digit, 1}, {ci.clientChallenge, 16}, {ci.connectionID, 16}});
      material.insert(material.end(), d.begin(), d.end());
    }
    EXPECT_EQ(Bytes(ci.clientReadKey, ci.clientReadKey + keyLen), Bytes(material.begin(), material.begin() + keyLen));
    const Bytes writeKey(material.begin() + keyLen, material.begin() + 2 * keyLen);
    EXPECT_EQ(Bytes(ci.clientWriteKey, ci.clientWriteKey + keyLen), writeKey);

    // The third record the client sent, behind its 2- or 3-byte header.
    size_t at = 0;
    Bytes body;
    unsigned int padding = 0;
    for (int r = 0; r < 3; ++r) {
      const auto b0 = static_cast<unsigned char>(tap.sent[at]);
      const bool three = (b0 & 0x80) == 0;
      const size_t len = (static_cast<size_t>(b0 & (three ? 0x3f : 0x7f)) << 8) |
                         static_cast<unsigned char>(tap.sent[at + 1]);
      padding = three ? static_cast<unsigned char>(tap.sent[at + 2]) : 0;
      const size_t hdr = three ? 3 : 2;
      body.assign(tap.sent.begin() + static_cast<long>(at + hdr), tap.sent.begin() + static_cast<long>(at + hdr + len));
      at += hdr + len;
    }
    Bytes plain = OracleDecrypt(c.cipher(), writeKey, sid->u.ssl2.cipherArg, body);
    ASSERT_EQ(plain.size(), 16 + 17 + padding);
    EXPECT_EQ(plain[16], SSL_MT_CLIENT_FINISHED);
    EXPECT_EQ(Bytes(plain.begin() + 17, plain.begin() + 33), Bytes(ci.connectionID, ci.connectionID + 16));
    const unsigned char seq[4] = {0, 0, 0, 2};
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 16),
              Md5({{writeKey.data(), writeKey.size()}, {plain.data() + 16, plain.size() - 16}, {seq, 4}}));
  }
}

void CountCompletion(PRFileDesc*, void* data) { ++*static_cast<int*>(data); }

// Both sides report the completion once, also a client that offered SSL
// 3.0 and was answered in SSL 2.0.
TEST_F(HandshakeTest, CompletionIsReportedOnce) {
  AllowKinds({1, 7}, true);
  Loopback net;
  PRFileDesc *cfd, *sfd;
  Hooks ch, sh;
  ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh, nullptr, true, false));
  int clientDone = 0, serverDone = 0;
  ASSERT_EQ(SSL_HandshakeCallback(cfd, CountCompletion, &clientDone), 0);
  ASSERT_EQ(SSL_HandshakeCallback(sfd, CountCompletion, &serverDone), 0);
  Outcome co, so;
  HandshakeBoth(cfd, sfd, &co, &so);
  ASSERT_EQ(co.rv, 0) << co.err;
  ASSERT_EQ(so.rv, 0) << so.err;
  EXPECT_TRUE(Echo(cfd, sfd, 5));
  EXPECT_EQ(clientDone, 1);
  EXPECT_EQ(serverDone, 1);
  // The client's preferred kind, the lowest-numbered one it allows.
  EXPECT_EQ(CipherOf(cfd), "RC4");
}

// Memory running out anywhere in a handshake (client authentication
// included) fails that handshake cleanly on both sides: no crash, no hang,
// nothing leaked; once memory is back, a handshake completes.
TEST_F(HandshakeTest, AllocationFailuresFailCleanly) {
  AllowKinds({3}, false);
  for (long n = 1; n <= 403; n += 3) {
    SCOPED_TRACE(n);
    Loopback net;
    PRFileDesc *cfd, *sfd;
    Hooks ch, sh;
    ch.clientId = &client_;
    ASSERT_TRUE(SecurePair(net, &cfd, &sfd, &ch, &sh));
    ASSERT_EQ(SSL_Enable(sfd, SSL_OPT_REQUEST_CERTIFICATE, 1), 0);
    Outcome co, so;
    // The last round runs with memory back: the handshake completes.
    PORT_FailAllocationAfter(n > 400 ? 0 : n);
    HandshakeBoth(cfd, sfd, &co, &so);
    PORT_FailAllocationAfter(0);
    if (n > 400) {
      EXPECT_EQ(co.rv, 0) << co.err;
      EXPECT_EQ(so.rv, 0) << so.err;
    }
  }
}

// ---------------------------------------------------------------- key exchange blocks

// One side of an SSL 2.0 RC4 record stream: the cipher runs on from record
// to record; the MAC is MD5(secret, data, sequence number).
struct Rc4Direction {
  explicit Rc4Direction(const Bytes& key) : secret(key), cx(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(cx, EVP_rc4(), nullptr, nullptr, nullptr, 1);
    EVP_CIPHER_CTX_set_key_length(cx, static_cast<int>(key.size()));
    EVP_CipherInit_ex(cx, nullptr, nullptr, key.data(), nullptr, 1);
  }
  ~Rc4Direction() { EVP_CIPHER_CTX_free(cx); }
  Rc4Direction(const Rc4Direction&) = delete;
  Rc4Direction& operator=(const Rc4Direction&) = delete;
  Bytes Mac(const Bytes& data, uint32_t seq) const {
    const unsigned char s[4] = {static_cast<unsigned char>(seq >> 24), static_cast<unsigned char>(seq >> 16),
                                static_cast<unsigned char>(seq >> 8), static_cast<unsigned char>(seq)};
    return Md5({{secret.data(), secret.size()}, {data.data(), data.size()}, {s, 4}});
  }
  Bytes Run(const Bytes& in) {
    Bytes out(in.size());
    int n = 0;
    EVP_CipherUpdate(cx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    return out;
  }
  Bytes secret;
  EVP_CIPHER_CTX* cx;
};

// What a scripted SSL 2.0 client saw of one key exchange with our server.
struct KeyExchangeRun {
  bool verified = false;    // SERVER-VERIFY opened under the client's keys and held its challenge
  size_t verifyLen = 0;     // the length of that record's body
  int serverRv = 0;
  PRErrorCode serverError = 0;
  int privateOps = 0;
  int keysMade = 0, keysDestroyed = 0;  // secret-key objects on the token
  std::map<std::string, int> calls;    // what the server asked of the token, entry by entry
};

// A scripted client runs an SSL 2.0 handshake with our server (SSL 3.0
// enabled beside it) on an RC4 kind: CLIENT-HELLO, then a CLIENT-MASTER-KEY
// with the given clear key and encrypted key, read SERVER-VERIFY and
// SERVER-FINISHED under the keys of `master` (what the client believes the
// master key is); then, with `finish`, CLIENT-FINISHED under those keys,
// else the end of the stream. The server's calls to the token are counted
// from its start to its end.
KeyExchangeRun RunKeyExchange(const Identity& server, unsigned char kind, const Bytes& clear, const Bytes& enc,
                              const Bytes& master, bool finish) {
  KeyExchangeRun run;
  SocketPair pair;
  Hooks hooks;
  if (MakeSecure(pair.a) == nullptr) return run;
  SSL_Enable(pair.a, SSL_OPT_ENABLE_SSL3, PR_TRUE);
  SSL_Enable(pair.a, SSL_OPT_ENABLE_SSL2, PR_TRUE);
  EXPECT_EQ(SSL_ConfigSecureServer(pair.a, server.cert, server.key, SSL_KEA_RSA), 0);
  SSL_AuthCertificateHook(pair.a, AuthHook, &hooks);
  EXPECT_EQ(SSL_ResetHandshake(pair.a, PR_TRUE), 0);
  // The socket holds a copy of the key: an object of its own.
  const SECKEYPrivateKey* key = ssl_FindSocket(pair.a)->serverKey[SSL_KEA_RSA];
  if (key == nullptr) return run;
  {
    TokenCounter counter(key->pkcs11Slot, key->pkcs11ID);
    std::thread serverThread([&] {
      run.serverRv = SSL_ForceHandshake(pair.a);
      run.serverError = PR_GetError();
      PR_Shutdown(pair.a, PR_SHUTDOWN_BOTH);
    });
    const Bytes entry = {kind, 0, 0x80};
    const Bytes hello = Hello(2, entry, 16);
    const Bytes challenge(hello.end() - 16, hello.end());
    EXPECT_TRUE(SendRecord(pair.b, hello));
    const Bytes serverHello = ReadClearRecord(pair.b);
    ssl2ServerHello sh{};
    if (ssl2_ParseServerHello(serverHello.data(), static_cast<unsigned int>(serverHello.size()), &sh) &&
        sh.connectionID.len == 16) {
      const Bytes connectionID(sh.connectionID.data, sh.connectionID.data + 16);
      Bytes cmk = {SSL_MT_CLIENT_MASTER_KEY};
      cmk.insert(cmk.end(), entry.begin(), entry.end());
      Append16(&cmk, clear.size());
      Append16(&cmk, enc.size());
      Append16(&cmk, 0);
      cmk.insert(cmk.end(), clear.begin(), clear.end());
      cmk.insert(cmk.end(), enc.begin(), enc.end());
      EXPECT_TRUE(SendRecord(pair.b, cmk));
      // Key material: the client reads with the first 16 bytes and writes
      // with the next 16.
      Bytes material;
      for (unsigned char digit : {'0', '1'}) {
        const Bytes d = Md5({{master.data(), master.size()}, {&digit, 1}, {challenge.data(), 16},
                             {connectionID.data(), 16}});
        material.insert(material.end(), d.begin(), d.end());
      }
      Rc4Direction read(Bytes(material.begin(), material.begin() + 16));
      Rc4Direction write(Bytes(material.begin() + 16, material.end()));
      // The server's second and third records (its sequence numbers 1, 2).
      const Bytes verifyRecord = ReadClearRecord(pair.b);
      const Bytes verify = read.Run(verifyRecord);
      run.verifyLen = verifyRecord.size();
      if (verify.size() == 16 + 1 + 16) {
        const Bytes body(verify.begin() + 16, verify.end());
        run.verified = body[0] == SSL_MT_SERVER_VERIFY && Bytes(body.begin() + 1, body.end()) == challenge &&
                       Bytes(verify.begin(), verify.begin() + 16) == read.Mac(body, 1);
      }
      EXPECT_FALSE(ReadClearRecord(pair.b).empty());  // SERVER-FINISHED
      if (finish) {
        Bytes finished = {SSL_MT_CLIENT_FINISHED};
        finished.insert(finished.end(), connectionID.begin(), connectionID.end());
        Bytes plain = write.Mac(finished, 2);
        plain.insert(plain.end(), finished.begin(), finished.end());
        EXPECT_TRUE(SendRecord(pair.b, write.Run(plain)));
      }
    }
    if (!finish) PR_Shutdown(pair.b, PR_SHUTDOWN_BOTH);
    serverThread.join();
    run.privateOps = TokenCounter::privateOps();
    run.keysMade = TokenCounter::keysMade();
    run.keysDestroyed = TokenCounter::keysDestroyed();
    run.calls = TokenCounter::calls();
  }
  return run;
}

// Every CLIENT-MASTER-KEY block costs the server the same: one private-key
// operation, one random secret drawn, the same calls to the token entry by
// entry and the same secret-key objects made and destroyed on it, whatever
// the block holds; and every bad block goes on as a good one does
// (SERVER-VERIFY of the same length, under keys the client cannot know) and
// fails when the client's CLIENT-FINISHED cannot be read. Rows for a kind
// with no clear key (RC4, 16 secret bytes) and for an export kind (11 clear
// bytes, 5 secret ones). The random secret used to be drawn for bad blocks
// only, the block checked with early returns, and an encrypted key not one
// modulus long never decrypted: work that told a bad block from a good one,
// a padding oracle against the RSA key the server's SSL 3.0 side uses too.
// (The SSL 3.0 server's test of the same name is in ssl3_server_test.cpp.)
TEST_F(HandshakeTest, EveryKeyExchangeBlockCostsTheSame) {
  AllowKinds({1, 2}, true);
  SECKEYPublicKey* pub = CERT_ExtractPublicKey(server_.cert);
  ASSERT_NE(pub, nullptr);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EvpFromTokenKey(pub), EVP_PKEY_free);
  SECKEY_DestroyPublicKey(pub);
  ASSERT_NE(rsa, nullptr);
  // A maker gets the key, the secret part and the other kind's secret length.
  using Maker = std::function<Bytes(EVP_PKEY*, const Bytes&, size_t)>;
  auto padded = [](unsigned char type, bool separator) {
    return [type, separator](EVP_PKEY* k, const Bytes& secret, size_t) {
      return RawRsa(k, Pkcs1Block(k, type, secret, separator));
    };
  };
  auto withSecret = [](int change) {
    return [change](EVP_PKEY* k, const Bytes& secret, size_t) {
      Bytes other = secret;
      if (change < 0) other.pop_back();
      if (change > 0) other.push_back(0x42);
      return RawRsa(k, Pkcs1Block(k, 2, other));
    };
  };
  auto encrypted = [](int change) {
    return [change](EVP_PKEY* k, const Bytes& secret, size_t) {
      Bytes enc = RsaEncrypt(k, secret);
      if (change < 0) enc.pop_back();
      if (change > 0) enc.push_back(0);
      return enc;
    };
  };
  const struct Case {
    const char* name;
    bool good;
    Maker block;
  } cases[] = {
      {"well-formed", true, encrypted(0)},
      {"our own padding", true, padded(2, true)},
      {"one byte changed", false,
       [](EVP_PKEY* k, const Bytes& secret, size_t) {
         Bytes enc = RsaEncrypt(k, secret);
         enc[enc.size() / 2] ^= 0x5A;
         return enc;
       }},
      {"wrong block type", false, padded(0x17, true)},
      {"no zero separator", false, padded(2, false)},
      // This server speaks SSL 3.0: a client able to would have said so.
      {"rollback marker", false,
       [](EVP_PKEY* k, const Bytes& secret, size_t) {
         Bytes block = Pkcs1Block(k, 2, secret);
         const auto separator = block.end() - static_cast<long>(secret.size()) - 1;
         std::fill(separator - 8, separator, 3);
         return RawRsa(k, block);
       }},
      {"secret one byte short", false, withSecret(-1)},
      {"secret one byte long", false, withSecret(1)},
      // The clear and secret parts split as the other kind splits them.
      {"the other kind's secret length", false,
       [](EVP_PKEY* k, const Bytes& secret, size_t otherLen) {
         Bytes other(otherLen, 0x42);
         const size_t kept = std::min(otherLen, secret.size());
         std::copy(secret.begin(), secret.begin() + static_cast<long>(kept), other.begin());
         return RawRsa(k, Pkcs1Block(k, 2, other));
       }},
      // Not one modulus long: no block to open.
      {"encrypted key one byte short", false, encrypted(-1)},
      {"encrypted key one byte long", false, encrypted(1)},
      // A number above the modulus, which no private-key operation takes.
      {"above the modulus", false,
       [](EVP_PKEY* k, const Bytes&, size_t) { return Bytes(static_cast<size_t>(EVP_PKEY_get_size(k)), 0xFF); }},
  };
  for (unsigned char kind : {1, 2}) {
    const size_t clearLen = kind == 2 ? 11 : 0;
    const size_t secretLen = 16 - clearLen;
    const Bytes clear(clearLen, 0x11);
    Bytes secret(secretLen);
    for (size_t i = 0; i < secretLen; ++i) secret[i] = static_cast<unsigned char>(0x60 + i);
    Bytes master = clear;
    master.insert(master.end(), secret.begin(), secret.end());
    std::optional<KeyExchangeRun> goodRun;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind == 2 ? "export RC4: " : "RC4: ") + c.name);
      const Bytes enc = c.block(rsa.get(), secret, kind == 2 ? 16 : 5);
      ASSERT_FALSE(enc.empty());
      // The whole handshake: its outcome.
      const KeyExchangeRun whole = RunKeyExchange(server_, kind, clear, enc, master, true);
      EXPECT_EQ(whole.verified, c.good);
      EXPECT_EQ(whole.verifyLen, 33u);
      if (c.good) {
        EXPECT_EQ(whole.serverRv, 0) << whole.serverError;
      } else {
        EXPECT_EQ(whole.serverRv, -1);
        EXPECT_EQ(whole.serverError, SSL_ERROR_BAD_MAC_READ);
      }
      EXPECT_EQ(whole.privateOps, 1);
      // Up to the server's finished message, which it sends before the
      // client's comes: what it asked of the token. The second such run
      // counts: the first settles the sessions the slot keeps free, which
      // the handshake before it left as its ending left them.
      RunKeyExchange(server_, kind, clear, enc, master, false);
      const KeyExchangeRun upTo = RunKeyExchange(server_, kind, clear, enc, master, false);
      EXPECT_EQ(upTo.verified, c.good);
      EXPECT_EQ(upTo.serverRv, -1);
      EXPECT_EQ(upTo.privateOps, 1);
      if (!goodRun) goodRun = upTo;  // the first row: a well-formed block
      EXPECT_EQ(upTo.keysMade, goodRun->keysMade);
      EXPECT_EQ(upTo.keysDestroyed, goodRun->keysDestroyed);
      EXPECT_EQ(upTo.calls, goodRun->calls);
    }
  }
}

}  // namespace
}  // namespace ks::ssltest
