// The client layer under several threads, over the three kinds of module.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/util/memory.h"
#include "tests/support/softhsm.h"
#include "tests/support/temp_dir.h"

namespace {

char* TokenPin(PK11SlotInfo*, PRBool retry, void*) {
  if (retry) return nullptr;
  char* pin = static_cast<char*>(PORT_Alloc(5));
  std::memcpy(pin, "1234", 5);
  return pin;
}

// Threads choose slots, draw random numbers, log a SoftHSM2 token in and
// out (under the ask-every-time policy) and look slots up, over the
// built-in token, the fake module and SoftHSM2.
TEST(ClientThreads, ChooseSlotsAndLogInAndOut) {
  if (!ks::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  ks::testing::TempDir dir;
  ks::testing::SoftHsm hsm;
  ASSERT_TRUE(hsm.InitToken("Crypto Card", "1234", "5678"));
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM", ks::testing::SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
  const std::string fakeDb = dir.path() + "/fakedb";
  ASSERT_EQ(mkdir(fakeDb.c_str(), 0700), 0);
  {
    std::ofstream conf(dir.File("fake.conf"));
    conf << "dbdir " << fakeDb << "\nversion 2.0\n";  // not thread-safe: the slot monitor serialises it
  }
  setenv("KS_FAKE_MODULE_CONF", dir.File("fake.conf").c_str(), 1);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0x100, 0), SEC_SUCCESS);
  PK11_SetPasswordFunc(TokenPin);
  PK11SlotInfo* card = PK11_FindSlotByName("Crypto Card");
  ASSERT_NE(card, nullptr);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  ASSERT_EQ(fake->slotCount, 2);
  PK11SlotInfo* fakeKeys = PK11_ReferenceSlot(fake->slots[1]);
  SECMOD_DestroyModule(fake);
  ASSERT_EQ(PK11_SetSlotPWValues(card, -1, 0), SEC_SUCCESS);  // ask every time
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        PK11SlotInfo* sha = PK11_GetBestSlot(CKM_SHA_1, nullptr);
        if (sha == nullptr) ++failures;
        else PK11_FreeSlot(sha);
        unsigned char buf[16];
        if (PK11_GenerateRandom(buf, sizeof buf) != SEC_SUCCESS) ++failures;
        if (t % 2 == 0) {
          PK11_Authenticate(card, PR_TRUE, nullptr);
        } else {
          PK11_Logout(card);
        }
        PK11_IsLoggedIn(card);
        const CK_SESSION_HANDLE rw = PK11_GetRWSession(fakeKeys);
        if (rw == 0) ++failures;
        else PK11_RestoreROSession(fakeKeys, rw);
        if (!PK11_IsPresent(fakeKeys)) ++failures;
        PK11_HandlePasswordCheck(card, nullptr);
        PK11SlotInfo* found = PK11_FindSlotByName("Crypto Card");
        if (found != card) ++failures;
        if (found != nullptr) PK11_FreeSlot(found);
        PK11SlotList* all = PK11_GetAllTokens(0xffffffffUL, PR_FALSE, PR_FALSE);
        if (all == nullptr) ++failures;
        else PK11_FreeSlotList(all);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  PK11_FreeSlot(card);
  PK11_FreeSlot(fakeKeys);
  PK11_SetPasswordFunc(nullptr);
  SECMOD_Shutdown();
  unsetenv("KS_FAKE_MODULE_CONF");
}

// Threads sign with shared private keys and verify with their own
// value-only public keys, on the built-in token and on the fake module
// (not thread-safe, and short of sessions: operations fall back to the
// default session under the slot monitor), and make session pairs.
TEST(ClientThreads, SignVerifyAndMakePairs) {
  ks::testing::TempDir dir;
  ASSERT_EQ(SECMOD_init(dir.File("secmod.db").c_str()), SEC_SUCCESS);
  const std::string fakeDb = dir.path() + "/fakedb";
  ASSERT_EQ(mkdir(fakeDb.c_str(), 0700), 0);
  {
    std::ofstream conf(dir.File("fake.conf"));
    conf << "dbdir " << fakeDb << "\nversion 2.0\nsessions 2\n";
  }
  setenv("KS_FAKE_MODULE_CONF", dir.File("fake.conf").c_str(), 1);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  PK11SlotInfo* fakeSlot = PK11_ReferenceSlot(fake->slots[0]);
  SECMOD_DestroyModule(fake);
  PK11SlotInfo* internal = PK11_GetInternalSlot();
  ASSERT_NE(internal, nullptr);
  PK11RSAKeyPairParams params{512, 65537};
  SECKEYPublicKey* pubs[2] = {};
  SECKEYPrivateKey* privs[2] = {};
  PK11SlotInfo* slots[2] = {internal, fakeSlot};
  for (int k = 0; k < 2; ++k) {
    privs[k] = PK11_GenerateKeyPair(slots[k], CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pubs[k], PR_FALSE, PR_TRUE, nullptr);
    ASSERT_NE(privs[k], nullptr) << PORT_GetError();
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      SECKEYPublicKey* mine[2] = {SECKEY_CopyPublicKey(pubs[0]), SECKEY_CopyPublicKey(pubs[1])};
      unsigned char hash[35] = {0x30, 0x21};
      hash[34] = static_cast<unsigned char>(t);
      for (int i = 0; i < 20; ++i) {
        const int k = (t + i) % 2;
        unsigned char sigBuf[64];
        SECItem sig{0, sigBuf, sizeof sigBuf};
        SECItem h{0, hash, sizeof hash};
        if (PK11_Sign(privs[k], &sig, &h) != SEC_SUCCESS) ++failures;
        if (PK11_Verify(mine[k], &sig, &h, nullptr) != SEC_SUCCESS) ++failures;
        if (i % 10 == t) {
          SECKEYPublicKey* pub = nullptr;
          SECKEYPrivateKey* priv = PK11_GenerateKeyPair(slots[k], CKM_RSA_PKCS_KEY_PAIR_GEN, &params, &pub, PR_FALSE,
                                                        PR_TRUE, nullptr);
          if (priv == nullptr) ++failures;
          SECKEY_DestroyPrivateKey(priv);
          SECKEY_DestroyPublicKey(pub);
        }
      }
      SECKEY_DestroyPublicKey(mine[0]);
      SECKEY_DestroyPublicKey(mine[1]);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  for (int k = 0; k < 2; ++k) {
    SECKEY_DestroyPrivateKey(privs[k]);
    SECKEY_DestroyPublicKey(pubs[k]);
  }
  PK11_FreeSlot(internal);
  PK11_FreeSlot(fakeSlot);
  SECMOD_Shutdown();
  unsetenv("KS_FAKE_MODULE_CONF");
}

}  // namespace
