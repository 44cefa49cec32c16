// The module list and loader with the built-in token, the fake module (a
// copy of the token changed by its configuration file) and a library
// without C_GetFunctionList.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "tests/pkcs11/module_process.h"
#include "tests/pkcs11/secmod_fixture.h"

namespace ks::secmodtest {
namespace {

class SecmodTest : public ModuleListTest {
 protected:
  void SetUp() override {
    fakeDb_ = dir_.path() + "/fakedb";
    mkdir(fakeDb_.c_str(), 0700);
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    Configure("");
  }
  void TearDown() override {
    ModuleListTest::TearDown();
    unsetenv("KS_FAKE_MODULE_CONF");
  }

  // The fake module's configuration: its database line and `extra`.
  void Configure(const std::string& extra) {
    std::ofstream conf(dir_.File("fake.conf"));
    conf << "dbdir " << fakeDb_ << "\n" << extra << "\n";
  }

  // Stores a record before the list is built.
  void Store(const char* name, const char* lib, std::vector<SECMODSlotSettings> settings = {}) {
    SECMOD_InitDB(DbPath().c_str());
    SECMODModule* m = SECMOD_NewModule();
    m->commonName = PORT_ArenaStrdup(m->arena, name);
    m->dllName = PORT_ArenaStrdup(m->arena, lib);
    if (!settings.empty()) {
      m->slotInfo = static_cast<SECMODSlotSettings*>(PORT_ArenaAlloc(m->arena, settings.size() * sizeof settings[0]));
      std::copy(settings.begin(), settings.end(), m->slotInfo);
      m->slotInfoCount = static_cast<int>(settings.size());
    }
    ASSERT_EQ(SECMOD_AddPermDB(m), SEC_SUCCESS);
    SECMOD_DestroyModule(m);
  }

  // The internal module's record as a fresh start stores it.
  static Bytes InternalRecord() {
    ks::testing::VectorFile file(std::string(KS_SOURCE_DIR) + "/security/lib/pkcs11/testdata/module_records.txt");
    const ks::testing::VectorBlock* b = file.Find("Name", "\"Kestrane Internal PKCS #11 Module\"");
    return b != nullptr ? b->Data("Record") : Bytes{};
  }

  std::string fakeDb_;
};

// A fresh start makes the database with exactly the internal module's
// record and loads the module with its two slots.
TEST_F(SecmodTest, FreshStart) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  EXPECT_EQ(Names(), std::vector<std::string>{SECMOD_INT_NAME});
  const auto records = Dump();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records.count(SECMOD_INT_NAME), 1u);
  const Bytes record = records.at(SECMOD_INT_NAME);
  EXPECT_EQ(ks::testing::ToHex(record), ks::testing::ToHex(InternalRecord()));
  EXPECT_EQ(record.size(), 22u + std::string(SECMOD_INT_NAME).size() + 32);
  struct stat st {};
  ASSERT_EQ(stat(DbPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SECMODModule* internal = SECMOD_GetInternalModule();
  ASSERT_NE(internal, nullptr);
  EXPECT_TRUE(internal->loaded);
  EXPECT_TRUE(internal->isThreadSafe);
  EXPECT_NE(internal->moduleID, 0u);
  EXPECT_FALSE(PK11_IsFIPS());
  ASSERT_EQ(internal->slotCount, 2);
  PK11SlotInfo* crypto = internal->slots[0];
  PK11SlotInfo* keys = internal->slots[1];
  EXPECT_EQ(PK11_GetSlotID(crypto), 1u);
  EXPECT_EQ(PK11_GetDefaultFlags(crypto), 0x8000071Fu);
  EXPECT_EQ(PK11_GetDefaultFlags(keys), 0u);
  EXPECT_EQ(crypto->askPassword, -1);
  EXPECT_EQ(crypto->pwTimeout, 30);
  EXPECT_TRUE(PK11_IsInternal(crypto) && PK11_IsFriendly(crypto));
  EXPECT_FALSE(crypto->needsSelfCheck);
  EXPECT_TRUE(PK11_IsPresent(crypto) && PK11_IsPresent(keys));
  EXPECT_NE(crypto->session, 0u);
  EXPECT_GT(crypto->mechanismCount, 0);
  EXPECT_TRUE(PK11_DoesMechanism(crypto, CKM_DES_CBC));
  EXPECT_EQ(PK11_DoesMechanism(crypto, CKM_VENDOR_RANDOM), crypto->hasRng);
  EXPECT_EQ(PK11_GetSlotSeries(crypto), 1);
  for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS, CKM_DSA, CKM_RC2_CBC, CKM_RC4, CKM_DES_CBC, CKM_SHA_1, CKM_MD5, CKM_MD2,
                              CKM_VENDOR_RANDOM}) {
    EXPECT_EQ(InList(m, crypto), 1) << m;
    EXPECT_EQ(InList(m, keys), 0) << m;
  }
  EXPECT_EQ(InList(CKM_DH_PKCS_DERIVE, crypto), 0);

