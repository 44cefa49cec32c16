// The client layer over loaded modules: choosing slots, read-write
// sessions, attribute reads, logging in with the password callback, the
// password policy and the PIN operations, against the built-in token, the
// fake module and SoftHSM2.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/calendar.h"
#include "platform/runtime/types.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/crypto/openssl_oracle.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"
#include "tests/pkcs11/secmod_fixture.h"
#include "tests/support/softhsm.h"

namespace ks::secmodtest {
namespace {

using ks::testing::SoftHsm;

// The password callback's script: the answers it gives in turn (null
// gives up), and the retry flags it was called with.
struct Script {
  std::vector<const char*> answers;
  std::vector<bool> retries;
  size_t next = 0;
};
Script script;

char* ScriptedPassword(PK11SlotInfo*, PRBool retry, void*) {
  script.retries.push_back(retry != 0);
  const char* answer = script.next < script.answers.size() ? script.answers[script.next] : nullptr;
  ++script.next;
  if (answer == nullptr) return nullptr;
  char* copy = static_cast<char*>(PORT_Alloc(std::strlen(answer) + 1));
  std::strcpy(copy, answer);
  return copy;
}

void SetScript(std::vector<const char*> answers) {
  script = Script{};
  script.answers = std::move(answers);
  PK11_SetPasswordFunc(ScriptedPassword);
}

constexpr const char* kPin = "1234";
constexpr const char* kSoPin = "5678";
constexpr const char* kLabel = "Crypto Card";

class ClientTest : public ModuleListTest {
 protected:
  void SetUp() override {
    if (!SoftHsm::Available()) GTEST_SKIP() << "SoftHSM2 (softhsm2-util, libsofthsm2.so) is not installed";
    oracle::LoadLegacyProvider();  // whatever read libcrypto's configuration first
    hsm_ = std::make_unique<SoftHsm>();
    ASSERT_TRUE(hsm_->InitToken(kLabel, kPin, kSoPin));
    fakeDb_ = dir_.path() + "/fakedb";
    mkdir(fakeDb_.c_str(), 0700);
    setenv("KS_FAKE_MODULE_CONF", dir_.File("fake.conf").c_str(), 1);
    Configure("");
    ASSERT_EQ(Init(), SEC_SUCCESS);
    ASSERT_EQ(SECMOD_AddNewModule("SoftHSM", SoftHsm::ModulePath().c_str(), 0, 0), SEC_SUCCESS);
    card_ = PK11_FindSlotByName(kLabel);
    ASSERT_NE(card_, nullptr);
    SetScript({});
  }
  void TearDown() override {
    PK11_SetPasswordFunc(nullptr);
    PR_SetNowForTesting(0);
    if (card_ != nullptr) PK11_FreeSlot(card_);
    ModuleListTest::TearDown();
    unsetenv("KS_FAKE_MODULE_CONF");
    hsm_.reset();
  }

  void Configure(const std::string& extra) {
    std::ofstream conf(dir_.File("fake.conf"));
    conf << "dbdir " << fakeDb_ << "\n" << extra << "\n";
  }
  SECMODModule* AddFake(const std::string& conf) {
    Configure(conf);
    EXPECT_EQ(SECMOD_AddNewModule("Fake", KS_FAKE_MODULE, 0, 0), SEC_SUCCESS);
    return SECMOD_FindModule("Fake");
  }

