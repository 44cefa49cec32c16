// The FIPS mode's self test at start and at a repeated login, and the fatal
// state a failure leaves: known answers of the self test are changed for a
// while, so these tests have a process of their own.
#include <gtest/gtest.h>

#include "security/lib/pkcs11/fips_token_test_util.h"

namespace {

using ks::crypto::fips::KnownAnswers;
using ks::fipstest::FailingSelfTest;
using ks::fipstest::FipsTokenTest;

class FipsSelfTest : public FipsTokenTest {};

// In the fatal state the slot is still listed and described, but nothing
// is computed and no session opens, logged in or not; a later start whose
// self test passes clears it and keeps the sessions and the login.
TEST_F(FipsSelfTest, FailedSelfTestAtStartIsFatalUntilTheNextStart) {
  const struct {
    const char* name;
    FailingSelfTest::Field field;
  } cases[] = {{"DES", &KnownAnswers::desEcb},
               {"SHA-1", &KnownAnswers::sha1},
               {"RSA", &KnownAnswers::rsaSignature},
               {"DSA", &KnownAnswers::dsaSignature}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDb(ks::fipstest::Db::kPassword);
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
    {
      FailingSelfTest failing(c.field);
      EXPECT_EQ(fc_->C_Initialize(nullptr), CKR_DEVICE_ERROR);
    }
    CK_ULONG n = 0;
    EXPECT_EQ(fc_->C_GetMechanismList(3, nullptr, &n), CKR_DEVICE_ERROR);
    CK_MECHANISM_INFO mi{};
    EXPECT_EQ(fc_->C_GetMechanismInfo(3, CKM_SHA_1, &mi), CKR_DEVICE_ERROR);
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(fc_->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_DEVICE_ERROR);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    EXPECT_EQ(fc_->C_DigestInit(s, &sha1), CKR_DEVICE_ERROR);
    EXPECT_EQ(Search(s), CKR_DEVICE_ERROR);
    CK_BYTE random[8];
    EXPECT_EQ(fc_->C_GenerateRandom(s, random, sizeof random), CKR_DEVICE_ERROR);
    EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_DEVICE_ERROR);
    ASSERT_EQ(fc_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    CK_SLOT_INFO si{};
    EXPECT_EQ(fc_->C_GetSlotInfo(3, &si), CKR_OK);
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(fc_->C_GetTokenInfo(3, &ti), CKR_OK);

    ASSERT_EQ(fc_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(fc_->C_GetMechanismList(3, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 84u);
    EXPECT_EQ(Search(s), CKR_OK) << "the login outlives the fatal state";
    EXPECT_EQ(fc_->C_DigestInit(s, &sha1), CKR_OK);
  }
}

// A repeated login runs the self test again: its failure is answered and
// entered as the fatal state. The first login of the slot does not run it.
TEST_F(FipsSelfTest, RepeatedLoginRunsTheSelfTestAgain) {
  const CK_SESSION_HANDLE s = Open();
  {
    FailingSelfTest failing;
    ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(Search(s), CKR_OK);
    EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_DEVICE_ERROR);
  }
  EXPECT_EQ(Search(s), CKR_DEVICE_ERROR);
  EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_DEVICE_ERROR) << "the fatal state stays when the answers are right again";
  CK_ULONG n = 0;
  EXPECT_EQ(fc_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(fc_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(Search(s), CKR_OK);
}

// A failed start while nobody is logged in: the login gate answers first,
// then the fatal state.
TEST_F(FipsSelfTest, FatalStateBehindTheLoginGate) {
  const CK_SESSION_HANDLE s = Open();
  {
    FailingSelfTest failing;
    ASSERT_EQ(fc_->C_Initialize(nullptr), CKR_DEVICE_ERROR);
  }
  EXPECT_EQ(Search(s), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_DEVICE_ERROR);
  EXPECT_EQ(fc_->C_Logout(s), CKR_DEVICE_ERROR);
  EXPECT_EQ(fc_->C_CloseSession(s), CKR_OK) << "sessions still close";
}

}  // namespace
