// What the module-list tests share: a private directory for the module
// database, the module list built and ended per test, and readers of the
// list, the slot lists and the database file.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "tests/support/directory.h"
#include "tests/support/softhsm.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vectors.h"

namespace ks::secmodtest {

using ks::testing::Bytes;
using ks::testing::RunCommand;
using ks::testing::ShellQuote;

class ModuleListTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SECMOD_Shutdown();
    if (keyDb_ != nullptr) {
      SECKEY_SetDefaultKeyDB(nullptr);
      SECKEY_CloseKeyDB(keyDb_);
      keyDb_ = nullptr;
    }
  }

  // Opens (creating) the key database file and makes it the default the
  // built-in token reads; closed after the module list ends in TearDown, so
  // that the next test of the process finds no default left behind. Null
  // when it cannot be opened.
  KeyDbHandle* OpenDefaultKeyDb(const std::string& file) {
    keyDb_ = SECKEY_OpenKeyDBFilename(file.c_str(), PR_FALSE);
    if (keyDb_ != nullptr) SECKEY_SetDefaultKeyDB(keyDb_);
    return keyDb_;
  }

  std::string DbPath() const { return dir_.File("secmod.db"); }
  SECStatus Init() { return SECMOD_init(DbPath().c_str()); }
  // Ends the list and builds it again from the database, as the next
  // process start does.
  SECStatus Restart() {
    SECMOD_Shutdown();
    return Init();
  }

  // Common names in list order.
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    SECMOD_GetReadLock(SECMOD_GetDefaultModuleListLock());
    for (SECMODModuleListElement* e = SECMOD_GetDefaultModuleList(); e != nullptr; e = e->next) {
      names.push_back(e->module->commonName != nullptr ? e->module->commonName : "");
    }
    SECMOD_ReleaseReadLock(SECMOD_GetDefaultModuleListLock());
    return names;
  }

  // The database as db_dump185 prints it: key text -> value bytes.
  std::map<std::string, Bytes> Dump() const {
    int status = -1;
    const std::string out = RunCommand("db_dump185 " + ShellQuote(DbPath()), &status);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, Bytes> records;
    const size_t data = out.find("HEADER=END\n");
    if (data == std::string::npos) return records;
    std::istringstream in(out.substr(data + 11));
    std::string key, value;
    while (std::getline(in, key) && key != "DATA=END" && std::getline(in, value)) {
      auto trim = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of(' '), s.size())); };
      const Bytes k = ks::testing::FromHex(trim(key));
      records[std::string(k.begin(), k.end())] = ks::testing::FromHex(trim(value));
    }
    return records;
  }

  // How many elements of the slot a default list holds.
  static int InList(CK_MECHANISM_TYPE mechanism, PK11SlotInfo* slot) {
    PK11SlotList* list = PK11_GetSlotList(mechanism);
    int n = 0;
    for (PK11SlotListElement* le = PK11_GetFirstSafe(list); le != nullptr; le = PK11_GetNextSafe(list, le, PR_FALSE)) {
      if (le->slot == slot) ++n;
    }
    return n;
  }

  ks::testing::TempDir dir_;
  KeyDbHandle* keyDb_ = nullptr;  // opened by OpenDefaultKeyDb
};

// A SoftHSM2 token as a client-layer test uses it: made before the layer
// starts (SoftHsm::InitToken), then loaded as a module once it has started:
// its slot found by label and logged in through `pin`. Release before the
// layer stops.
inline void LoadSoftHsmToken(const char* label, PK11PasswordFunc pin, PK11SlotInfo** slot) {
  ASSERT_EQ(SECMOD_AddNewModule("SoftHSM", ks::testing::SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
  *slot = PK11_FindSlotByName(label);
  ASSERT_NE(*slot, nullptr);
  PK11_SetPasswordFunc(pin);
  ASSERT_EQ(PK11_Authenticate(*slot, PR_TRUE, nullptr), SEC_SUCCESS);
}

inline void ReleaseSoftHsmToken(PK11SlotInfo** slot) {
  PK11_SetPasswordFunc(nullptr);
  if (*slot != nullptr) PK11_FreeSlot(*slot);
  *slot = nullptr;
}

}  // namespace ks::secmodtest
