// A token read again while other threads ask its slot what it does and who
// it is: the mechanism list, label and serial number are replaced whole, so
// a reader sees the old ones or the new ones, never a freed list, an empty
// one or a half-written label.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "tests/support/temp_dir.h"

namespace {

// The built-in token's key slot on a key database of its own, with a
// password: changing it makes the client layer read the token again.
class TokenReread : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = SECKEY_OpenKeyDBFilename(dir_.File("key3.db").c_str(), PR_FALSE);
    ASSERT_NE(db_, nullptr);
    SECKEY_SetDefaultKeyDB(db_);
    ASSERT_EQ(SECMOD_init(dir_.File("secmod.db").c_str()), SEC_SUCCESS);
    slot_ = PK11_GetInternalKeySlot();
    ASSERT_NE(slot_, nullptr);
    ASSERT_EQ(PK11_InitPin(slot_, "", ""), SEC_SUCCESS);
    ASSERT_EQ(PK11_ChangePW(slot_, "", kPins[0]), SEC_SUCCESS);
  }
  void TearDown() override {
    if (slot_ != nullptr) PK11_FreeSlot(slot_);
    SECMOD_Shutdown();
    SECKEY_SetDefaultKeyDB(nullptr);
    SECKEY_CloseKeyDB(db_);
  }

  static constexpr const char* kPins[2] = {"first-pin", "second-pin"};
  ks::testing::TempDir dir_;
  KeyDbHandle* db_ = nullptr;
  PK11SlotInfo* slot_ = nullptr;
};

// One thread changes the password 300 times (each change reads the token
// again) and another reads the token itself, while two threads look at the
// slot: RSA is always among its mechanisms, and its label and serial number
// always find what they found before.
TEST_F(TokenReread, ReadersSeeWholeMechanismListsAndLabels) {
  const std::string label = PK11_GetTokenName(slot_);
  unsigned char serial[sizeof slot_->serialNumber];
  std::memcpy(serial, slot_->serialNumber, sizeof serial);
  ASSERT_TRUE(PK11_DoesMechanism(slot_, CKM_RSA_PKCS));
  // The slots the label and the serial number find while nothing else runs
  // (the token's two slots share one serial number).
  PK11SlotInfo* named = PK11_FindSlotByName(label.c_str());
  PK11SlotInfo* numbered = PK11_FindSlotBySerial(serial);
  ASSERT_EQ(named, slot_);
  ASSERT_NE(numbered, nullptr);
  PK11_FreeSlot(named);
  PK11_FreeSlot(numbered);

  std::atomic<bool> done{false};
  std::atomic<long> noRsa{0}, notFound{0}, reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (!done) {
      if (!PK11_DoesMechanism(slot_, CKM_RSA_PKCS)) ++noRsa;
      ++reads;
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      PK11SlotInfo* byName = PK11_FindSlotByName(label.c_str());
      PK11SlotInfo* bySerial = PK11_FindSlotBySerial(serial);
      if (byName != named || bySerial != numbered) ++notFound;
      if (byName != nullptr) PK11_FreeSlot(byName);
      if (bySerial != nullptr) PK11_FreeSlot(bySerial);
    }
  });
  std::atomic<int> rereads{0};
  std::thread again([&] {
    while (!done) {
      if (PK11_InitToken(slot_, PR_TRUE) == SEC_SUCCESS) ++rereads;
    }
  });
  int changed = 0;
  for (int i = 0; i < 300; ++i) {
    if (PK11_ChangePW(slot_, kPins[i % 2], kPins[(i + 1) % 2]) == SEC_SUCCESS) ++changed;
  }
  done = true;
  for (auto& t : threads) t.join();
  again.join();
  EXPECT_EQ(changed, 300);
  EXPECT_GT(rereads, 0);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(noRsa, 0);
  EXPECT_EQ(notFound, 0);
  EXPECT_TRUE(PK11_DoesMechanism(slot_, CKM_RSA_PKCS));
  EXPECT_EQ(std::string(PK11_GetTokenName(slot_)), label);
}

}  // namespace
