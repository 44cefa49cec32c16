/*
 * Checks prime search and RSA key generation against an independent peer, the openssl command and
 * the oracle helpers. The prime tests feed fixed seeds or hand-picked numbers to the
 * starting-number, sieve, Fermat and Miller-Rabin steps, and then to the whole search. The key
 * tests use a random generator made afresh for each test, or fixed bytes where two runs must
 * agree. A generated key goes to the peer as plain big-endian numbers, and its signatures are
 * compared with the peer's. Keys own their pool, so each test frees a key through its arena, and
 * contexts are destroyed separately.
 */
#include <gtest/gtest.h>

#include <random>

#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/prime.h"
#include "security/lib/crypto/rsa.h"
#include "security/lib/crypto/test_keys.h"
#include "security/lib/hash/random.h"
#include "security/lib/util/alloc_failure_test.h"
#include "security/lib/util/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Random;
using ks::testing::FromHex;
using crypto_test::ItemBytes;
using crypto_test::StripZeros;
using ks::crypto::ScopedCMPInt;

// Four octets for each word, plus one, always hold the value. Leading zeros are stripped so that
// results compare equal to the oracle's minimal form; zero becomes an empty vector.
Bytes Get(const CMPInt* a) {
  Bytes out(static_cast<size_t>(a->length) * 4 + 1);
  unsigned len = 0;
  CMP_CMPIntToOctetString(a, static_cast<unsigned>(out.size()), &len, out.data());
  out.resize(len);
  return StripZeros(out);
}

// A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes on.
void Set(CMPInt* a, const Bytes& b) {
  ASSERT_EQ(CMP_OctetStringToCMPInt(b.data(), static_cast<unsigned>(b.size()), a), 0);
}

