// SSL 2.0 session ciphers against libcrypto: the key material is MD5 over
// master key, digit, challenge and connection ID; the token contexts give
// the ciphertext of RC4, RC2-CBC, DES-CBC and triple-DES CBC computed by
// EVP (legacy provider) with the same key and IV; client and server keys
// mirror each other.
#include "security/lib/ssl/ssl2_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <vector>

#include <string>
#include <thread>

#include "platform/runtime/socket.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/ssl/ssl2_records.h"
#include "security/lib/ssl/ssl_ciphers.h"
#include "security/lib/ssl/ssl_test_support.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/ssl/ssl_sessions.h"
#include "security/lib/ssl/ssl_tables.h"
#include "security/lib/ssl/ssl_test_sockets.h"
#include "security/lib/util/item.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ks::ssl::testing::TestSocket;

// Repeatable test bytes: the same length and seed give the same content, which lets two sockets be
// fed equal inputs separately. With seed 3, byte 0 is 51 and byte 4 is 51 + 28 + 1 = 80.
Bytes Pattern(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 17 + i * 7 + (i >> 2));
  return b;
}

// Recomputes the key blocks with libcrypto's MD5, sharing no code with ssl2_ProduceKeys. It
// returns all 16 × blocks bytes; the caller cuts the two keys out of them.
Bytes OracleMaterial(const Bytes& master, int blocks, const Bytes& challenge, const Bytes& connID) {
  Bytes out;
  for (int i = 0; i < blocks; ++i) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_DigestUpdate(md, master.data(), master.size());
    const unsigned char digit = static_cast<unsigned char>('0' + i);
    EVP_DigestUpdate(md, &digit, 1);
    EVP_DigestUpdate(md, challenge.data(), challenge.size());
    EVP_DigestUpdate(md, connID.data(), connID.size());
    unsigned char d[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md, d, &n);
    EVP_MD_CTX_free(md);
    out.insert(out.end(), d, d + 16);
  }
  return out;
}