  std::unique_ptr<SoftHsm> hsm_;
  std::string fakeDb_;
  PK11SlotInfo* card_ = nullptr;
};

// The login loop: the retry flags, the results and the error codes.
TEST_F(ClientTest, LoginLoop) {
  struct Case {
    const char* what;
    bool installed;
    std::vector<const char*> answers;
    int result;
    int error;  // 0: not checked
    std::vector<bool> retries;
  } cases[] = {
      {"wrong three times, then gives up", true, {"bad1", "bad2", "bad3", nullptr}, -2, -8177, {false, true, true, true}},
      {"gives up at once", true, {nullptr}, -1, -8177, {false}},
      {"no callback", false, {}, -1, -8177, {}},
      {"wrong, then right", true, {"bad", kPin}, 0, 0, {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PK11_Logout(card_);
    EXPECT_FALSE(PK11_IsLoggedIn(card_));
    SetScript(c.answers);
    if (!c.installed) PK11_SetPasswordFunc(nullptr);
    PORT_SetError(0);
    EXPECT_EQ(PK11_Authenticate(card_, PR_TRUE, nullptr), c.result);
    if (c.error != 0) {
      EXPECT_EQ(PORT_GetError(), c.error);
    }
    EXPECT_EQ(script.retries, c.retries);
    EXPECT_EQ(PK11_IsLoggedIn(card_) != 0, c.result == 0);
  }
  // Logged in already: C_Login's CKR_USER_ALREADY_LOGGED_IN is a success.
  SetScript({kPin});
  EXPECT_EQ(PK11_DoPassword(card_, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_EQ(script.retries.size(), 1u);
  // Logged in: no prompt.
  SetScript({});
  EXPECT_EQ(PK11_Authenticate(card_, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_TRUE(script.retries.empty());
}

// The PIN operations on a fresh token, then a login from outside with the
// new PIN.
TEST_F(ClientTest, PinOperations) {
  struct Check {
    SECStatus (*op)(PK11SlotInfo*, const char*);
    const char* password;
    int result;
  } checks[] = {{PK11_CheckUserPassword, kPin, 0},  {PK11_CheckUserPassword, "nope", -2},
                {PK11_CheckSSOPassword, kSoPin, 0}, {PK11_CheckSSOPassword, "nope", -2}};
  for (const Check& c : checks) {
    PORT_SetError(0);
    EXPECT_EQ(c.op(card_, c.password), c.result) << c.password;
    if (c.result == -2) {
      EXPECT_EQ(PORT_GetError(), -8177);
    }
  }
  EXPECT_NE(card_->session, 0u);  // the default session is back after the officer's login
  EXPECT_EQ(PK11_VerifyPW(card_, "123"), PK11_GetMinimumPwdLength(card_) <= 3 ? 0 : -1);
  EXPECT_EQ(PK11_VerifyPW(card_, std::string(300, 'x').c_str()), -1);
  EXPECT_EQ(PORT_GetError(), -8190);

  const int series = PK11_GetSlotSeries(card_);
  ASSERT_EQ(PK11_InitPin(card_, kSoPin, "4321"), SEC_SUCCESS);
  EXPECT_EQ(PK11_GetSlotSeries(card_), series + 1);
  EXPECT_TRUE(PK11_IsLoggedIn(card_));
  EXPECT_EQ(PK11_CheckUserPassword(card_, "4321"), SEC_SUCCESS);
  // The officer cannot log in while the user is (the token's rule).
  EXPECT_EQ(PK11_InitPin(card_, kSoPin, "0000"), SEC_FAILURE);
  EXPECT_EQ(PK11_Logout(card_), SEC_SUCCESS);
  EXPECT_EQ(PK11_InitPin(card_, "wrong-so", "0000"), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), -8177);
  ASSERT_EQ(PK11_ChangePW(card_, "4321", "77777777"), SEC_SUCCESS);
  EXPECT_EQ(PK11_ChangePW(card_, "4321", "88888888"), SEC_FAILURE);
  EXPECT_EQ(PK11_CheckUserPassword(card_, "77777777"), SEC_SUCCESS);

  // pkcs11-tool logs in with the new PIN, not with the old one.
  const std::string tool = RunCommand("command -v pkcs11-tool 2>/dev/null");
  if (tool.empty()) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  const std::string base = "SOFTHSM2_CONF=" + ShellQuote(hsm_->Config()) + " pkcs11-tool --module " +
                           ShellQuote(SoftHsm::ModulePath()) + " --token-label " + ShellQuote(kLabel) +
                           " --login --list-objects --pin ";
  int status = -1;
  const std::string out = RunCommand(base + "77777777 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  RunCommand(base + "4321 >/dev/null 2>&1", &status);
  EXPECT_NE(status, 0);
}

// Ask after a time-out, ask every time (and inside a transaction), and the
// internal key slot's policy for slots without their own.
TEST_F(ClientTest, PasswordPolicy) {
  const PRTime t0 = 1800000000LL * 1000000;
  const PRTime minute = 60 * 1000000LL;
  PR_SetNowForTesting(t0);
  ASSERT_EQ(PK11_SetSlotPWValues(card_, 1, 5), SEC_SUCCESS);
  int askpw = 0, timeout = 0;
  PK11_GetSlotPWValues(card_, &askpw, &timeout);
  EXPECT_EQ(askpw, 1);
  EXPECT_EQ(timeout, 5);
  SetScript({kPin});
  ASSERT_EQ(PK11_Authenticate(card_, PR_TRUE, nullptr), SEC_SUCCESS);
  PR_SetNowForTesting(t0 + 4 * minute);
  EXPECT_TRUE(PK11_IsLoggedIn(card_));  // restarts the idle period
  PR_SetNowForTesting(t0 + 8 * minute);
  EXPECT_TRUE(PK11_IsLoggedIn(card_));
  PR_SetNowForTesting(t0 + 14 * minute);
  EXPECT_FALSE(PK11_IsLoggedIn(card_));
  SetScript({kPin});
  PK11_HandlePasswordCheck(card_, nullptr);
  EXPECT_EQ(script.retries.size(), 1u);
  EXPECT_TRUE(PK11_IsLoggedIn(card_));

  // Ask every time: each use prompts, except inside a transaction after
  // its first login.
  ASSERT_EQ(PK11_SetSlotPWValues(card_, -1, 0), SEC_SUCCESS);
  SetScript({kPin, kPin, kPin, kPin});
  PK11_HandlePasswordCheck(card_, nullptr);
  PK11_HandlePasswordCheck(card_, nullptr);
  EXPECT_EQ(script.retries.size(), 2u);
  PK11_StartAuthTransaction();
  PK11_HandlePasswordCheck(card_, nullptr);
  PK11_HandlePasswordCheck(card_, nullptr);
  PK11_HandlePasswordCheck(card_, nullptr);
  PK11_EndAuthTransaction();
  EXPECT_EQ(script.retries.size(), 3u);
  PK11_HandlePasswordCheck(card_, nullptr);
  EXPECT_EQ(script.retries.size(), 4u);

  // Without its own bit the slot follows the internal key slot.
  card_->defaultFlags &= ~SECMOD_OWN_PW_FLAG;
  card_->askPassword = 0;
  PK11SlotInfo* keySlot = PK11_GetInternalKeySlot();
  ASSERT_NE(keySlot, nullptr);
  keySlot->askPassword = -1;
  PK11_GetSlotPWValues(card_, &askpw, &timeout);
  EXPECT_EQ(askpw, -1);
  SetScript({kPin, kPin});
  PK11_HandlePasswordCheck(card_, nullptr);
  PK11_HandlePasswordCheck(card_, nullptr);
  EXPECT_EQ(script.retries.size(), 2u);
  keySlot->askPassword = 0;
  SetScript({});
  PK11_HandlePasswordCheck(card_, nullptr);
  EXPECT_TRUE(script.retries.empty());
  PK11_FreeSlot(keySlot);
}

// Slots in the order they are tried, the best slot for a mechanism, and
// the lookups by name and serial number.
TEST_F(ClientTest, ChoosingSlots) {
  SECMODModule* fake = AddFake("");
  ASSERT_NE(fake, nullptr);
  PK11_Logout(card_);
  SetScript({});
  PK11SlotList* all = PK11_GetAllTokens(0xffffffffUL, PR_FALSE, PR_TRUE);
  ASSERT_NE(all, nullptr);
  std::vector<int> classes;
  bool sawCard = false;
  for (PK11SlotListElement* le = PK11_GetFirstSafe(all); le != nullptr; le = PK11_GetNextSafe(all, le, PR_FALSE)) {
    PK11SlotInfo* s = le->slot;
    EXPECT_TRUE(PK11_IsPresent(s));
    const bool waits = s->loginRequired && !PK11_IsLoggedIn(s);
    classes.push_back(!waits ? 0 : PK11_IsFriendly(s) ? 1 : 2);
    sawCard = sawCard || s == card_;
  }
  PK11_FreeSlotList(all);
  EXPECT_TRUE(sawCard);
  EXPECT_TRUE(std::is_sorted(classes.begin(), classes.end())) << ::testing::PrintToString(classes);
  EXPECT_EQ(std::count(classes.begin(), classes.end(), 0), 2);  // the two crypto slots
  EXPECT_EQ(std::count(classes.begin(), classes.end(), 1), 1);  // the internal key slot
  EXPECT_EQ(std::count(classes.begin(), classes.end(), 2), 2);  // the fake key slot and the card
  EXPECT_TRUE(script.retries.empty());

  // Digests never prompt; a mechanism only the card does logs it in.
  PK11SlotInfo* sha = PK11_GetBestSlot(CKM_SHA_1, nullptr);
  ASSERT_NE(sha, nullptr);
  EXPECT_TRUE(PK11_IsInternal(sha));
  PK11_FreeSlot(sha);
  const CK_MECHANISM_TYPE aes = 0x1082;  // CKM_AES_CBC
  ASSERT_TRUE(PK11_TokenExists(aes));
  SetScript({kPin});
  PK11SlotInfo* best = PK11_GetBestSlot(aes, nullptr);
  EXPECT_EQ(best, card_);
  EXPECT_EQ(script.retries.size(), 1u);
  EXPECT_TRUE(PK11_IsLoggedIn(card_));
  if (best != nullptr) PK11_FreeSlot(best);
  PK11_Logout(card_);
  SetScript({nullptr});
  PORT_SetError(0);
  EXPECT_EQ(PK11_GetBestSlot(aes, nullptr), nullptr);
  EXPECT_EQ(PORT_GetError(), -8177);
  PK11SlotList* keys = PK11_GetPrivateKeyTokens(aes, PR_FALSE, nullptr);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->head, nullptr);
  PK11_FreeSlotList(keys);

  // Lookups.
  PK11SlotInfo* keySlot = PK11_GetInternalKeySlot();
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    PK11SlotInfo* s = PK11_FindSlotByName(name);
    EXPECT_EQ(s, keySlot);
    if (s != nullptr) PK11_FreeSlot(s);
  }
  PK11_FreeSlot(keySlot);
  PORT_SetError(0);
  EXPECT_EQ(PK11_FindSlotByName("No such token"), nullptr);
  EXPECT_EQ(PORT_GetError(), -8127);
  PK11SlotInfo* bySerial = PK11_FindSlotBySerial(card_->serialNumber);
  EXPECT_EQ(bySerial, card_);
  if (bySerial != nullptr) PK11_FreeSlot(bySerial);
  // A token whose user PIN was never set is not asked for one.
  PK11SlotInfo* fresh = fake->slots[1];
  ASSERT_TRUE(PK11_NeedUserInit(fresh));
  ASSERT_TRUE(PK11_NeedLogin(fresh));
  SetScript({kPin});
  PORT_SetError(0);
  EXPECT_EQ(PK11_Authenticate(fresh, PR_TRUE, nullptr), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), -8192);
  EXPECT_TRUE(script.retries.empty());
  unsigned char random[32] = {};
  EXPECT_EQ(PK11_GenerateRandom(random, sizeof random), SEC_SUCCESS);
  EXPECT_NE(std::vector<unsigned char>(random, random + 32), std::vector<unsigned char>(32, 0));
  SECMOD_DestroyModule(fake);
}

// A token that allows one session gets a read-write default session; one
// that refuses a second session has its default session closed and
// reopened around the read-write one.
TEST_F(ClientTest, OneSessionTokens) {
  struct Case {
    const char* conf;
    bool rwDefault;
  } cases[] = {{"maxsessions 1", true}, {"sessions 1", false}, {"version 2.0\nsessions 1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    SECMODModule* fake = AddFake(c.conf);
    ASSERT_NE(fake, nullptr);
    PK11SlotInfo* slot = fake->slots[1];  // the writable key slot
    ASSERT_FALSE(slot->writeProtected);
    EXPECT_EQ(slot->rwDefaultSession != 0, c.rwDefault);
    const CK_SESSION_HANDLE def = slot->session;
    ASSERT_NE(def, 0u);
    const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
    ASSERT_NE(rw, 0u);
    EXPECT_EQ(PR_LockIsHeldByCurrentThread(slot->sessionLock) != 0, PK11_RWSessionHasLock(slot) != 0);
    if (c.rwDefault) {
      EXPECT_EQ(rw, def);
      EXPECT_TRUE(PR_LockIsHeldByCurrentThread(slot->sessionLock));
    } else {
      EXPECT_NE(rw, def);
      EXPECT_EQ(slot->session, 0u);
    }
    CK_SESSION_INFO info{};
    EXPECT_EQ(slot->cryptoki->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_RW_SESSION, 0u);
    PK11_RestoreROSession(slot, rw);
    EXPECT_FALSE(PR_LockIsHeldByCurrentThread(slot->sessionLock));
    EXPECT_NE(slot->session, 0u);
    EXPECT_TRUE(PK11_IsPresent(slot));
    SECMOD_DestroyModule(fake);
    int type = -1;
    EXPECT_EQ(SECMOD_DeleteModule("Fake", &type), SEC_SUCCESS);
  }
}

// Attribute reads of an object written from outside equal what the tool
// reads; allocation failures free everything and release the monitor.
TEST_F(ClientTest, AttributeReads) {
  const std::string tool = RunCommand("command -v pkcs11-tool 2>/dev/null");
  if (tool.empty()) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  std::vector<uint8_t> value(300);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + 3);
  dir_.Write("value.bin", value);
  const std::string base = "SOFTHSM2_CONF=" + ShellQuote(hsm_->Config()) + " pkcs11-tool --module " +
                           ShellQuote(SoftHsm::ModulePath()) + " --token-label " + ShellQuote(kLabel) +
                           " --login --pin " + kPin + " --type data --label blob ";
  int status = -1;
  std::string out = RunCommand(base + "--write-object " + ShellQuote(dir_.File("value.bin")) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  out = RunCommand(base + "--read-object --output-file " + ShellQuote(dir_.File("read.bin")) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  const std::vector<uint8_t> shown = dir_.Read("read.bin");
  ASSERT_EQ(shown, value);

  // Find the object in the default session (a public data object).
  PK11_EnterSlotMonitor(card_);
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE find{CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE obj = 0;
  CK_ULONG found = 0;
  ASSERT_EQ(card_->cryptoki->C_FindObjectsInit(card_->session, &find, 1), CKR_OK);
  card_->cryptoki->C_FindObjects(card_->session, &obj, 1, &found);
  card_->cryptoki->C_FindObjectsFinal(card_->session);
  PK11_ExitSlotMonitor(card_);
  ASSERT_EQ(found, 1u);

  SECItem item{};
  ASSERT_EQ(PK11_ReadAttribute(card_, obj, CKA_VALUE, nullptr, &item), SEC_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(item.data, item.data + item.len), shown);
  PORT_Free(item.data);
  PLArenaPool* arena = PORT_NewArena(2048);
  ASSERT_EQ(PK11_ReadAttribute(card_, obj, CKA_LABEL, arena, &item), SEC_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(item.data), item.len), "blob");
  EXPECT_EQ(PK11_ReadAttribute(card_, obj, 0x7777, nullptr, &item), SEC_FAILURE);
  EXPECT_EQ(PORT_GetError(), -8190);

  CK_ATTRIBUTE attrs[2] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  ASSERT_EQ(PK11_GetAttributes(nullptr, card_, obj, attrs, 2), CKR_OK);
  EXPECT_EQ(std::string(static_cast<char*>(attrs[0].pValue), attrs[0].ulValueLen), "blob");
  const auto* v = static_cast<uint8_t*>(attrs[1].pValue);
  EXPECT_EQ(std::vector<uint8_t>(v, v + attrs[1].ulValueLen), shown);
  PORT_Free(attrs[0].pValue);
  PORT_Free(attrs[1].pValue);

  // Allocation failures: the n-th allocation of the call fails.
  PORT_FailAllocationAfter(1);
  EXPECT_EQ(PK11_ReadAttribute(card_, obj, CKA_VALUE, nullptr, &item), SEC_FAILURE);
  for (long n : {1L, 2L}) {
    for (PLArenaPool* pool : {static_cast<PLArenaPool*>(nullptr), arena}) {
      CK_ATTRIBUTE again[2] = {{CKA_LABEL, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
      PORT_FailAllocationAfter(n);
      EXPECT_EQ(PK11_GetAttributes(pool, card_, obj, again, 2), CKR_HOST_MEMORY) << n;
      EXPECT_EQ(again[0].pValue, nullptr);
      EXPECT_EQ(again[1].pValue, nullptr);
    }
  }
  PORT_FailAllocationAfter(0);
  PK11_EnterSlotMonitor(card_);  // free again (a second take would abort)
  PK11_ExitSlotMonitor(card_);
  PORT_FreeArena(arena, PR_FALSE);

  SetScript({kPin});
  ASSERT_EQ(PK11_Authenticate(card_, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_EQ(PK11_DestroyTokenObject(card_, obj), SEC_SUCCESS);
  EXPECT_EQ(PK11_ReadAttribute(card_, obj, CKA_VALUE, nullptr, &item), SEC_FAILURE);
}

// Stand-in certificate table: certificates are counted copies of the DER.
struct FakeCert {
  std::vector<uint8_t> der;
};
std::vector<std::vector<uint8_t>> certsMade;
int certsAlive = 0;
CERTCertificateStr* NewTempCert(const SECItem* der, const char*) {
  certsMade.emplace_back(der->data, der->data + der->len);
  ++certsAlive;
  return reinterpret_cast<CERTCertificateStr*>(new FakeCert{certsMade.back()});
}
void DestroyCert(CERTCertificateStr* cert) {
  --certsAlive;
  delete reinterpret_cast<FakeCert*>(cert);
}

// A login reads the token's certificates into the slot's cache through the
// certificate table; the cache is released with the slot.
TEST_F(ClientTest, LoginReadsTheTokensCertificates) {
  const std::string tool = RunCommand("command -v pkcs11-tool 2>/dev/null");
  if (tool.empty()) GTEST_SKIP() << "pkcs11-tool (opensc) is not installed";
  int status = -1;
  std::string out = RunCommand("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=card -days 2 -keyout " +
                                   ShellQuote(dir_.File("k.pem")) + " -outform DER -out " +
                                   ShellQuote(dir_.File("c.der")) + " 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << out;
  out = RunCommand("SOFTHSM2_CONF=" + ShellQuote(hsm_->Config()) + " pkcs11-tool --module " +
                       ShellQuote(SoftHsm::ModulePath()) + " --token-label " + ShellQuote(kLabel) + " --login --pin " +
                       kPin + " --type cert --id 01 --label card --write-object " + ShellQuote(dir_.File("c.der")) +
                       " 2>&1",
                   &status);
  ASSERT_EQ(status, 0) << out;

  static const PK11CertOps ops = {NewTempCert, DestroyCert, nullptr, nullptr, nullptr, nullptr,
                                  nullptr,     nullptr,     nullptr, nullptr, nullptr, nullptr};
  PK11_SetCertOps(&ops);
  certsMade.clear();
  PK11_Logout(card_);
  SetScript({kPin});
  ASSERT_EQ(PK11_Authenticate(card_, PR_TRUE, nullptr), SEC_SUCCESS);
  EXPECT_EQ(card_->certCount, 1);
  ASSERT_EQ(certsMade.size(), 1u);
  EXPECT_EQ(certsMade[0], dir_.Read("c.der"));
  // A present token keeps its cache; emptying it releases every reference.
  EXPECT_TRUE(PK11_IsPresent(card_));
  EXPECT_EQ(certsAlive, 1);
  PK11_FreeSlotCerts(card_);
  EXPECT_EQ(card_->certCount, 0);
  EXPECT_EQ(certsAlive, 0);
  PK11_SetCertOps(nullptr);
}

}  // namespace
}  // namespace ks::secmodtest