  // Token information through the slot, and the lookups.
  CK_TOKEN_INFO info{};
  ASSERT_EQ(PK11_GetTokenInfo(keys, &info), SEC_SUCCESS);
  char label[33];
  EXPECT_STREQ(PK11_MakeString(nullptr, label, reinterpret_cast<char*>(info.label), 32), PK11_GetTokenName(keys));
  PK11SlotInfo* found = SECMOD_LookupSlot(internal->moduleID, 2);
  EXPECT_EQ(found, keys);
  if (found != nullptr) PK11_FreeSlot(found);
  found = SECMOD_FindSlot(internal, PK11_GetTokenName(crypto));
  EXPECT_EQ(found, crypto);
  if (found != nullptr) PK11_FreeSlot(found);
  SECMODModule* byId = SECMOD_FindModuleByID(internal->moduleID);
  EXPECT_EQ(byId, internal);
  if (byId != nullptr) SECMOD_DestroyModule(byId);
  // A second call does nothing.
  EXPECT_EQ(Init(), SEC_SUCCESS);
  EXPECT_EQ(SECMOD_GetInternalModule(), internal);
}

// A database without an internal module gets one, first in the list; a
// library without C_GetFunctionList stays listed and unloaded; a setting
// with the user's disable bit leaves its slot out of every list.
TEST_F(SecmodTest, StartFromADatabase) {
  Store("Fake", KS_FAKE_MODULE, {{1, 0x40000010, 0, 0}, {2, 0x10, 1, 5}});
  Store("No symbol", KS_NOSYMBOL_MODULE);
  ASSERT_EQ(Init(), SEC_SUCCESS);
  const auto names = Names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], SECMOD_INT_NAME);
  EXPECT_EQ(Dump().count(SECMOD_INT_NAME), 1u);

  SECMODModule* none = SECMOD_FindModule("No symbol");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->loaded);
  EXPECT_EQ(none->moduleID, 0u);
  EXPECT_EQ(none->slotCount, 0);
  SECMOD_DestroyModule(none);

  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  ASSERT_TRUE(fake->loaded);
  ASSERT_EQ(fake->slotCount, 2);
  PK11SlotInfo* off = fake->slots[0];
  PK11SlotInfo* on = fake->slots[1];
  EXPECT_TRUE(PK11_IsDisabled(off));
  EXPECT_EQ(PK11_GetDisabledReason(off), PK11_DIS_USER_SELECTED);
  EXPECT_EQ(InList(CKM_DES_CBC, off), 0);
  EXPECT_FALSE(PK11_IsPresent(off));
  EXPECT_FALSE(PK11_IsDisabled(on));
  EXPECT_EQ(InList(CKM_DES_CBC, on), 1);
  EXPECT_EQ(on->askPassword, 1);
  EXPECT_EQ(on->pwTimeout, 5);
  EXPECT_TRUE(on->needsSelfCheck);  // an external token
  EXPECT_EQ(fake->slotInfoCount, 0);
  EXPECT_NE(fake->moduleID, SECMOD_GetInternalModule()->moduleID);
  SECMOD_DestroyModule(fake);
}

