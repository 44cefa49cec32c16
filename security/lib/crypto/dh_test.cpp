/*
 * Checks Diffie-Hellman and KEA results against independent computations. Two generated key pairs
 * must agree on one secret, which is then derived again through the oracle helpers and the openssl
 * command line. Tiny moduli make exact values and refusals checkable by hand, and the KEA cases
 * take their domain parameters from a vector file. Byte strings from the key records may carry a
 * leading 00, so they are stripped before being handed to or compared with the oracle.
 */
#include "security/lib/crypto/dh.h"

#include <gtest/gtest.h>

#include "platform/runtime/errors.h"
#include "security/lib/crypto/internal.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/crypto/test_keys.h"
#include "security/lib/util/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using crypto_test::Bytes;
using crypto_test::Item;
using crypto_test::Pair;
using ks::testing::FromHex;
using crypto_test::ItemBytes;
using crypto_test::StripZeros;

// The 1024-bit MODP group of RFC 2409 (generator 2), stored in the signed
// form the key layer writes.
const Bytes kPrime = FromHex(
    "00ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
    "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
    "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff");

TEST(DhTest, SharedSecretsEqualThePeers) {
  // Guards the typed-in constant: a wrong digit would otherwise surface as a puzzling mismatch
  // later on.
  ASSERT_TRUE(oracle::IsPrime(kPrime));
  Bytes g = {2};
  SECKEYDHParams params{nullptr, Item(g), Item(kPrime)};
  Pair a, b;
  ASSERT_EQ(DH_NewKey(&params, &a.pub, &a.priv), SEC_SUCCESS);
  ASSERT_EQ(DH_NewKey(&params, &b.pub, &b.priv), SEC_SUCCESS);
  EXPECT_EQ(a.priv->keyType, dhKey);
  // Compares the full item, including the leading 00, so the prime must come through context and
  // key record byte for byte.
  EXPECT_EQ(ItemBytes(a.pub->u.dh.params.prime), kPrime);
  EXPECT_EQ(ItemBytes(a.priv->u.dh.publicValue), ItemBytes(a.pub->u.dh.publicValue));
  // 128 bytes is the full length of the 1024-bit prime, so any secret below p fits.
  const unsigned size = 128;
  unsigned char* ab = DH_CalcKey(&b.pub->u.dh.publicValue, &params.prime, &a.priv->u.dh.privateValue, size);
  unsigned char* ba = DH_CalcKey(&a.pub->u.dh.publicValue, &params.prime, &b.priv->u.dh.privateValue, size);
  ASSERT_NE(ab, nullptr);
  ASSERT_NE(ba, nullptr);
  Bytes secret(ab, ab + size);
  EXPECT_EQ(secret, Bytes(ba, ba + size));
  PORT_ZFree(ab, size);
  PORT_ZFree(ba, size);

  oracle::FfcKey mine{StripZeros(kPrime), {}, g, StripZeros(ItemBytes(a.pub->u.dh.publicValue)),
                      StripZeros(ItemBytes(a.priv->u.dh.privateValue))};
  Bytes peerPub = StripZeros(ItemBytes(b.pub->u.dh.publicValue));
  // The library's secret is zero-filled on the left to 128 bytes, so both sides are stripped to
  // compare values rather than widths.
  EXPECT_EQ(StripZeros(oracle::DhDerive(mine, peerPub)), StripZeros(secret));

  // And the command-line derivation.
  ks::testing::TempDir dir;
  oracle::WriteFfcPem("DH", mine, dir.File("a.pem"), dir.File("a.pub"));
  // The second pair is written out in full, but the derivation reads only its public file, as a
  // real peer would.
  oracle::FfcKey theirs{StripZeros(kPrime), {}, g, peerPub, StripZeros(ItemBytes(b.priv->u.dh.privateValue))};
  oracle::WriteFfcPem("DH", theirs, dir.File("b.pem"), dir.File("b.pub"));
  int status = 0;
  // Error output is folded into the captured text so that a failed assertion shows what openssl
  // reported.
  std::string out = oracle::Run("openssl pkeyutl -derive -inkey " + dir.File("a.pem") + " -peerkey " +
                                    dir.File("b.pub") + " -out " + dir.File("z") + " 2>&1",
                                &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(StripZeros(dir.Read("z")), StripZeros(secret));
}

TEST(DhTest, SizesAndRefusals) {
  // A secret one byte shorter than the size gains one leading 00; a size
  // below the secret's length gives null; a peer value not below p too.
  Bytes p = FromHex("0b");  // tiny modulus for exact values: 3^2 mod 11 = 9
  Bytes y = {3}, x = {2};
  SECItem pi = Item(p), yi = Item(y), xi = Item(x);
  unsigned char* s = DH_CalcKey(&yi, &pi, &xi, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Bytes(s, s + 2), (Bytes{0, 9}));
  PORT_ZFree(s, 2);
  Bytes big = FromHex("0102");
  SECItem bi = Item(big);
  Bytes big2 = FromHex("ffff");
  SECItem ni = Item(big2);
  // 0x0102 is 258, and 258^2 = 66564, which mod 65535 leaves 1029 = 0x0405, one byte too many for
  // the size given.
  EXPECT_EQ(DH_CalcKey(&bi, &ni, &xi, 1), nullptr);  // 0x0102^2 mod 0xffff needs two bytes
  // Size 4 is ample for this modulus, so the null can come only from the peer value not being
  // below p.
  EXPECT_EQ(DH_CalcKey(&pi, &pi, &xi, 4), nullptr);  // peer value = p

  // Parameter checks.
  Bytes p255(32, 0xff);
  // Clearing the top bit of 32 bytes of ff gives a 255-bit number, one bit under the accepted
  // minimum.
  p255[0] = 0x7f;
  Bytes g = {2};
  SECKEYDHParams params{nullptr, Item(g), Item(p255)};
  EXPECT_EQ(DH_CreateKeyGenContext(&params), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  // This prime is within the limits, so the error must come from the base, set equal to p to hit
  // the exact boundary of g < p.
  params.prime = Item(kPrime);
  params.base = Item(kPrime);
  EXPECT_EQ(DH_CreateKeyGenContext(&params), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_DATA);
  EXPECT_EQ(DH_CreateKeyGenContext(nullptr), nullptr);
  EXPECT_EQ(PORT_GetError(), PR_INVALID_ARGUMENT_ERROR);
  SECKEYLowPublicKey* pub = nullptr;
  SECKEYLowPrivateKey* priv = nullptr;
  // The output pointers are valid, which leaves the null context as the only reason to refuse.
  EXPECT_EQ(DH_KeyGen(nullptr, &pub, &priv), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
  EXPECT_EQ(dh_CalcKey(nullptr, &xi, &pi), nullptr);
  EXPECT_EQ(PORT_GetError(), SECERR_INVALID_ARGS);
}

TEST(DhTest, KeaComputations) {
  const ks::testing::VectorFile file(std::string(KS_TESTDATA_DIR) + "/dsa.txt");
  const ks::testing::VectorBlock* fips = file.Find("Set", "fips");
  ASSERT_NE(fips, nullptr);
  const Bytes p = fips->Data("P");
  const Bytes q = fips->Data("Q");
  const Bytes y = fips->Data("Y");  // g^x: of order q
  SECItem pi = Item(p), qi = Item(q), yi = Item(y);
  EXPECT_EQ(KEA_Verify(&yi, &pi, &qi), PR_TRUE);
  // p - 1 is -1 mod p, and an odd power of it is again p - 1, so raising it to the odd prime q
  // cannot give 1.
  Bytes pm1 = oracle::Sub(p, {1});
  SECItem pm1i = Item(pm1);
  EXPECT_EQ(KEA_Verify(&pm1i, &pi, &qi), PR_FALSE);
  // t + u >= p is reduced: with exponents 1, t = p - 1 and u = p - 1.
  Bytes one = {1};
  SECItem onei = Item(one);
  unsigned char* w = KEA_CalcKey(&pi, &pm1i, &pm1i, &onei, &onei);
  ASSERT_NE(w, nullptr);
  // The sum is 2p - 2, which reduces to p - 2.
  Bytes expect = oracle::Sub(p, {2});
  // The expected value is widened to 128 bytes because KEA_CalcKey returns that width for any p.
  Bytes padded(KEA_SECRET_LEN - expect.size(), 0);
  padded.insert(padded.end(), expect.begin(), expect.end());
  EXPECT_EQ(Bytes(w, w + KEA_SECRET_LEN), padded);
  PORT_ZFree(w, KEA_SECRET_LEN);
}

}  // namespace