Bytes OracleEncrypt(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
  EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
  // Initialisation takes two steps because RC4 and RC2 accept several key lengths: the cipher is
  // chosen first, then the length is set, and only then is the key loaded.
  EXPECT_EQ(EVP_EncryptInit_ex(cx, cipher, nullptr, nullptr, nullptr), 1);
  EVP_CIPHER_CTX_set_key_length(cx, static_cast<int>(key.size()));
  EXPECT_EQ(EVP_EncryptInit_ex(cx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
  // With padding off and no final call, the output is just what the update produces, so data for a
  // block cipher must be a whole number of blocks.
  EVP_CIPHER_CTX_set_padding(cx, 0);
  Bytes out(data.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptUpdate(cx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(cx);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Runs bytes through a context by way of sec->enc. Since enc and dec are the same function,
// passing readcx here decrypts.
Bytes Through(sslSecurityInfo* sec, void* cx, const Bytes& in) {
  Bytes out(in.size());
  unsigned int n = 0;
  EXPECT_EQ(sec->enc(cx, out.data(), &n, static_cast<unsigned int>(out.size()), in.data(),
                     static_cast<unsigned int>(in.size())),
            SEC_SUCCESS);
  out.resize(n);
  return out;
}

// Gives back what ssl2_CreateSessionCypher stored in sec: both token contexts, the MD5 context and
// the two secrets. The contexts are destroyed without comparing them, which relies on their being
// separate objects.
void Release(sslSecurityInfo* sec) {
  if (sec->destroy != nullptr) {
    sec->destroy(sec->readcx, PR_TRUE);
    sec->destroy(sec->writecx, PR_TRUE);
  }
  if (sec->hashcx != nullptr) sec->hash->destroy(sec->hashcx, PR_TRUE);
  SECITEM_ZfreeItem(&sec->sendSecret, PR_FALSE);
  SECITEM_ZfreeItem(&sec->rcvSecret, PR_FALSE);
}

class SessionCipherTest : public ::testing::Test {
 protected:
  // The token library has to be initialised before a test creates a cipher context. The directory
  // object is a function static that is never deleted, so it outlives the suite.
  static void SetUpTestSuite() {
    static ks::testing::TempDir* moduleDir = new ks::testing::TempDir;
    ASSERT_EQ(SECMOD_init(moduleDir->File("secmod.db").c_str()), SEC_SUCCESS);
    // RC4, RC2 and single DES live in OpenSSL's legacy provider. Loading a provider explicitly
    // turns off the automatic loading of the default one, which supplies MD5 and triple DES, so
    // both are loaded.
    legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
    default_ = OSSL_PROVIDER_load(nullptr, "default");
    ASSERT_NE(legacy_, nullptr);
  }
  static void TearDownTestSuite() {
    SECMOD_Shutdown();
    if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  }
  static inline OSSL_PROVIDER* legacy_ = nullptr;
  static inline OSSL_PROVIDER* default_ = nullptr;
};

// Sets up a client and a server from one session and compares keys, ciphertext and MAC secrets
// with libcrypto's results, kind by kind.
TEST_F(SessionCipherTest, KeysAndCiphertextEqualLibcrypto) {
  // The two bit counts are copied through the session into sec and do not affect the keys; kinds 2
  // and 4 have 40 secret bits out of 128.
  struct Case {
    int kind;
    const EVP_CIPHER* (*cipher)();
    int keyBits, secretBits;
  };
  const Case cases[] = {
      {1, EVP_rc4, 128, 128}, {2, EVP_rc4, 128, 40},          {3, EVP_rc2_cbc, 128, 128},
      {4, EVP_rc2_cbc, 128, 40}, {6, EVP_des_cbc, 64, 64}, {7, EVP_des_ede3_cbc, 192, 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const ssl2Spec& spec = ssl_Specs[c.kind];
    Bytes master = Pattern(static_cast<size_t>(spec.keyLen), static_cast<unsigned>(c.kind));
    // Kinds with an IV length of 0 get an empty vector, and the session's cipherArg is then left
    // as ssl_NewSID made it.
    Bytes iv = Pattern(static_cast<size_t>(spec.ivLen), 99);
    const Bytes challenge = Pattern(16, 3);
    const Bytes connID = Pattern(16, 4);
    SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
    ASSERT_NE(sid, nullptr);
    sid->u.ssl2.cipherType = c.kind;
    // These items point into local vectors; SECITEM_CopyItem gives the session its own bytes,
    // which ssl_FreeSID releases later.
    SECItem m{0, master.data(), static_cast<unsigned int>(master.size())};
    SECItem v{0, iv.data(), static_cast<unsigned int>(iv.size())};
    ASSERT_EQ(SECITEM_CopyItem(nullptr, &sid->u.ssl2.masterKey, &m), SEC_SUCCESS);
    if (!iv.empty()) {
      ASSERT_EQ(SECITEM_CopyItem(nullptr, &sid->u.ssl2.cipherArg, &v), SEC_SUCCESS);
    }
    sid->u.ssl2.keyBits = c.keyBits;
    sid->u.ssl2.secretKeyBits = c.secretBits;

    const Bytes material = OracleMaterial(master, spec.nkm, challenge, connID);
    const auto len = static_cast<size_t>(spec.nkd);
    // The same split as in ssl2_ProduceKeys: bytes 0 to len - 1 are the read key and len to 2 ×
    // len - 1 the write key. Digest bytes beyond that are unused.
    const Bytes clientRead(material.begin(), material.begin() + static_cast<long>(len));
    const Bytes clientWrite(material.begin() + static_cast<long>(len), material.begin() + static_cast<long>(2 * len));
    // 48 bytes are six 8-byte blocks, as RC2 and DES need when nothing pads the data.
    const Bytes plain = Pattern(48, 5);

    TestSocket client(TestSocket::kClient);
    TestSocket server(TestSocket::kServerWithRSA);
    // Both ends need the same challenge and connection ID, since both values enter the digest; a
    // difference in either would give unrelated keys.
    for (TestSocket* s : {&client, &server}) {
      std::memcpy(s->get()->sec->ci.clientChallenge, challenge.data(), 16);
      std::memcpy(s->get()->sec->ci.connectionID, connID.data(), 16);
    }
    ASSERT_EQ(ssl2_CreateSessionCypher(client.get(), sid, PR_TRUE), SEC_SUCCESS) << PORT_GetError();
    ASSERT_EQ(ssl2_CreateSessionCypher(server.get(), sid, PR_FALSE), SEC_SUCCESS) << PORT_GetError();
    sslSecurityInfo* cs = client->sec;
    sslSecurityInfo* ss = server->sec;
    EXPECT_EQ(Bytes(cs->ci.clientReadKey, cs->ci.clientReadKey + len), clientRead);
    EXPECT_EQ(Bytes(cs->ci.clientWriteKey, cs->ci.clientWriteKey + len), clientWrite);
    EXPECT_EQ(cs->ci.keySize, len);
    // The client writes with the client write key; the server with the
    // client read key; the MAC secrets follow.
    EXPECT_EQ(Through(cs, cs->writecx, plain), OracleEncrypt(c.cipher(), clientWrite, iv, plain));
    // Kept for the decryption check below. The contexts carry their chaining or keystream state
    // forward, so each is used once here, from its initial state.
    const Bytes fromServer = Through(ss, ss->writecx, plain);
    EXPECT_EQ(fromServer, OracleEncrypt(c.cipher(), clientRead, iv, plain));
    EXPECT_EQ(Bytes(cs->sendSecret.data, cs->sendSecret.data + cs->sendSecret.len), clientWrite);
    EXPECT_EQ(Bytes(ss->sendSecret.data, ss->sendSecret.data + ss->sendSecret.len), clientRead);
    EXPECT_EQ(Bytes(ss->rcvSecret.data, ss->rcvSecret.data + ss->rcvSecret.len), clientWrite);
    // What one side encrypts the other decrypts.
    EXPECT_EQ(Through(cs, cs->readcx, fromServer), plain);
    // These values come from the spec table and the session, not from the key derivation, so they
    // are checked apart from the ciphertext.
    EXPECT_EQ(cs->blockSize, spec.blockSize);
    EXPECT_EQ(cs->keyBits, c.keyBits);
    EXPECT_EQ(cs->secretKeyBits, c.secretBits);
    EXPECT_EQ(cs->cipherType, c.kind);
    Release(cs);
    Release(ss);
    ssl_FreeSID(sid);
  }
}

// Builds a session with fixed master key and IV patterns sized for the kind. The kind indexes
// ssl_Specs directly, so callers must pass an implemented one.
SSLSessionID* NewSession(int kind, int keyBits, int secretBits) {
  const ssl2Spec& spec = ssl_Specs[kind];
  SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
  sid->u.ssl2.cipherType = kind;
  Bytes master = Pattern(static_cast<size_t>(spec.keyLen), 11);
  Bytes iv = Pattern(static_cast<size_t>(spec.ivLen), 12);
  SECItem m{0, master.data(), static_cast<unsigned int>(master.size())};
  SECItem v{0, iv.data(), static_cast<unsigned int>(iv.size())};
  SECITEM_CopyItem(nullptr, &sid->u.ssl2.masterKey, &m);
  if (!iv.empty()) SECITEM_CopyItem(nullptr, &sid->u.ssl2.cipherArg, &v);
  sid->u.ssl2.keyBits = keyBits;
  sid->u.ssl2.secretKeyBits = secretBits;
  return sid;
}

// A secure socket past its handshake, speaking SSL 2.0 with the session's
// ciphers.
sslSocket* Connected(PRFileDesc* fd, SSLSessionID* sid, bool client) {
  // The import has to hand back the same descriptor, because the callers go on using fd. Any
  // failed step gives a null pointer, which the tests assert on.
  if (SSL_ImportFD(nullptr, fd) != fd || SSL_Enable(fd, SSL_OPT_SECURITY, 1) != 0) return nullptr;
  sslSocket* ss = ssl_FindSocket(fd);
  // No handshake is run: the pending steps are cleared and the state it would have left is filled
  // in by hand.
  ss->handshake = ss->nextHandshake = ss->securityHandshake = nullptr;
  ss->connected = 1;
  ss->version = SSL_LIBRARY_VERSION_2;
  // The seeds are constants, so two separate calls, one for each end, derive matching keys from
  // the same session.
  std::memcpy(ss->sec->ci.clientChallenge, Pattern(16, 3).data(), 16);
  std::memcpy(ss->sec->ci.connectionID, Pattern(16, 4).data(), 16);
  if (ssl2_CreateSessionCypher(ss, sid, client ? PR_TRUE : PR_FALSE) != SEC_SUCCESS) return nullptr;
  // Comes after the ciphers are in place, once the connection's version and cipher state are
  // settled.
  ssl2_ChooseProcs(ss);
  return ss;
}

// PR_Read may return fewer bytes than asked for, so this loops until n have arrived. End of stream
// (0) counts as failure, just like an error.
bool ReadFull(PRFileDesc* fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    int rv = PR_Read(fd, p + got, static_cast<int>(n - got));
    if (rv <= 0) return false;
    got += static_cast<size_t>(rv);
  }
  return true;
}

// Records under the token's ciphers, every implemented kind, both ways.
TEST_F(SessionCipherTest, DataBothWaysUnderEveryKind) {
  const int kinds[][3] = {{1, 128, 128}, {2, 128, 40}, {3, 128, 128}, {4, 128, 40}, {6, 64, 64}, {7, 192, 192}};
  for (const auto& k : kinds) {
    // One byte plus the 16-byte MAC is 17, which 8-byte block ciphers must pad to 24. 16352 + 16 =
    // 16368 is already a multiple of 8. 40000 bytes exceed what one SSL 2.0 record can carry, so
    // they are split.
    for (size_t size : {size_t{1}, size_t{16352}, size_t{40000}}) {
      SCOPED_TRACE(std::to_string(k[0]) + " " + std::to_string(size));
      SSLSessionID* sid = NewSession(k[0], k[1], k[2]);
      ks::ssltest::SocketPair pair;
      ASSERT_NE(Connected(pair.a, sid, true), nullptr);
      ASSERT_NE(Connected(pair.b, sid, false), nullptr);
      const Bytes up = Pattern(size, 21);
      const Bytes down = Pattern(size, 22);
      // Writing happens on its own thread because a large write can block until the peer reads; on
      // a single thread the test could hang.
      std::thread writer([&] {
        EXPECT_EQ(PR_Write(pair.a, up.data(), static_cast<int>(size)), static_cast<int>(size));
        EXPECT_EQ(PR_Write(pair.b, down.data(), static_cast<int>(size)), static_cast<int>(size));
      });
      Bytes gotUp(size);
      Bytes gotDown(size);
      // Reads follow the writer's order, b first and then a. Reversed, this thread would wait on a
      // while the writer could be stuck sending to b.
      EXPECT_TRUE(ReadFull(pair.b, gotUp.data(), size));
      EXPECT_TRUE(ReadFull(pair.a, gotDown.data(), size));
      // Joined before the comparisons, and before the vectors the lambda captures by reference go
      // away; destroying a joinable std::thread ends the program.
      writer.join();
      EXPECT_EQ(gotUp, up);
      EXPECT_EQ(gotDown, down);
      ssl_FreeSID(sid);
    }
  }
}

// Follows the bit counts from the session through sec to the public status call: 40 secret bits
// out of 128 are reported as reduced security.
TEST_F(SessionCipherTest, SecurityStatusOfAnExportConnection) {
  SSLSessionID* sid = NewSession(2, 128, 40);
  ks::ssltest::SocketPair pair;
  ASSERT_NE(Connected(pair.a, sid, true), nullptr);
  // Starts at a value that is not the expected status, so a call that leaves it alone fails the
  // test.
  int on = -1;
  int keySize = 0;
  int secretSize = 0;
  char* cipher = nullptr;
  ASSERT_EQ(SSL_SecurityStatus(pair.a, &on, &cipher, &keySize, &secretSize, nullptr, nullptr), 0);
  EXPECT_STREQ(cipher, "RC4-Export");
  EXPECT_EQ(keySize, 128);
  EXPECT_EQ(secretSize, 40);
  EXPECT_EQ(on, SSL_STATUS_REDUCED);
  // The returned cipher name belongs to the caller.
  PORT_Free(cipher);
  ssl_FreeSID(sid);
}

TEST_F(SessionCipherTest, KindsNotImplementedAreBadData) {
  // One value below the range, the gap inside it, one above it and a negative one.
  for (int kind : {0, 5, 8, -1}) {
    SCOPED_TRACE(kind);
    SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
    sid->u.ssl2.cipherType = kind;
    TestSocket client(TestSocket::kClient);
    TestSocket server(TestSocket::kServerWithRSA);
    EXPECT_EQ(ssl2_CreateSessionCypher(client.get(), sid, PR_TRUE), SEC_FAILURE);
    // Each side blames its peer: the client reports a bad server, the server a bad client.
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_SERVER);
    EXPECT_EQ(ssl2_CreateSessionCypher(server.get(), sid, PR_FALSE), SEC_FAILURE);
    EXPECT_EQ(PORT_GetError(), SSL_ERROR_BAD_CLIENT);
    ssl_FreeSID(sid);
  }
}

}  // namespace

namespace {

// The handshake information releases its session and forgets its secrets.
TEST(ConnectInfo, DestroyReleasesSessionAndSecrets) {
  // The new session starts with one reference; the extra one makes two, and the destroy call drops
  // one. The test can therefore still read the count afterwards.
  SSLSessionID* sid = ssl_NewSID(SSL_LIBRARY_VERSION_2);
  ASSERT_NE(sid, nullptr);
  sid->references++;  // the test's own, beside the connection's
  sslConnectInfo ci{};
  ci.sid = sid;
  // Non-zero fill makes the wipe visible: bytes left behind in either buffer would show in the
  // comparison below.
  std::memset(ci.clientWriteKey, 0x5a, sizeof ci.clientWriteKey);
  std::memset(ci.clientChallenge, 0x33, sizeof ci.clientChallenge);
  ci.keySize = 16;
  ssl_DestroyConnectInfo(&ci);
  EXPECT_EQ(sid->references, 1);
  EXPECT_EQ(ci.sid, nullptr);
  const sslConnectInfo zero{};
  // Compares the whole structure rather than chosen fields, so a leftover keySize of 16 would fail
  // as surely as leftover key bytes.
  EXPECT_EQ(std::memcmp(&ci, &zero, sizeof ci), 0);
  ssl_FreeSID(sid);
}

}  // namespace