// The fake module's variations, added by library name.
TEST_F(SecmodTest, LoadingVariations) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  struct Case {
    const char* conf;
    SECStatus added;
    bool threadSafe;
    int slots;
    bool permanent, present, hardware;
    int reason;
  } cases[] = {
      {"version 1.0", SEC_FAILURE, false, 0, false, false, false, 0},
      {"version 3.0", SEC_FAILURE, false, 0, false, false, false, 0},
      {"version 2.0", SEC_SUCCESS, false, 2, true, true, false, 0},
      {"version 2.1", SEC_SUCCESS, true, 2, true, true, false, 0},
      {"initargs refuse", SEC_SUCCESS, false, 2, true, true, false, 0},
      {"slotlist fail", SEC_SUCCESS, true, 0, false, false, false, 0},
      {"slotflags absent", SEC_SUCCESS, true, 2, true, false, false, PK11_DIS_TOKEN_NOT_PRESENT},
      {"slotflags removable absent", SEC_SUCCESS, true, 2, false, false, false, 0},
      {"slotflags removable hardware", SEC_SUCCESS, true, 2, false, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Configure(c.conf);
    const std::string name = std::string("Fake ") + c.conf;
    // Public flags: DES and the random generator (0x08000000).
    EXPECT_EQ(SECMOD_AddNewModule(name.c_str(), KS_FAKE_MODULE, 0x08000010, 0x4), c.added);
    SECMODModule* m = SECMOD_FindModule(name.c_str());
    if (c.added != SEC_SUCCESS) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(Dump().count(name), 0u);
      if (m != nullptr) SECMOD_DestroyModule(m);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->loaded);
    EXPECT_NE(m->moduleID, 0u);
    EXPECT_EQ(m->isThreadSafe != 0, c.threadSafe);
    EXPECT_EQ(m->ssl[0], 0x4u);
    EXPECT_TRUE(SECMOD_IsModulePresent(0x4));
    ASSERT_EQ(m->slotCount, c.slots);
    for (int i = 0; i < m->slotCount; ++i) {
      PK11SlotInfo* slot = m->slots[i];
      EXPECT_EQ(slot->permanent != 0, c.permanent) << i;
      EXPECT_EQ(PK11_IsHW(slot) != 0, c.hardware) << i;
      EXPECT_EQ(PK11_GetDisabledReason(slot), c.reason) << i;
      EXPECT_EQ(slot->moduleThreadSafe, m->isThreadSafe);
      EXPECT_EQ(PK11_GetDefaultFlags(slot), 0x80000010u) << i;
      EXPECT_EQ(PK11_IsPresent(slot) != 0, c.present) << i;
      // A slot disabled while loading keeps the flags but joins no list.
      EXPECT_EQ(InList(CKM_DES_CBC, slot), c.reason == 0 ? 1 : 0) << i;
    }
    // The stored record carries the slots' flags (none without slots).
    const auto records = Dump();
    ASSERT_EQ(records.count(name), 1u);
    SECMODModule* stored = SECMOD_DecodeModuleRecord(records.at(name).data(), records.at(name).size());
    ASSERT_NE(stored, nullptr);
    EXPECT_STREQ(stored->dllName, KS_FAKE_MODULE);
    EXPECT_EQ(stored->slotInfoCount, c.slots);
    for (int i = 0; i < stored->slotInfoCount; ++i) EXPECT_EQ(stored->slotInfo[i].defaultFlags, 0x80000010u);
    SECMOD_DestroyModule(stored);
    const int slots = m->slotCount;
    std::vector<PK11SlotInfo*> held;
    for (int i = 0; i < slots; ++i) held.push_back(PK11_ReferenceSlot(m->slots[i]));
    SECMOD_DestroyModule(m);

    int type = -1;
    EXPECT_EQ(SECMOD_DeleteModule(name.c_str(), &type), SEC_SUCCESS);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(Dump().count(name), 0u);
    EXPECT_EQ(SECMOD_FindModule(name.c_str()), nullptr);
    // The deleted module's slots left the lists; they live while held.
    for (PK11SlotInfo* slot : held) {
      EXPECT_EQ(InList(CKM_DES_CBC, slot), 0);
      EXPECT_EQ(slot->refCount, 1);
      PK11_FreeSlot(slot);
    }
  }
  EXPECT_FALSE(SECMOD_IsModulePresent(0x4));
}

