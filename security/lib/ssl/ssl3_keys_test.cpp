// The SSL 3.0 state and the session keys made on the token, against the
// independent computations with libcrypto: the master secret, the key
// block, the export keys and IVs, for every suite of the table.
#include <gtest/gtest.h>

#include "security/lib/ssl/ssl3_test_util.h"
#include "security/lib/ssl/ssl_test_sockets.h"

namespace ks::ssl3test {
namespace {

using ks::ssl::testing::TestSocket;

// DES keys carry odd parity in each byte's low bit, which the token sets:
// compare the other seven bits.
Bytes NoParity(Bytes b, bool des) {
  // Clearing bit 0 maps both parity forms of a byte to one value: 0x43 and 0x42 both become 0x42.
  // Other ciphers use all eight bits, so their keys pass through unchanged.
  if (des) {
    for (auto& c : b) c &= 0xFE;
  }
  return b;
}

class KeysTest : public TokenTest {};

TEST_F(KeysTest, StateStartsWithNullSpecsAndTheSidesWaitState) {
  for (auto kind : {TestSocket::kClient, TestSocket::kServerWithRSA}) {
    TestSocket s(kind);
    ASSERT_EQ(ssl3_InitState(s.get()), SEC_SUCCESS);
    SSL3State* st = s->ssl3;
    EXPECT_EQ(ssl3_InitState(s.get()), SEC_SUCCESS);  // a second call keeps it
    EXPECT_EQ(s->ssl3, st);
    EXPECT_EQ(st->waitState, kind == TestSocket::kClient ? wait_server_hello : wait_client_hello);
    EXPECT_EQ(st->policy, 1);
    // Both current pointers share slot 0 and both pending pointers share slot 1. Reading and
    // writing can then change over separately, each by swapping its own pair.
    EXPECT_EQ(st->crSpec, &st->specs[0]);
    EXPECT_EQ(st->cwSpec, &st->specs[0]);
    EXPECT_EQ(st->prSpec, &st->specs[1]);
    EXPECT_EQ(st->pwSpec, &st->specs[1]);
    EXPECT_EQ(st->cwSpec->cipher_def->cipher, cipher_null);
    EXPECT_EQ(st->cwSpec->mac_size, 0);
    // The null cipher copies.
    unsigned char out[4];
    unsigned int outLen = 0;
    const unsigned char in[4] = {1, 2, 3, 4};
    ASSERT_EQ(st->cwSpec->encode(nullptr, out, &outLen, 4, in, 4), SEC_SUCCESS);
    EXPECT_EQ(outLen, 4u);
    EXPECT_EQ(0, std::memcmp(out, in, 4));
    // Four input bytes do not fit a limit of three, so the copy must fail instead of cutting the
    // data.
    EXPECT_EQ(st->cwSpec->encode(nullptr, out, &outLen, 3, in, 4), SEC_FAILURE);
    ssl3_DestroySSL3Info(st);
    // The state was destroyed by hand, so the socket must not keep a pointer to it.
    s->ssl3 = nullptr;
  }
}

TEST_F(KeysTest, RandomStartsWithTheClockAndDiffers) {
  unsigned char a[32], b[32];
  ASSERT_EQ(ssl3_GetNewRandom(a), SEC_SUCCESS);
  ASSERT_EQ(ssl3_GetNewRandom(b), SEC_SUCCESS);
  // The first four bytes hold the time and may be equal in both calls, so only the 28 random bytes
  // are compared.
  EXPECT_NE(0, std::memcmp(a + 4, b + 4, 28));
  const PRUint32 now = PR_IntervalToSeconds(PR_IntervalNow());
  const PRUint32 got = (PRUint32{a[0]} << 24) | (PRUint32{a[1]} << 16) | (PRUint32{a[2]} << 8) | a[3];
  // The subtraction is unsigned, so a time ahead of the clock fails too: now 100 and got 99 give
  // 1, but got 101 wraps to 4294967295.
  EXPECT_LE(now - got, 2u);
}

TEST_F(KeysTest, UnknownSuiteIsRefused) {
  TestSocket s(TestSocket::kClient);
  ASSERT_EQ(ssl3_InitState(s.get()), SEC_SUCCESS);
  s->ssl3->cipher_suite = 0x7777;
  EXPECT_EQ(ssl3_SetupPendingCipherSpec(s.get(), s->ssl3), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SSL_ERROR_UNKNOWN_CIPHER_SUITE);
  ssl3_DestroySSL3Info(s->ssl3);
  s->ssl3 = nullptr;
}

// Every suite without the card's own key exchange: the keys the token made
// equal the independent expansion.
TEST_F(KeysTest, SessionKeysEqualTheIndependentDerivation) {
  // The two randoms differ, so a derivation that joins them in the wrong order gives another
  // result and is caught.
  const Bytes cr = Seq(32, 0x11), sr = Seq(32, 0xA0);
  Bytes pms = Seq(48, 0x42);
  // An SSL 3.0 pre-master secret begins with the protocol version, here 3.0.
  pms[0] = 3;
  pms[1] = 0;
  int checked = 0;
  for (const ssl3CipherSuiteDef& def : cipher_suite_defs) {
    if (def.key_exchange_alg == kea_fortezza) continue;  // keys from the card's exchange
    SCOPED_TRACE(def.cipher_suite);
    // The keys are named by client and server, not by read and write, so both sides must arrive at
    // the same values.
    for (auto kind : {TestSocket::kClient, TestSocket::kServerWithRSA}) {
      TestSocket s(kind);
      ASSERT_EQ(ssl3_InitState(s.get()), SEC_SUCCESS);
      SSL3State* st = s->ssl3;
      std::memcpy(st->client_random, cr.data(), 32);
      std::memcpy(st->server_random, sr.data(), 32);
      st->cipher_suite = def.cipher_suite;
      // This call picks the suite's cipher and MAC; the keys come only with InitPendingCipherSpec
      // below, which needs that choice and the randoms already in the state.
      ASSERT_EQ(ssl3_SetupPendingCipherSpec(s.get(), st), SEC_SUCCESS);
      const ssl3BulkCipherDef& bulk = bulk_cipher_defs[def.bulk_cipher_alg];
      EXPECT_EQ(s->sec->keyBits, bulk.key_size * 8);
      EXPECT_EQ(s->sec->secretKeyBits, bulk.secret_key_size * 8);
      EXPECT_EQ(s->sec->cipherType, def.bulk_cipher_alg);
      PK11SymKey* pre = ImportDeriveKey(pms);
      ASSERT_NE(pre, nullptr);
      ASSERT_EQ(InitPendingCipherSpec(s.get(), st->pwSpec, pre), SEC_SUCCESS) << PORT_GetError();
      PK11_FreeSymKey(pre);
      ssl3CipherSpec* sp = st->pwSpec;

      const bool tls = kea_defs[def.key_exchange_alg].tls_keygen;
      // The master secret takes the client random first, while the key block below takes the
      // server random first.
      const Bytes master = tls ? TlsPrf(pms, "master secret", Cat(cr, sr), 48) : Ssl3Expand(pms, cr, sr, 48);
      EXPECT_EQ(KeyValue(sp->master_secret), master);

      const size_t mac = static_cast<size_t>(mac_defs[def.mac_alg].mac_size);
      const bool exportKeys = bulk.keygen_mode == kg_export;
      const size_t keyLen = static_cast<size_t>(exportKeys ? bulk.secret_key_size : bulk.key_size);
      const size_t iv = exportKeys ? 0 : static_cast<size_t>(bulk.iv_size);
      // An export block holds only MAC secrets and short key secrets: 16-byte MACs and 5-byte
      // secrets need 2 * (16 + 5) = 42 bytes. A 3DES suite with SHA needs 2 * (20 + 24 + 8) = 104.
      const size_t total = 2 * (mac + keyLen + iv);
      const Bytes block = tls ? TlsPrf(master, "key expansion", Cat(sr, cr), total) : Ssl3Expand(master, sr, cr, total);
      if (mac > 0) {
        // The block is laid out in pairs, client before server: MAC secrets, then keys, then IVs.
        // The offsets below follow from that order.
        EXPECT_EQ(KeyValue(sp->client.write_mac_key), Slice(block, 0, mac));
        EXPECT_EQ(KeyValue(sp->server.write_mac_key), Slice(block, mac, mac));
      }
      // A null cipher may still have a MAC, but it has no write key and no cipher context to
      // destroy.
      if (bulk.cipher == cipher_null) {
        EXPECT_EQ(sp->client.write_key, nullptr);
        EXPECT_EQ(sp->destroy, nullptr);
      } else if (exportKeys) {
        // Export keys are hashed up from the short secret and both randoms, with the side's own
        // random first, then cut to the cipher's key size.
        const Bytes ck = Md5(Cat(Cat(Slice(block, 2 * mac, keyLen), cr), sr));
        const Bytes sk = Md5(Cat(Cat(Slice(block, 2 * mac + keyLen, keyLen), sr), cr));
        EXPECT_EQ(KeyValue(sp->client.write_key), Slice(ck, 0, static_cast<size_t>(bulk.key_size)));
        EXPECT_EQ(KeyValue(sp->server.write_key), Slice(sk, 0, static_cast<size_t>(bulk.key_size)));
        const size_t ivSize = static_cast<size_t>(bulk.iv_size);
        // Export IVs depend on the public randoms alone, with no secret mixed in.
        EXPECT_EQ(Bytes(sp->client.write_iv, sp->client.write_iv + ivSize), Slice(Md5(Cat(cr, sr)), 0, ivSize));
        EXPECT_EQ(Bytes(sp->server.write_iv, sp->server.write_iv + ivSize), Slice(Md5(Cat(sr, cr)), 0, ivSize));
      } else {
        const bool des = bulk.mechanism == CKM_DES_CBC || bulk.mechanism == CKM_DES3_CBC;
        EXPECT_EQ(NoParity(KeyValue(sp->client.write_key), des), NoParity(Slice(block, 2 * mac, keyLen), des));
        EXPECT_EQ(NoParity(KeyValue(sp->server.write_key), des),
                  NoParity(Slice(block, 2 * mac + keyLen, keyLen), des));
        // With SHA and 3DES the client IV starts at 2 * (20 + 24) = 88 and the server IV at 96.
        EXPECT_EQ(Bytes(sp->client.write_iv, sp->client.write_iv + iv), Slice(block, 2 * (mac + keyLen), iv));
        EXPECT_EQ(Bytes(sp->server.write_iv, sp->server.write_iv + iv), Slice(block, 2 * (mac + keyLen) + iv, iv));
      }
      if (mac > 0) {
        // Each side needs both contexts: its own to send records and the other side's to check
        // those it receives.
        EXPECT_NE(sp->client.write_mac_context, nullptr);
        EXPECT_NE(sp->server.write_mac_context, nullptr);
      }
      ++checked;
      ssl3_DestroySSL3Info(st);
      s->ssl3 = nullptr;
    }
  }
  // Eleven suites, each run as client and as server. The count shows that the loop did not skip a
  // suite, and it must change when the table gains or loses one.
  EXPECT_EQ(checked, 2 * 11);
}

// A pre-master secret the token cannot derive from (wrong length) still
// gives a master secret: a random one, so the handshake fails later at the
// Finished check instead of here.
TEST_F(KeysTest, BadPreMasterSecretGivesARandomMaster) {
  TestSocket s(TestSocket::kClient);
  ASSERT_EQ(ssl3_InitState(s.get()), SEC_SUCCESS);
  s->ssl3->cipher_suite = SSL_RSA_WITH_RC4_128_MD5;
  ASSERT_EQ(ssl3_SetupPendingCipherSpec(s.get(), s->ssl3), SEC_SUCCESS);
  // One byte short of the 48 that a pre-master secret must have.
  const Bytes shortPms = Seq(47, 1);
  PK11SymKey* pre = ImportDeriveKey(shortPms);
  ASSERT_NE(pre, nullptr);
  ASSERT_EQ(InitPendingCipherSpec(s.get(), s->ssl3->pwSpec, pre), SEC_SUCCESS);
  PK11_FreeSymKey(pre);
  const Bytes master = KeyValue(s->ssl3->pwSpec->master_secret);
  EXPECT_EQ(master.size(), 48u);
  // The test never fills the randoms, so the expansion it rules out uses 32 zero bytes for each.
  EXPECT_NE(master, Ssl3Expand(shortPms, Bytes(32, 0), Bytes(32, 0), 48));
  ssl3_DestroySSL3Info(s->ssl3);
  s->ssl3 = nullptr;
}

}  // namespace
}  // namespace ks::ssl3test
