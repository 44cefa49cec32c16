/*
 * Runs the self tests on intact vectors, then on vectors damaged in place, to show that a wrong
 * answer is noticed and reported with the right code. The damage is done through the reference
 * from Answers(), which the code under test reads too. That state outlives each test, so every
 * change is undone before the next case, and a final run confirms it.
 */
#include "security/lib/crypto/fips.h"

#include <gtest/gtest.h>

#include "security/lib/crypto/internal.h"

namespace {

using ks::crypto::fips::Answers;
using ks::crypto::fips::KnownAnswers;

TEST(FipsSelfTest, AllKnownAnswersPass) {
  EXPECT_EQ(pk11_fips_RC2_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_RC4_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_DES_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_DES3_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_MD2_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_MD5_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_SHA1_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_RSA_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fips_DSA_PowerUpSelfTest(), CKR_OK);
  EXPECT_EQ(pk11_fipsPowerUpSelfTest(), CKR_OK);
}

TEST(FipsSelfTest, OneFlippedByteFailsItsTest) {
  // Each expected value, with the test that must then fail.
  struct Case {
    const char* what;
    std::vector<unsigned char> KnownAnswers::*field;
    CK_RV (*test)();
  } cases[] = {
      {"RC2 ECB", &KnownAnswers::rc2Ecb, pk11_fips_RC2_PowerUpSelfTest},
      {"RC2 CBC", &KnownAnswers::rc2Cbc, pk11_fips_RC2_PowerUpSelfTest},
      {"RC4", &KnownAnswers::rc4, pk11_fips_RC4_PowerUpSelfTest},
      {"DES ECB", &KnownAnswers::desEcb, pk11_fips_DES_PowerUpSelfTest},
      {"DES CBC", &KnownAnswers::desCbc, pk11_fips_DES_PowerUpSelfTest},
      {"triple DES ECB", &KnownAnswers::des3Ecb, pk11_fips_DES3_PowerUpSelfTest},
      {"triple DES CBC", &KnownAnswers::des3Cbc, pk11_fips_DES3_PowerUpSelfTest},
      {"MD2", &KnownAnswers::md2, pk11_fips_MD2_PowerUpSelfTest},
      {"MD5", &KnownAnswers::md5, pk11_fips_MD5_PowerUpSelfTest},
      {"SHA-1", &KnownAnswers::sha1, pk11_fips_SHA1_PowerUpSelfTest},
      {"RSA ciphertext", &KnownAnswers::rsaCiphertext, pk11_fips_RSA_PowerUpSelfTest},
      {"RSA signature", &KnownAnswers::rsaSignature, pk11_fips_RSA_PowerUpSelfTest},
      {"DSA signature", &KnownAnswers::dsaSignature, pk11_fips_DSA_PowerUpSelfTest},
  };
  for (const auto& c : cases) {
    // Must be a reference: a copy would leave the vector the self test reads untouched.
    auto& v = Answers().*c.field;
    // Flips one bit of the middle byte; for the RC2 ECB answer that is index 4, 0xbe to 0xae. The
    // same XOR below restores it, and since EXPECT_EQ does not end the test, that line runs even
    // after a mismatch.
    v[v.size() / 2] ^= 0x10;
    EXPECT_EQ(c.test(), CKR_DEVICE_ERROR) << c.what;
    EXPECT_EQ(pk11_fipsPowerUpSelfTest(), CKR_DEVICE_ERROR) << c.what;
    v[v.size() / 2] ^= 0x10;
  }
  EXPECT_EQ(pk11_fipsPowerUpSelfTest(), CKR_OK);
}

TEST(FipsSelfTest, BadParametersAreAHostMemoryFailureForDsaKeys) {
  // A key-generation context that cannot be made (q no longer 160 bits).
  auto& q = Answers().dsaQ;
  unsigned char saved = q[0];
  // The top byte goes from 0xc7 to 0x01, leaving q with 19 * 8 + 1 = 153 bits.
  q[0] = 0x01;
  EXPECT_EQ(pk11_fips_DSA_PowerUpSelfTest(), CKR_HOST_MEMORY);
  q[0] = saved;
  EXPECT_EQ(pk11_fips_DSA_PowerUpSelfTest(), CKR_OK);
}

}  // namespace