// A removable token taken out closes the default session; put back, it
// is read again (a new series). A slot whose information cannot be read is
// not present, and a module that is not thread-safe leaves the slot
// monitor free (a second take by this thread would abort).
TEST_F(SecmodTest, PresenceOfARemovableToken) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  Configure("version 2.0\nslotflags removable");
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* m = SECMOD_FindModule("Fake");
  ASSERT_NE(m, nullptr);
  ASSERT_FALSE(m->isThreadSafe);
  ASSERT_EQ(m->slotCount, 2);
  PK11SlotInfo* slot = m->slots[0];
  ASSERT_TRUE(PK11_IsPresent(slot));
  const CK_SESSION_HANDLE first = slot->session;
  const int series = PK11_GetSlotSeries(slot);
  EXPECT_NE(first, 0u);

  Configure("version 2.0\nslotflags removable absent");
  EXPECT_FALSE(PK11_IsPresent(slot));
  EXPECT_EQ(slot->session, 0u);
  EXPECT_FALSE(PK11_IsDisabled(slot));

  Configure("version 2.0\nslotflags removable");
  EXPECT_TRUE(PK11_IsPresent(slot));
  EXPECT_NE(slot->session, 0u);
  EXPECT_EQ(PK11_GetSlotSeries(slot), series + 1);

  Configure("version 2.0\nslotflags removable\nslotinfo fail");
  const CK_SESSION_HANDLE held = slot->session;
  EXPECT_FALSE(PK11_IsPresent(slot));
  EXPECT_EQ(slot->session, held);  // nothing known: the session stays
  CK_SLOT_INFO info{};
  EXPECT_EQ(PK11_GetSlotInfo(slot, &info), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), PK11_MapError(CKR_DEVICE_ERROR));
  PK11_EnterSlotMonitor(slot);
  PK11_ExitSlotMonitor(slot);
  Configure("version 2.0\nslotflags removable");
  SECMOD_DestroyModule(m);
}

// A token whose mechanism list grows between the count and the fill: the
// list is read again until a fill gets through, and when none does the slot
// keeps the list it held (readers never find RSA gone). The cipher
// self-check reads the list through the same reader: a module whose list
// grows past the reads of the token's initialisation passes it, its token
// initialises and is among the tokens. The check used to read the list
// once, without asking again: such a token failed it, was disabled, failed
// every PK11_InitToken after and dropped out of PK11_GetAllTokens.
TEST_F(SecmodTest, MechanismListGrowingWhileRead) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* m = SECMOD_FindModule("Fake");
  ASSERT_NE(m, nullptr);
  PK11SlotInfo* slot = m->slots[0];
  ASSERT_TRUE(PK11_DoesMechanism(slot, CKM_RSA_PKCS));
  const int own = slot->mechanismCount;
  const struct {
    const char* what;
    int growths;   // fills that find the list grown
    int count;     // the slot's list after the read
    bool grownIn;  // the last mechanism added is in it
  } cases[] = {
      {"grows once", 1, own + 1, true},
      {"grows three times: the fourth read gets through", 3, own + 3, true},
      // Every read fails: the list of the row before stays.
      {"keeps growing", 50, own + 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Configure("mechgrow " + std::to_string(c.growths));
    CK_SLOT_INFO info{};
    ASSERT_EQ(PK11_GetSlotInfo(slot, &info), SEC_SUCCESS);  // the module reads the file again
    EXPECT_EQ(PK11_ReadMechanismList(slot), SEC_SUCCESS);
    EXPECT_TRUE(PK11_DoesMechanism(slot, CKM_RSA_PKCS));
    EXPECT_TRUE(PK11_DoesMechanism(slot, CKM_DES3_CBC));
    EXPECT_EQ(slot->mechanismCount, c.count);
    EXPECT_EQ(PK11_DoesMechanism(slot, CKM_VENDOR_DEFINED + c.growths), c.grownIn);
  }
  Configure("");
  SECMOD_DestroyModule(m);

  int type = 0;
  ASSERT_EQ(SECMOD_DeleteModule("Fake", &type), SEC_SUCCESS);
  // Five growths: the four reads of the initialisation all find the list
  // grown, the self-check's first read the fifth time.
  Configure("mechgrow 5");
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  m = SECMOD_FindModule("Fake");
  ASSERT_NE(m, nullptr);
  slot = m->slots[0];
  auto amongTheTokens = [slot] {
    PK11SlotList* all = PK11_GetAllTokens(CKM_RSA_PKCS, PR_FALSE, PR_FALSE);
    bool found = false;
    for (PK11SlotListElement* le = PK11_GetFirstSafe(all); le != nullptr; le = PK11_GetNextSafe(all, le, PR_FALSE)) {
      found = found || le->slot == slot;
    }
    PK11_FreeSlotList(all);
    return found;
  };
  EXPECT_FALSE(PK11_IsDisabled(slot));
  EXPECT_EQ(PK11_GetDisabledReason(slot), PK11_DIS_NONE);
  EXPECT_TRUE(PK11_DoesMechanism(slot, CKM_RSA_PKCS));
  EXPECT_TRUE(amongTheTokens());
  // The token read again, its list growing as before.
  CK_SLOT_INFO info{};
  ASSERT_EQ(PK11_GetSlotInfo(slot, &info), SEC_SUCCESS);  // the module reads the file again
  EXPECT_EQ(PK11_InitToken(slot, PR_FALSE), SEC_SUCCESS);
  EXPECT_FALSE(PK11_IsDisabled(slot));
  EXPECT_TRUE(amongTheTokens());
  Configure("");
  SECMOD_DestroyModule(m);
}

