// SoftHSM2 as an external module: added by library name, its slots as
// softhsm2-util shows them, loaded again by the next process from the
// module database, its removable setting, and its deletion.
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/crypto/openssl_oracle.h"
#include "tests/pkcs11/child_run.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/softhsm.h"

namespace ks::secmodtest {
namespace {

using ks::testing::SoftHsm;

// One slot of softhsm2-util --show-slots.
struct ShownSlot {
  std::string description, serial, label;
  bool initialized = false, userPinInit = false;
};

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::map<CK_SLOT_ID, ShownSlot> ParseShowSlots(const std::string& text) {
  std::map<CK_SLOT_ID, ShownSlot> slots;
  std::istringstream in(text);
  std::string line;
  ShownSlot* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("Slot ", 0) == 0) {
      cur = &slots[std::strtoul(line.c_str() + 5, nullptr, 10)];
      continue;
    }
    const size_t colon = line.find(':');
    if (cur == nullptr || colon == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    if (key == "Description") cur->description = value;
    if (key == "Serial number") cur->serial = value;
    if (key == "Label") cur->label = value;
    if (key == "Initialized") cur->initialized = value == "yes";
    if (key == "User PIN init.") cur->userPinInit = value == "yes";
  }
  return slots;
}

constexpr const char* kName = "SoftHSM token";

class SoftHsmTest : public ModuleListTest {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken("Alpha", "1234", "5678"));
    ASSERT_TRUE(hsm_->InitToken("Beta token", "1234", "5678"));
  }
  // SoftHSM2 is finalised by the list's end, before its own exit handlers.
  void TearDown() override {
    ModuleListTest::TearDown();
    hsm_.reset();
  }

  std::unique_ptr<SoftHsm> hsm_;
};

TEST_F(SoftHsmTest, SlotsAsTheToolShowsThem) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule(kName, SoftHsm::ModulePath().c_str(), 0x08000110, 0), SEC_SUCCESS);
  SECMODModule* m = SECMOD_FindModule(kName);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->loaded);
  EXPECT_TRUE(m->isThreadSafe);
  const auto shown = ParseShowSlots(hsm_->ShowSlots());
  ASSERT_EQ(shown.size(), 3u) << hsm_->ShowSlots();  // two tokens and the free one
  ASSERT_EQ(m->slotCount, 3);
  int free = 0;
  for (int i = 0; i < m->slotCount; ++i) {
    PK11SlotInfo* slot = m->slots[i];
    SCOPED_TRACE(slot->slotID);
    ASSERT_EQ(shown.count(slot->slotID), 1u);
    const ShownSlot& s = shown.at(slot->slotID);
    EXPECT_EQ(PK11_GetSlotName(slot), s.description);
    EXPECT_EQ(PK11_GetTokenName(slot), s.label);
    EXPECT_EQ(Trim(std::string(reinterpret_cast<char*>(slot->serialNumber), 16)), s.serial);
    EXPECT_EQ(PK11_NeedUserInit(slot) != 0, !s.userPinInit);
    EXPECT_TRUE(slot->permanent);
    // The free token opens no session: its permanent slot is disabled as
    // a token that could not be initialised.
    EXPECT_EQ(PK11_GetDisabledReason(slot), s.initialized ? 0 : PK11_DIS_COULD_NOT_INIT_TOKEN);
    EXPECT_EQ(PK11_IsPresent(slot) != 0, s.initialized);
    EXPECT_TRUE(slot->moduleThreadSafe);
    EXPECT_TRUE(slot->needsSelfCheck);
    EXPECT_EQ(PK11_GetDefaultFlags(slot), 0x80000110u);
    // The disabled slot keeps its flags for the record but joins no list.
    EXPECT_EQ(InList(CKM_SHA_1, slot), s.initialized ? 1 : 0);
    if (!s.initialized) {
      ++free;
    } else {
      EXPECT_TRUE(PK11_NeedLogin(slot));
      EXPECT_TRUE(PK11_DoesMechanism(slot, CKM_SHA_1));
      EXPECT_TRUE(PK11_DoesMechanism(slot, CKM_VENDOR_RANDOM));
    }
  }
  EXPECT_EQ(free, 1);
  SECMOD_DestroyModule(m);

  // OpenSSL's libcrypto, the oracle of later tests, works beside it.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest("abc", 3, md, &len, EVP_sha1(), nullptr), 1);
  EXPECT_EQ(len, 20u);

  int type = -1;
  ASSERT_EQ(SECMOD_DeleteModule(kName, &type), SEC_SUCCESS);
  EXPECT_EQ(Dump().count(kName), 0u);
  EXPECT_EQ(SECMOD_FindModule(kName), nullptr);
}