TEST(PrimeTest, StartingNumberHasExactlyTheRequestedBits) {
  // 16-bit units, big-endian, the first unit least significant.
  ScopedCMPInt a;
  unsigned char bytes[4] = {0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(ByteVectorToCMPInt(bytes, 32, a), 0);
  EXPECT_EQ(Get(a), FromHex("d6781235"));  // 5678 1234 with bits 31, 30, 0 set
  Bytes r = Random(64, 1);
  ASSERT_EQ(ByteVectorToCMPInt(r.data(), 512, a), 0);
  EXPECT_EQ(CMP_BitLengthOfCMPInt(a), 512);
  int bit = 0;
  // The top two bits matter for key sizes: each prime is then at least 3/4 of its power of two, so
  // a product is at least 9/16 of the full range and never comes out a bit short. Bit 0 makes the
  // number odd.
  for (int i : {511, 510, 0}) {
    CMP_GetBit(i, a, &bit);
    EXPECT_EQ(bit, 1) << i;
  }
  // 500 bits are 31 units and 4 bits, so the top unit must be cut down rather than used whole.
  ASSERT_EQ(ByteVectorToCMPInt(r.data(), 500, a), 0);
  EXPECT_EQ(CMP_BitLengthOfCMPInt(a), 500);
}

TEST(PrimeTest, FoundPrimesAreConfirmedByThePeer) {
  ScopedCMPInt p, e, pm1, g;
  Set(e, {1, 0, 1});
  for (int round = 0; round < 3; ++round) {
    Bytes r = Random(64, 10 + static_cast<uint32_t>(round));
    // A search from fixed bytes may run out of candidates. That is accepted, but only with the
    // error that asks for new bytes.
    SECStatus rv = prm_PrimeFind(r.data(), 512, e, p);
    if (rv != SEC_SUCCESS) {
      EXPECT_EQ(PORT_GetError(), SECERR_NEED_RANDOM);
      continue;
    }
    EXPECT_EQ(CMP_BitLengthOfCMPInt(p), 512);
    int status = 0;
    std::string answer = oracle::Run("openssl prime -hex " + ks::testing::ToHex(Get(p)), &status);
    // The peer prints "is not prime" for a composite, which does not contain the text searched for
    // here.
    EXPECT_NE(answer.find("is prime"), std::string::npos) << answer;
    CMP_Move(p, pm1);
    CMP_SubtractCMPWord(1, pm1);
    // p - 1 must share no factor with e, or e would have no inverse modulo phi and no private
    // exponent would exist.
    CMP_ComputeGCD(pm1, e, g);
    EXPECT_EQ(Get(g), Bytes{1});
  }
  // Small sizes: the sieve leaves a candidate that is itself a sieving prime.
  for (int bits : {2, 3, 8, 16, 17, 40}) {
    Bytes r = Random(8, static_cast<uint32_t>(bits));
    // No exponent is given, so no gcd condition applies. With the top two bits and bit 0 set, 2
    // bits can only start at 3 and 3 bits only at 7.
    ASSERT_EQ(prm_PrimeFind(r.data(), bits, nullptr, p), SEC_SUCCESS) << bits;
    EXPECT_EQ(CMP_BitLengthOfCMPInt(p), bits);
    EXPECT_TRUE(oracle::IsPrime(Get(p))) << bits;
  }
}

TEST(PrimeTest, PseudoprimesAreRejected) {
  ScopedCMPInt n;
  int verdict = 0;
  // Carmichael numbers pass a Fermat test to every coprime base; a
  // Chernick number (6k+1)(12k+1)(18k+1) with large factors passes
  // prm_PseudoPrime, and Miller-Rabin must reject it.
  Bytes k = FromHex("0123456789abcdef0123456789");
  for (;;) {
    // Each factor less one divides n - 1, which makes the product a Carmichael number. k = 1 gives
    // 7 * 13 * 19 = 1729, and 1728 is a multiple of 6, 12 and 18. The loop raises k until all
    // three factors are prime.
    Bytes f1 = oracle::Add(oracle::Mul(k, {6}), {1});
    Bytes f2 = oracle::Add(oracle::Mul(k, {12}), {1});
    Bytes f3 = oracle::Add(oracle::Mul(k, {18}), {1});
    if (oracle::IsPrime(f1) && oracle::IsPrime(f2) && oracle::IsPrime(f3)) {
      Set(n, oracle::Mul(oracle::Mul(f1, f2), f3));
      break;
    }
    k = oracle::Add(k, {1});
  }
  ASSERT_EQ(prm_PseudoPrime(n, &verdict), SEC_SUCCESS);
  // A verdict of 0 means the number passed as prime and -1 that it was found composite; the
  // returned status only says whether the test could run.
  EXPECT_EQ(verdict, 0);
  ASSERT_EQ(prm_RabinTest(n, &verdict), SEC_SUCCESS);
  EXPECT_EQ(verdict, -1);
  // Small Carmichael numbers and a strong pseudoprime to the bases 2 to 23.
  for (const char* hex : {"0231", "0451", "06c1", "09a1", "0b05", "19c9", "22cf", "351591274f9af9fb"}) {
    Set(n, FromHex(hex));
    ASSERT_EQ(prm_RabinTest(n, &verdict), SEC_SUCCESS);
    EXPECT_EQ(verdict, -1) << hex;
  }
  // Small primes and non-primes.
  for (CMPWord w : {2u, 3u, 5u, 7u, 11u, 13u, 65537u}) {
    CMP_CMPWordToCMPInt(w, n);
    ASSERT_EQ(prm_RabinTest(n, &verdict), SEC_SUCCESS);
    EXPECT_EQ(verdict, 0) << w;
    if (w == 2) continue;  // the Fermat test runs in Montgomery form: odd numbers only
    ASSERT_EQ(prm_PseudoPrime(n, &verdict), SEC_SUCCESS);
    EXPECT_EQ(verdict, 0) << w;
  }
  // 0 and 1 have no prime factor at all and still must be rejected; 9 is a prime square, and 65535
  // = 3 * 5 * 17 * 257.
  for (CMPWord w : {0u, 1u, 4u, 9u, 15u, 65535u}) {
    CMP_CMPWordToCMPInt(w, n);
    ASSERT_EQ(prm_RabinTest(n, &verdict), SEC_SUCCESS);
    EXPECT_EQ(verdict, -1) << w;
  }
}

TEST(PrimeTest, RosterMarksCandidatesWithSmallFactors) {
  // The odd primes below 64515 by a plain sieve.
  std::vector<bool> composite(64515, false);
  std::vector<unsigned> primes;
  for (unsigned i = 2; i < composite.size(); ++i) {
    if (composite[i]) continue;
    // 2 is left out, so an even candidate counts as divisible only when an odd prime divides it
    // too.
    if (i > 2) primes.push_back(i);
    // The square of the largest i, 64514, is 4162056196 and still fits 32 unsigned bits; a sieve
    // limit above 65536 would make i * i wrap.
    for (unsigned j = i * i; j < composite.size(); j += i) composite[j] = true;
  }
  EXPECT_EQ(primes.size(), 6453u);
  ScopedCMPInt a, b, v, kb;
  Set(a, Random(40, 3));
  Set(b, FromHex("0102030405"));
  const int size = 300;
  std::vector<unsigned char> roster(size);
  // Entry k of the roster stands for the candidate a + k * b, which the loop below rebuilds and
  // divides by every listed prime.
  ASSERT_EQ(prm_GeneratePrimeRoster(a, b, size, roster.data()), SEC_SUCCESS);
  for (int k = 0; k < size; ++k) {
    CMP_CMPWordToCMPInt(static_cast<CMPWord>(k), v);
    CMP_Multiply(v, b, kb);
    CMP_Add(kb, a, v);
    bool divisible = false;
    for (unsigned p : primes) {
      // Starting from 1 keeps a reduction that wrote nothing from reading as divisible.
      CMPWord r = 1;
      CMP_CMPWordModularReduce(v, p, &r);
      if (r == 0) {
        divisible = true;
        break;
      }
    }
    // Compared both ways: a missed factor fails, and so does a mark on a candidate without one.
    EXPECT_EQ(roster[static_cast<size_t>(k)] != 0, divisible) << k;
  }
  int inv = 0;
  ASSERT_EQ(ComputeInverse(3, 7, &inv), 0);
  // 3 * 5 = 15 = 2 * 7 + 1. In the next case 14 is 0 modulo 7, so no inverse exists.
  EXPECT_EQ(inv, 5);
  EXPECT_EQ(ComputeInverse(14, 7, &inv), CMP_NO_INVERSE);
}

class RsaKeyGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rng_ = RNG_CreateContext();
    ASSERT_NE(rng_, nullptr);
  }
  void TearDown() override { RNG_DestroyContext(rng_, PR_TRUE); }
  RNGContext* rng_ = nullptr;
};