// The PIN operations on the built-in token's key slot follow its key
// database through no password, the empty one and a real one; the token's
// loadable module then logs in with the new PIN from outside.
TEST_F(SecmodTest, PinOperationsOnTheBuiltInToken) {
  const std::string keys = dir_.path() + "/keys";
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  ASSERT_NE(OpenDefaultKeyDb(keys + "/test-key3.db"), nullptr);  // read by the token when it starts
  ASSERT_EQ(Init(), SEC_SUCCESS);
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  ASSERT_NE(slot, nullptr);
  EXPECT_TRUE(PK11_NeedPWInit());  // no password yet
  EXPECT_TRUE(PK11_NeedUserInit(slot));
  ASSERT_EQ(PK11_InitPin(slot, "", ""), SEC_SUCCESS);
  EXPECT_TRUE(PK11_NeedPWInit());  // the empty password
  ASSERT_EQ(PK11_ChangePW(slot, "", "secret-pin"), SEC_SUCCESS);
  EXPECT_FALSE(PK11_NeedPWInit());
  EXPECT_FALSE(PK11_NeedUserInit(slot));
  EXPECT_EQ(PK11_CheckUserPassword(slot, "secret-pin"), SEC_SUCCESS);
  EXPECT_EQ(PK11_CheckUserPassword(slot, "wrong-pin"), -2);
  EXPECT_EQ(PORT_GetError(), -8177);
  EXPECT_EQ(PK11_ChangePW(slot, "wrong-pin", "other"), SEC_FAILURE);
  PK11_FreeSlot(slot);

  const std::string tool = RunCommand("command -v pkcs11-tool 2>/dev/null");
  if (tool.empty()) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  std::string env = "KS_TOKEN_DBDIR=" + ShellQuote(keys);
  if (std::strlen(KS_ASAN_RUNTIME) != 0) {
    env += " LD_PRELOAD=" + ShellQuote(KS_ASAN_RUNTIME) + " ASAN_OPTIONS=detect_leaks=0";
  }
  const std::string base = env + " pkcs11-tool --module " + ShellQuote(KS_TOKEN_MODULE) + " --slot 2 --login -O --pin ";
  int status = -1;
  const std::string out = RunCommand(base + "secret-pin 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  RunCommand(base + "wrong-pin >/dev/null 2>&1", &status);
  EXPECT_NE(status, 0);
}

// A key database holding a key under the PIN before the last change (as a
// process of an earlier build left it): the change from the right PIN is
// refused with the error that says so, not as a wrong password; a wrong
// PIN stays a wrong password.
TEST_F(SecmodTest, APinChangeOverAKeyUnderAnotherPinSaysWhy) {
  const std::string keys = dir_.path() + "/keys";
  ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
  const std::string fixtures = std::string(KS_SOURCE_DIR) + "/security/lib/key/testdata/";
  ASSERT_TRUE(ks::tokentest::MakeKeyDbWithAStrayKey(keys + "/test-key3.db", "2222", "1234",
                                                    fixtures + "rsa1024.p8.der", fixtures + "dsa1024.p8.der"));
  ASSERT_NE(OpenDefaultKeyDb(keys + "/test-key3.db"), nullptr);
  ASSERT_EQ(Init(), SEC_SUCCESS);
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(PK11_CheckUserPassword(slot, "1234"), SEC_SUCCESS);  // logged in
  EXPECT_EQ(PK11_ChangePW(slot, "1234", "5678"), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_KEY_UNDER_OTHER_PASSWORD);
  EXPECT_EQ(PK11_ChangePW(slot, "4321", "5678"), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), SECERR_BAD_PASSWORD);
  EXPECT_EQ(PK11_CheckUserPassword(slot, "1234"), SEC_SUCCESS) << "the PIN stays";
  PK11_FreeSlot(slot);
}

