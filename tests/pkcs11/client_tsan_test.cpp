// The client layer under several threads, over the three kinds of module.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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

// Each test starts the client layer over a module database in a private
// directory (Start), after making a SoftHSM2 token when it wants one (hsm_),
// and may load the fake module over a database of its own (AddFakeModule).
// TearDown releases the fake module's slot, ends the layer and forgets the
// fake module's configuration; the token and the directory go after that.
class ClientThreads : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fakeSlot_ != nullptr) PK11_FreeSlot(fakeSlot_);
    if (started_) SECMOD_Shutdown();
    unsetenv("KS_FAKE_MODULE_CONF");
  }

  void Start() {
    ASSERT_EQ(SECMOD_init(dir_.File("secmod.db").c_str()), SEC_SUCCESS);
    started_ = true;
  }

  // Loads the fake module with `flags`, configured with `options` after its
  // database directory; fakeSlots_ is its number of slots and fakeSlot_ a
  // reference to the slot at `slot`.
  void AddFakeModule(const std::string& options, unsigned long flags, int slot) {
    const std::string fakeDb = dir_.path() + "/fakedb";
    ASSERT_EQ(mkdir(fakeDb.c_str(), 0700), 0);
    {
      std::ofstream conf(dir_.File("fake.conf"));
      conf << "dbdir " << fakeDb << "\n" << options;
    }
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, flags, 0), SEC_SUCCESS);
    SECMODModule* fake = SECMOD_FindModule("Fake");
    ASSERT_NE(fake, nullptr);
    fakeSlots_ = fake->slotCount;
    if (slot < fake->slotCount) fakeSlot_ = PK11_ReferenceSlot(fake->slots[slot]);
    SECMOD_DestroyModule(fake);
    ASSERT_NE(fakeSlot_, nullptr);
  }

  ks::testing::TempDir dir_;
  std::optional<ks::testing::SoftHsm> hsm_;
  bool started_ = false;
  int fakeSlots_ = 0;
  PK11SlotInfo* fakeSlot_ = nullptr;
};

// Threads choose slots, draw random numbers, log a SoftHSM2 token in and
// out (under the ask-every-time policy) and look slots up, over the
// built-in token, the fake module and SoftHSM2.
TEST_F(ClientThreads, ChooseSlotsAndLogInAndOut) {
  if (!ks::testing::SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 is not installed";
  hsm_.emplace();
  ASSERT_TRUE(hsm_->InitToken("Crypto Card", "1234", "5678"));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM", ks::testing::SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
  // Not thread-safe: the slot monitor serialises it.
  ASSERT_NO_FATAL_FAILURE(AddFakeModule("version 2.0\n", 0x100, 1));
  ASSERT_EQ(fakeSlots_, 2);
  PK11_SetPasswordFunc(TokenPin);
  PK11SlotInfo* card = PK11_FindSlotByName("Crypto Card");
  ASSERT_NE(card, nullptr);
  PK11SlotInfo* fakeKeys = fakeSlot_;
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
  PK11_SetPasswordFunc(nullptr);
}

// Threads sign with shared private keys and verify with their own
// value-only public keys, on the built-in token and on the fake module
// (not thread-safe, and short of sessions: operations fall back to the
// default session under the slot monitor), and make session pairs.
TEST_F(ClientThreads, SignVerifyAndMakePairs) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddFakeModule("version 2.0\nsessions 2\n", 0, 0));
  PK11SlotInfo* fakeSlot = fakeSlot_;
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
}