// The eight numbers of a generated key, for the peer.
oracle::RsaParts Parts(const SECKEYLowPrivateKey* key) {
  // The leading 00 of the signed form goes away here, since the peer's numbers are minimal.
  const auto& r = key->u.rsa;
  return {StripZeros(ItemBytes(r.modulus)),   StripZeros(ItemBytes(r.publicExponent)),
          StripZeros(ItemBytes(r.privateExponent)), StripZeros(ItemBytes(r.prime1)),
          StripZeros(ItemBytes(r.prime2)),    StripZeros(ItemBytes(r.exponent1)),
          StripZeros(ItemBytes(r.exponent2)), StripZeros(ItemBytes(r.coefficient))};
}

TEST_F(RsaKeyGenTest, GeneratedKeysPassThePeersCheck) {
  ks::testing::TempDir dir;
  for (int bits : {512, 1024}) {
    SECKEYLowPrivateKey* key = RSA_NewKey(rng_, bits, nullptr);
    ASSERT_NE(key, nullptr) << PORT_GetError();
    const auto& r = key->u.rsa;
    EXPECT_EQ(key->keyType, rsaKey);
    EXPECT_EQ(ItemBytes(r.publicExponent), (Bytes{1, 0, 1}));
    EXPECT_EQ(ItemBytes(r.version), Bytes{0});
    // Signed octet form: the modulus has its top bit set, so a 00 leads.
    EXPECT_EQ(r.modulus.len, static_cast<unsigned>(bits / 8 + 1));
    EXPECT_EQ(r.modulus.data[0], 0);
    // The length used for signatures leaves out the sign octet: 64 for 512 bits, where the item
    // has 65.
    EXPECT_EQ(RSA_PrivateModulusLen(key), static_cast<unsigned>(bits / 8));
    auto parts = Parts(key);
    EXPECT_EQ(parts.n, oracle::Mul(parts.p, parts.q));
    ScopedCMPInt p, q;
    Set(p, parts.p);
    Set(q, parts.q);
    EXPECT_GT(CMP_Compare(p, q), 0);
    // Confirms that the coefficient is the inverse of prime2 modulo prime1, which depends on which
    // prime was stored first.
    EXPECT_EQ(oracle::ModMul(parts.qinv, parts.q, parts.p), Bytes{1});
    oracle::WriteRsaPem(parts, dir.File("key.pem"));
    int status = 0;
    std::string out = oracle::Run("openssl rsa -check -noout -in " + dir.File("key.pem") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("RSA key ok"), std::string::npos) << out;
    // And it signs what the peer verifies.
    Bytes data = Random(20, 2), sig(static_cast<size_t>(bits / 8));
    unsigned int len = 0;
    ASSERT_EQ(RSA_Sign(key, sig.data(), &len, static_cast<unsigned>(sig.size()), data.data(), 20), SEC_SUCCESS);
    // PKCS #1 v1.5 signatures contain no random part, so both sides must give the same bytes.
    EXPECT_EQ(sig, oracle::RsaSign(parts, data, "pkcs1"));
    PORT_FreeArena(key->arena, PR_TRUE);
  }
  // An odd size and another exponent.
  Bytes three = {3};
  SECItem e3{0, three.data(), 1};
  // 519 bits split into primes of 260 and 259 bits. With exponent 3, neither p - 1 nor q - 1 may
  // be a multiple of 3.
  SECKEYLowPrivateKey* key = RSA_NewKey(rng_, 519, &e3);
  ASSERT_NE(key, nullptr);
  auto parts = Parts(key);
  ScopedCMPInt n;
  Set(n, parts.n);
  EXPECT_EQ(CMP_BitLengthOfCMPInt(n), 519);
  EXPECT_EQ(parts.e, Bytes{3});
  // The modulus's top word holds 7 bits: blinding values are drawn below it,
  // so private operations work (and agree with the peer).
  const unsigned k = RSA_PrivateModulusLen(key);
  // (519 + 7) / 8 = 65: the partly filled top octet counts as a whole one.
  EXPECT_EQ(k, 65u);
  for (int i = 0; i < 4; ++i) {
    Bytes data = Random(20, 30 + static_cast<uint32_t>(i)), sig(k);
    unsigned int len = 0;
    ASSERT_EQ(RSA_Sign(key, sig.data(), &len, k, data.data(), 20), SEC_SUCCESS);
    EXPECT_EQ(sig, oracle::RsaSign(parts, data, "pkcs1"));
  }
  oracle::WriteRsaPem(parts, dir.File("key.pem"));
  int status = 0;
  oracle::Run("openssl rsa -check -noout -in " + dir.File("key.pem") + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  PORT_FreeArena(key->arena, PR_TRUE);
}

TEST_F(RsaKeyGenTest, BadExponentsAreRefused) {
  // big is exactly 512 bits, the same as the modulus, so it tests the edge of the length check. It
  // is odd, so only its length can be the reason.
  Bytes four = {4}, one = {1}, big(64, 0xff);
  SECItem e4{0, four.data(), 1}, e1{0, one.data(), 1}, eBig{0, big.data(), 64};
  EXPECT_EQ(RSA_NewKey(rng_, 512, &e4), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  EXPECT_EQ(RSA_NewKey(rng_, 512, &eBig), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INPUT_LEN);
  EXPECT_EQ(RSA_NewKey(rng_, 512, &e1), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  // The default exponent is good, so the refusal comes from the modulus size alone.
  EXPECT_EQ(RSA_NewKey(rng_, 4096, nullptr), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
}

TEST_F(RsaKeyGenTest, KeyGenFromGivenBytesIsDeterministic) {
  RSAKeyGenParams params{512, defaultPublicExponent};
  RSAKeyGenContext* cx = RSA_CreateKeyGenContext(&params);
  ASSERT_NE(cx, nullptr);
  SECKEYLowPrivateKey* a = nullptr;
  Bytes r;
  // Some seeds yield no key, so the loop looks for one that does and keeps its bytes in r for the
  // second run.
  for (uint32_t seed = 1; a == nullptr && seed < 20; ++seed) {
    r = Random(512 / 8 + 4, seed);
    a = RSA_KeyGen(cx, r.data());
  }
  ASSERT_NE(a, nullptr);
  // The context still holds the first key's numbers; none of them may leak into the second result.
  SECKEYLowPrivateKey* b = RSA_KeyGen(cx, r.data());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ItemBytes(a->u.rsa.modulus), ItemBytes(b->u.rsa.modulus));
  EXPECT_EQ(cx->resultSize, 3u * 65 + 5u * 33);
  PORT_FreeArena(a->arena, PR_TRUE);
  PORT_FreeArena(b->arena, PR_TRUE);
  RSA_DestroyKeyGenContext(cx);
}

// Out of memory at any allocation of a key generation: no key, the
// out-of-memory error (not a request for more random bytes), nothing leaks.
TEST_F(RsaKeyGenTest, OutOfMemoryAtEveryAllocation) {
  RSAKeyGenParams params{512, defaultPublicExponent};
  RSAKeyGenContext* probe = RSA_CreateKeyGenContext(&params);
  ASSERT_NE(probe, nullptr);
  Bytes r;
  SECKEYLowPrivateKey* expected = nullptr;
  // Finds bytes that give a key when memory is plentiful, so a null key in the runs below can be
  // blamed on the failed allocation.
  for (uint32_t seed = 1; expected == nullptr && seed < 20; ++seed) {
    r = Random(512 / 8 + 4, seed);
    expected = RSA_KeyGen(probe, r.data());
  }
  ASSERT_NE(expected, nullptr);
  RSA_DestroyKeyGenContext(probe);
  const int runs = ks::sec::testing::RunWithEachAllocationFailing([&] {
    RSAKeyGenContext* cx = RSA_CreateKeyGenContext(&params);
    if (cx == nullptr) return false;
    SECKEYLowPrivateKey* key = RSA_KeyGen(cx, r.data());
    // Saved before the context is destroyed and put back afterwards, so that the helper sees the
    // error of the key generation itself.
    const int error = PORT_GetError();
    RSA_DestroyKeyGenContext(cx);
    if (key == nullptr) {
      PORT_SetError(error);
      return false;
    }
    EXPECT_EQ(ItemBytes(key->u.rsa.modulus), ItemBytes(expected->u.rsa.modulus));
    EXPECT_EQ(ItemBytes(key->u.rsa.coefficient), ItemBytes(expected->u.rsa.coefficient));
    PORT_FreeArena(key->arena, PR_TRUE);
    return true;
  });
  // Guards against a run that hardly allocates and so would prove nothing.
  EXPECT_GT(runs, 10);
  PORT_FreeArena(expected->arena, PR_TRUE);

  // Through the random generator too: each run draws new bytes.
  ks::sec::testing::RunWithEachAllocationFailing([&] {
    SECKEYLowPrivateKey* key = RSA_NewKey(rng_, 512, nullptr);
    if (key == nullptr) return false;
    const int error = PORT_GetError();
    // The bytes differ from run to run, so only the size can be checked: 64 octets and the leading
    // 00.
    EXPECT_EQ(ItemBytes(key->u.rsa.modulus).size(), 65u);
    PORT_FreeArena(key->arena, PR_TRUE);
    PORT_SetError(error);
    return true;
  });
}

}  // namespace