// Objects, random numbers and mechanism facts through the crypto slot.
TEST_F(SecmodTest, ObjectsRandomAndMechanismsOnTheCryptoSlot) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  PK11SlotInfo* slot = PK11_GetInternalSlot();
  ASSERT_NE(slot, nullptr);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL no = CK_FALSE;
  unsigned char value[] = {1, 2, 3};
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, sizeof no}, {CKA_VALUE, value, sizeof value}};
  CK_OBJECT_HANDLE obj = 0;
  PK11_EnterSlotMonitor(slot);
  ASSERT_EQ(slot->cryptoki->C_CreateObject(slot->session, tmpl, 3, &obj), CKR_OK);
  PK11_ExitSlotMonitor(slot);
  SECItem item{};
  ASSERT_EQ(PK11_ReadAttribute(slot, obj, CKA_VALUE, nullptr, &item), SEC_SUCCESS);
  EXPECT_EQ(std::vector<unsigned char>(item.data, item.data + item.len), std::vector<unsigned char>(value, value + 3));
  PORT_Free(item.data);
  EXPECT_EQ(PK11_DestroyObject(slot, obj), SEC_SUCCESS);
  EXPECT_EQ(PK11_DestroyObject(slot, obj), SEC_FAILURE);

  unsigned char seed[16] = {9};
  EXPECT_EQ(PK11_SeedRandom(slot, seed, sizeof seed), SEC_SUCCESS);
  unsigned char a[16] = {}, b[16] = {};
  ASSERT_EQ(PK11_GenerateRandom(a, sizeof a), SEC_SUCCESS);
  ASSERT_EQ(PK11_GenerateRandom(b, sizeof b), SEC_SUCCESS);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_TRUE(PK11_TokenExists(CKM_RC4));
  EXPECT_FALSE(PK11_TokenExists(0x1082));  // AES: not in the built-in token

  EXPECT_EQ(PK11_GetBestWrapMechanism(slot), CKM_DES3_ECB);
  EXPECT_EQ(PK11_GetBestKeyLength(slot, CKM_RC4), 256);
  EXPECT_EQ(PK11_GetBestKeyLength(slot, CKM_DES_ECB), 0);  // one size only
  EXPECT_EQ(PK11_GetBestKeyLength(slot, 0x1082), 0);       // not done
  CK_INFO info{};
  ASSERT_EQ(PK11_GetModInfo(SECMOD_GetInternalModule(), &info), SEC_SUCCESS);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  PK11_FreeSlot(slot);
}

TEST_F(SecmodTest, NamesAreUnique) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  EXPECT_EQ(SECMOD_AddNewModule(SECMOD_INT_NAME, KS_FAKE_MODULE, 0, 0), -2);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  SECMODModule* listed = SECMOD_FindModule("Fake");
  SECMODModule* dup = SECMOD_DupModule(listed);
  EXPECT_EQ(SECMOD_AddModule(dup), -2);
  EXPECT_FALSE(dup->loaded);
  SECMOD_DestroyModule(dup);
  SECMOD_DestroyModule(listed);
  // No library name, or an empty one, is refused before loading.
  EXPECT_EQ(SECMOD_AddNewModule("No library", nullptr, 0, 0), SEC_FAILURE);
  EXPECT_EQ(SECMOD_AddNewModule("Empty library", "", 0, 0), SEC_FAILURE);
  EXPECT_EQ(SECMOD_AddNewModule("Missing library", "/nonexistent/lib.so", 0, 0), SEC_FAILURE);
  EXPECT_EQ(SECMOD_AddNewModule("No symbol", KS_NOSYMBOL_MODULE, 0, 0), SEC_FAILURE);
  EXPECT_EQ(Names(), (std::vector<std::string>{SECMOD_INT_NAME, "Fake"}));
}

// The Cryptoki slot IDs of a loaded module's slots, in order.
std::vector<CK_SLOT_ID> SlotIDs(SECMODModule* module) {
  std::vector<CK_SLOT_ID> ids;
  for (int i = 0; module != nullptr && i < module->slotCount; ++i) {
    ids.push_back(PK11_GetSlotID(module->slots[i]));
  }
  return ids;
}