// Threads import, generate and read back symmetric keys, share one key's
// references, and set and read the slots' wrapping-key cache, on the
// built-in token and on the fake module (not thread-safe, two sessions:
// keys fall back to the default session under the slot monitor).
TEST_F(ClientThreads, SymmetricKeysAndTheWrapCache) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddFakeModule("version 2.0\nsessions 2\n", 0, 0));
  PK11SlotInfo* fakeSlot = fakeSlot_;
  PK11SlotInfo* internal = PK11_GetInternalSlot();
  ASSERT_NE(internal, nullptr);
  PK11SlotInfo* slots[2] = {internal, fakeSlot};
  unsigned char value[24];
  for (size_t i = 0; i < sizeof value; ++i) {  // odd parity, as tokens keep DES keys
    unsigned char c = static_cast<unsigned char>(0x40 + i * 10);
    value[i] = static_cast<unsigned char>(__builtin_popcount(c >> 1) % 2 == 0 ? (c | 1) : (c & 0xfe));
  }
  SECItem valueItem{0, value, sizeof value};
  PK11SymKey* shared = PK11_ImportSymKey(internal, CKM_DES3_CBC, 0, CKA_ENCRYPT, &valueItem, nullptr);
  ASSERT_NE(shared, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        PK11SlotInfo* slot = slots[(t + i) % 2];
        PK11SymKey* ref = PK11_ReferenceSymKey(shared);
        PK11SymKey* imported = PK11_ImportSymKey(slot, CKM_DES3_CBC, 0, CKA_ENCRYPT, &valueItem, nullptr);
        PK11SymKey* view = imported == nullptr ? nullptr
                                               : PK11_SymKeyFromHandle(slot, nullptr, 0, CKM_DES3_CBC,
                                                                       imported->objectHandle, PR_FALSE, nullptr);
        if (view == nullptr || PK11_ExtractKeyValue(view) != SEC_SUCCESS || view->keyData.len != sizeof value ||
            std::memcmp(view->keyData.data, value, sizeof value) != 0) {
          ++failures;
        }
        PK11SymKey* generated = PK11_KeyGen(slot, CKM_DES_CBC, nullptr, 0, nullptr);
        if (generated == nullptr || PK11_GetKeyLength(generated) != 8) ++failures;
        if (generated != nullptr && i % 5 == t) {
          PK11_SetWrapKey(slot, 0, generated);
        }
        PK11SymKey* cached = PK11_GetWrapKey(slot, 0, 0, PK11_GetSlotSeries(slot), nullptr);
        if (cached != nullptr && PK11_GetKeyLength(cached) != 8) ++failures;
        PK11_FreeSymKey(cached);
        PK11_FreeSymKey(generated);
        PK11_FreeSymKey(view);
        PK11_FreeSymKey(imported);
        if (PK11_GetKeyLength(ref) != sizeof value) ++failures;
        PK11_FreeSymKey(ref);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(shared->refCount, 1);
  PK11_FreeSymKey(shared);
  PK11_FreeSlot(internal);
}

// A handshake that finishes reads the slot's current wrapping-key index and
// series and asks for the cached key while another one, finishing first on
// the same slot, installs the key it made. Nothing else orders the two
// threads, so the reads must be ordered by the slot itself.
TEST_F(ClientThreads, TheWrapKeyIsInstalledWhileAnotherHandshakeReadsTheSlot) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  ASSERT_NE(slot, nullptr);
  PK11SymKey* made = PK11_KeyGen(slot, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(made, nullptr);
  const CK_OBJECT_HANDLE handle = made->objectHandle;
  int index = -1, series = -1;
  std::thread installer([&] { PK11_SetWrapKey(slot, 0, made); });
  std::thread reader([&] {
    index = PK11_GetCurrentWrapIndex(slot);
    series = PK11_GetSlotSeries(slot);
    PK11_FreeSymKey(PK11_GetWrapKey(slot, index, CKM_DES3_ECB, series, nullptr));
  });
  installer.join();
  reader.join();
  EXPECT_EQ(index, 0);
  PK11SymKey* cached = PK11_GetWrapKey(slot, index, CKM_DES3_ECB, series, nullptr);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->objectHandle, handle);
  PK11_FreeSymKey(cached);
  PK11_FreeSymKey(made);
  PK11_FreeSlot(slot);
}

// A token's information is read again (after a PIN change or a
// re-insertion) while a handshake checks that its session key still
// belongs to the token: the series both use is read and bumped atomically.
TEST_F(ClientThreads, AKeyIsCheckedWhileItsTokenIsReadAgain) {
  ASSERT_NO_FATAL_FAILURE(Start());
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  ASSERT_NE(slot, nullptr);
  PK11SymKey* key = PK11_KeyGen(slot, CKM_DES3_ECB, nullptr, 0, nullptr);
  ASSERT_NE(key, nullptr);
  const int before = PK11_GetSlotSeries(slot);
  constexpr int kRereads = 20;
  std::thread rereader([&] {
    for (int i = 0; i < kRereads; ++i) EXPECT_EQ(PK11_InitToken(slot, PR_FALSE), SEC_SUCCESS);
  });
  for (int i = 0; i < 2000; ++i) (void)PK11_VerifyKeyOK(key);
  rereader.join();
  // Each re-read counts once, and the key made before them is stale now.
  EXPECT_EQ(static_cast<uint16_t>(PK11_GetSlotSeries(slot)), static_cast<uint16_t>(before + kRereads));
  EXPECT_FALSE(PK11_VerifyKeyOK(key));
  PK11_FreeSymKey(key);
  PK11_FreeSlot(slot);
}

}  // namespace