// The next process loads SoftHSM2 again from the database (this test
// binary runs the child below with the database's path).
TEST_F(SoftHsmTest, NextProcessLoadsItFromTheDatabase) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule(kName, SoftHsm::ModulePath().c_str(), 0x100, 0), SEC_SUCCESS);
  SECMOD_Shutdown();
  int status = -1;
  const std::string out =
      RunChild("KS_SECMOD_CHILD_DB=" + ShellQuote(DbPath()), "SoftHsmChild.LoadsStoredModule", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[       OK ] SoftHsmChild.LoadsStoredModule"), std::string::npos) << out;
}

TEST(SoftHsmChild, LoadsStoredModule) {
  const char* db = std::getenv("KS_SECMOD_CHILD_DB");
  if (db == nullptr) GTEST_SKIP() << "run by NextProcessLoadsItFromTheDatabase";
  ASSERT_EQ(SECMOD_init(db), SEC_SUCCESS);
  SECMODModule* m = SECMOD_FindModule(kName);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->loaded);
  EXPECT_TRUE(m->isThreadSafe);
  EXPECT_EQ(m->slotCount, 3);
  for (int i = 0; i < m->slotCount; ++i) EXPECT_EQ(PK11_GetDefaultFlags(m->slots[i]), 0x100u);
  SECMOD_DestroyModule(m);
  SECMOD_Shutdown();
}

// A SoftHSM2 that cannot read its configuration (a process running as a
// user who may not read it, here a configuration that is missing) fails to
// start after making two locks through the module layer's callbacks, and
// never gives them back: the module layer destroys them once the library
// has been unloaded. The child below runs under the leak checker of the
// sanitizer build, whose report at exit fails it.
TEST_F(SoftHsmTest, FailedStartLeavesNoLocksBehind) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  SECMOD_Shutdown();
  int status = -1;
  const std::string out = RunChild("SOFTHSM2_CONF=" + ShellQuote(hsm_->dir() + "/missing.conf") +
                                       " KS_SECMOD_CHILD_DB=" + ShellQuote(DbPath()),
                                   "SoftHsmChild.FailedStart", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[       OK ] SoftHsmChild.FailedStart"), std::string::npos) << out;
  EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
}

TEST(SoftHsmChild, FailedStart) {
  const char* db = std::getenv("KS_SECMOD_CHILD_DB");
  if (db == nullptr) GTEST_SKIP() << "run by FailedStartLeavesNoLocksBehind";
  ASSERT_EQ(SECMOD_init(db), SEC_SUCCESS);
  EXPECT_EQ(SECMOD_AddNewModule(kName, SoftHsm::ModulePath().c_str(), 0, 0), SEC_FAILURE);
  EXPECT_EQ(SECMOD_FindModule(kName), nullptr);
  SECMOD_Shutdown();
}

// Every SoftHSM2 test of this binary passes in a process whose libcrypto
// read a configuration without the legacy provider before any test ran
// (child_run.h): whatever order the tests run in.
TEST(LibcryptoFirst, SoftHsmModuleListKeyAndClientTestsPass) {
  if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
  ExpectPassAfterLibcryptoFirst("SoftHsmTest.*:ClientTest.*:SoftHsmKeysTest.*:SoftHsmSymKeysTest.*",
                                {"SoftHsmTest.", "ClientTest.", "SoftHsmKeysTest.", "SoftHsmSymKeysTest."});
}

// slots.removable switches the slots between the permanent and the
// removable paths.
TEST_F(SoftHsmTest, RemovableSetting) {
  for (bool removable : {false, true}) {
    SCOPED_TRACE(removable);
    hsm_->WriteConfig(removable);
    ASSERT_EQ(Init(), SEC_SUCCESS);
    ASSERT_EQ(SECMOD_AddNewModule(kName, SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
    SECMODModule* m = SECMOD_FindModule(kName);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->slotCount, 3);
    int present = 0, disabled = 0;
    for (int i = 0; i < m->slotCount; ++i) {
      EXPECT_EQ(m->slots[i]->permanent != 0, !removable);
      present += PK11_IsPresent(m->slots[i]) ? 1 : 0;
      disabled += PK11_IsDisabled(m->slots[i]) ? 1 : 0;
    }
    // The free token is never present; only the permanent path disables
    // its slot, a removable one waits for a usable token.
    EXPECT_EQ(present, 2);
    EXPECT_EQ(disabled, removable ? 0 : 1);
    SECMOD_DestroyModule(m);
    int type = -1;
    EXPECT_EQ(SECMOD_DeleteModule(kName, &type), SEC_SUCCESS);
    SECMOD_Shutdown();
  }
}

}  // namespace
}  // namespace ks::secmodtest