// The internal module cannot be deleted; it is switched to its FIPS
// variant and back, and the database follows.
TEST_F(SecmodTest, InternalModuleSwitch) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
  int type = -1;
  EXPECT_EQ(SECMOD_DeleteModule(SECMOD_INT_NAME, &type), SEC_FAILURE);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(SECMOD_DeleteInternalModule("Fake"), SEC_FAILURE);
  EXPECT_EQ(SECMOD_DeleteInternalModule("Nobody"), SEC_FAILURE);
  EXPECT_EQ(Names(), (std::vector<std::string>{SECMOD_INT_NAME, "Fake"}));

  ASSERT_EQ(SECMOD_DeleteInternalModule(SECMOD_INT_NAME), SEC_SUCCESS);
  EXPECT_EQ(Names(), (std::vector<std::string>{SECMOD_FIPS_NAME, "Fake"})) << "the internal module leads";
  ASSERT_NE(SECMOD_GetInternalModule(), nullptr);
  EXPECT_TRUE(SECMOD_GetInternalModule()->isFIPS);
  EXPECT_TRUE(SECMOD_GetInternalModule()->loaded);
  EXPECT_TRUE(PK11_IsFIPS());
  // The FIPS variant goes through the gated table: one slot, ID 3.
  EXPECT_EQ(SlotIDs(SECMOD_GetInternalModule()), std::vector<CK_SLOT_ID>{3});
  auto records = Dump();
  EXPECT_EQ(records.count(SECMOD_INT_NAME), 0u);
  ASSERT_EQ(records.count(SECMOD_FIPS_NAME), 1u);
  EXPECT_EQ(records.at(SECMOD_FIPS_NAME)[6], 1);
  EXPECT_EQ(records.at(SECMOD_FIPS_NAME)[7], 1);
  EXPECT_EQ(SECMOD_DeleteModule(SECMOD_FIPS_NAME, &type), SEC_FAILURE);
  EXPECT_EQ(type, 2);

  // The next start reads the FIPS variant as the internal module.
  ASSERT_EQ(Restart(), SEC_SUCCESS);
  EXPECT_TRUE(PK11_IsFIPS());
  EXPECT_EQ(Names().size(), 2u);

  ASSERT_EQ(SECMOD_DeleteInternalModule(SECMOD_FIPS_NAME), SEC_SUCCESS);
  EXPECT_FALSE(PK11_IsFIPS());
  EXPECT_EQ(SlotIDs(SECMOD_GetInternalModule()), (std::vector<CK_SLOT_ID>{1, 2}));
  records = Dump();
  EXPECT_EQ(records.count(SECMOD_FIPS_NAME), 0u);
  ASSERT_EQ(records.count(SECMOD_INT_NAME), 1u);
  EXPECT_EQ(ks::testing::ToHex(records.at(SECMOD_INT_NAME)), ks::testing::ToHex(InternalRecord()));
}

// The internal module leads the list however the database orders its
// records: here the database reads another record before the internal
// module's, and the list still starts with it, also after the switch to
// the FIPS variant and at the next start.
TEST_F(SecmodTest, InternalModuleLeadsTheList) {
  ASSERT_EQ(Init(), SEC_SUCCESS);  // stores the internal module's record
  SECMOD_Shutdown();
  for (const char* name : {"No symbol A", "No symbol B", "No symbol C"}) Store(name, KS_NOSYMBOL_MODULE);
  SECMODModuleListElement* read = SECMOD_ReadPermDB();
  ASSERT_NE(read, nullptr);
  ASSERT_STRNE(read->module->commonName, SECMOD_INT_NAME) << "the case this test is about";
  SECMOD_DestroyModuleList(read);

  ASSERT_EQ(Init(), SEC_SUCCESS);
  std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], SECMOD_INT_NAME);
  ASSERT_EQ(SECMOD_DeleteInternalModule(SECMOD_INT_NAME), SEC_SUCCESS);
  EXPECT_EQ(Names()[0], SECMOD_FIPS_NAME);
  ASSERT_EQ(Restart(), SEC_SUCCESS);
  names = Names();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], SECMOD_FIPS_NAME);
}

// Slots a new module's flags disable, or that are disabled while it loads,
// keep the flags for the record but join no default list.
TEST_F(SecmodTest, DisabledSlotsJoinNoList) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("Fake off", KS_FAKE_MODULE, 0x40000110, 0), SEC_SUCCESS);
  SECMODModule* m = SECMOD_FindModule("Fake off");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->slotCount, 2);
  for (int i = 0; i < m->slotCount; ++i) {
    PK11SlotInfo* slot = m->slots[i];
    EXPECT_TRUE(PK11_IsDisabled(slot));
    EXPECT_EQ(PK11_GetDisabledReason(slot), PK11_DIS_USER_SELECTED);
    EXPECT_EQ(PK11_GetDefaultFlags(slot), 0x40000110u);
    EXPECT_EQ(InList(CKM_DES_CBC, slot), 0);
    EXPECT_EQ(InList(CKM_SHA_1, slot), 0);
  }
  SECMOD_DestroyModule(m);
  // The next start reads the same: disabled, in no list.
  ASSERT_EQ(Restart(), SEC_SUCCESS);
  m = SECMOD_FindModule("Fake off");
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < m->slotCount; ++i) EXPECT_EQ(InList(CKM_SHA_1, m->slots[i]), 0);
  SECMOD_DestroyModule(m);
}

// A file that is not a module database is never replaced: the process
// runs with its internal module, adding a module fails (it stays loaded
// and listed for this process) and the file keeps its bytes.
TEST_F(SecmodTest, GarbageDatabaseIsKept) {
  const std::vector<uint8_t> garbage(4096, 0xa5);
  dir_.Write("secmod.db", garbage);
  ASSERT_EQ(Init(), SEC_SUCCESS);
  ASSERT_NE(SECMOD_GetInternalModule(), nullptr);
  EXPECT_TRUE(SECMOD_GetInternalModule()->loaded);
  EXPECT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_FAILURE);
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  EXPECT_TRUE(fake->loaded);
  SECMOD_DestroyModule(fake);
  int type = -1;
  EXPECT_EQ(SECMOD_DeleteModule("Fake", &type), SEC_SUCCESS);
  EXPECT_EQ(dir_.Read("secmod.db"), garbage);
}

// An added module is loaded again from the database by the next start.
TEST_F(SecmodTest, RestartLoadsStoredModules) {
  ASSERT_EQ(Init(), SEC_SUCCESS);
  ASSERT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0x100, 0), SEC_SUCCESS);
  ASSERT_EQ(Restart(), SEC_SUCCESS);
  auto names = Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Fake", SECMOD_INT_NAME}));
  SECMODModule* fake = SECMOD_FindModule("Fake");
  ASSERT_NE(fake, nullptr);
  EXPECT_TRUE(fake->loaded);
  ASSERT_EQ(fake->slotCount, 2);
  EXPECT_EQ(PK11_GetDefaultFlags(fake->slots[0]), 0x100u);
  EXPECT_EQ(InList(CKM_SHA_1, fake->slots[1]), 1);
  // Unloaded, its slots are no longer present (nothing calls into it) and
  // the best slot comes from the modules still loaded.
  EXPECT_TRUE(PK11_IsPresent(fake->slots[1]));
  ASSERT_EQ(SECMOD_UnloadModule(fake), SEC_SUCCESS);
  EXPECT_EQ(SECMOD_UnloadModule(fake), SEC_FAILURE);
  EXPECT_EQ(fake->moduleID, 0u);
  EXPECT_FALSE(PK11_IsPresent(fake->slots[1]));
  PK11SlotInfo* sha = PK11_GetBestSlot(CKM_SHA_1, nullptr);
  ASSERT_NE(sha, nullptr);
  EXPECT_TRUE(PK11_IsInternal(sha));
  PK11_FreeSlot(sha);
  // Loaded again, the same slots come back with their tokens read anew.
  PK11SlotInfo* kept = fake->slots[1];
  const int series = PK11_GetSlotSeries(kept);
  ASSERT_EQ(SECMOD_LoadModule(fake), SEC_SUCCESS);
  EXPECT_NE(fake->moduleID, 0u);
  ASSERT_EQ(fake->slotCount, 2);
  EXPECT_EQ(fake->slots[1], kept);
  EXPECT_TRUE(PK11_IsPresent(kept));
  EXPECT_EQ(PK11_GetSlotSeries(kept), series + 1);
  SECMOD_DestroyModule(fake);
}

}  // namespace
}  // namespace ks::secmodtest
