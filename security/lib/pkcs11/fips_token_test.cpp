// The token's FIPS mode driven through its function table: the gates of
// every entry point, the refusals of keys in the clear or not sensitive, and
// the login rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "security/lib/pkcs11/fips_token_test_util.h"

namespace {

using ks::fipstest::Db;
using ks::fipstest::FipsTokenTest;
using ks::fipstest::Pin;

// ------------------------------------------------------------- the table

TEST_F(FipsTokenTest, FunctionTableSlotAndToken) {
  EXPECT_EQ(fc_->version.major, 1);
  EXPECT_EQ(fc_->version.minor, 10);
  // The walk relies on the function pointers starting one pointer width into the struct, where the
  // two version bytes and their padding end. Treating the rest as an array of void pointers checks
  // entries without naming them.
  const auto* entries = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(fc_) + sizeof(void*));
  // The 68 entries are C_Initialize and the 67 entry points that GateRows() covers, so an entry
  // added to the table changes both counts.
  for (int i = 0; i < 68; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  // The FIPS table must be a table of its own, and its C_GetFunctionList must hand back itself. A
  // caller given the generic table there would go round every gate from then on.
  EXPECT_NE(fc_, ksc_);
  CK_FUNCTION_LIST_PTR again = nullptr;
  ASSERT_EQ(fc_->C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, fc_);
  EXPECT_EQ(FC_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

  CK_ULONG n = 0;
  ASSERT_EQ(fc_->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_SLOT_ID slots[2] = {0, 0};
  // With a buffer but a capacity of 0 the call fails and still reports the count needed, 1. A null
  // buffer, as above, is a plain size query and succeeds.
  n = 0;
  EXPECT_EQ(fc_->C_GetSlotList(CK_TRUE, slots, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 1u);
  n = 2;
  ASSERT_EQ(fc_->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(slots[0], 3u);

  CK_SLOT_INFO si{};
  ASSERT_EQ(fc_->C_GetSlotInfo(3, &si), CKR_OK);
  const std::string desc = "Kestrane Internal FIPS-140-1 Cryptographic Services";
  // The field is 64 characters, padded with blanks and without a terminator, so the string is
  // built with an explicit length. The text has 51 characters, which leaves 13 blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64), desc + std::string(64 - desc.size(), ' '));
  EXPECT_EQ(si.flags, static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT));
  EXPECT_EQ(si.hardwareVersion.major, 4);  // slot 1's
  CK_TOKEN_INFO ti{};
  ASSERT_EQ(fc_->C_GetTokenInfo(3, &ti), CKR_OK);
  // Only the three flags of interest are masked out and compared, so other token flags may change
  // without failing the test.
  EXPECT_EQ(ti.flags & (CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED),
            CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 27), "Pentacordial Certificate DB");  // slot 2's
  // Slots 1 and 2 exist for the generic functions, as other tests here use them, but the FIPS
  // table must answer for slot 3 alone. The ids on both sides of the valid range are tried as
  // well.
  for (CK_SLOT_ID other : {0ul, 1ul, 2ul, 4ul}) {
    EXPECT_EQ(fc_->C_GetSlotInfo(other, &si), CKR_SLOT_ID_INVALID) << other;
    EXPECT_EQ(fc_->C_GetTokenInfo(other, &ti), CKR_SLOT_ID_INVALID) << other;
    EXPECT_EQ(fc_->C_GetMechanismList(other, nullptr, &n), CKR_SLOT_ID_INVALID) << other;
  }

  // The first session of the slot, and the session counts of slot 3.
  const CK_SESSION_HANDLE h = Open();
  // The exact handle is expected, so this must stay the first session the test opens.
  EXPECT_EQ(h, 0x40000001u);
  ASSERT_EQ(fc_->C_GetTokenInfo(3, &ti), CKR_OK);
  // Open() without flags opens a read/write session, so the one session counts in both totals.
  EXPECT_EQ(ti.ulSessionCount, 1u);
  EXPECT_EQ(ti.ulRwSessionCount, 1u);
  // n only serves as a place for the handle here: CK_ULONG and CK_SESSION_HANDLE are the same
  // type.
  EXPECT_EQ(fc_->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &n), CKR_SLOT_ID_INVALID);
}

// Nobody is logged in, which shows that the mechanism list needs no login. The slot 3 list is
// compared with slot 1's element by element, so the order has to match too.
TEST_F(FipsTokenTest, MechanismsAreSlotOnesBeforeAnyLogin) {
  CK_ULONG n = 0;
  ASSERT_EQ(fc_->C_GetMechanismList(3, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 84u);
  // Both vectors get their size from the count query, and n then goes in as the capacity of each
  // call. It has to hold 84 still when the second list is read.
  std::vector<CK_MECHANISM_TYPE> fips(n), generic(n);
  ASSERT_EQ(fc_->C_GetMechanismList(3, fips.data(), &n), CKR_OK);
  ASSERT_EQ(KSC_GetMechanismList(1, generic.data(), &n), CKR_OK);
  EXPECT_EQ(fips, generic);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(fc_->C_GetMechanismInfo(3, CKM_DES_CBC, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 8u);
}

// A description counts only if it is longer than the 64 character field: at 65 characters the
// first 64 are taken, at 64 or fewer the call changes nothing. The setting belongs to the process,
// not to the fixture, so the test has to put the default back at its end.
TEST_F(FipsTokenTest, SlotDescriptionIsConfiguredAtItsFullWidthOnly) {
  const std::string full(64, 'F');
  PK11_ConfigureFIPS((full + "x").c_str(), nullptr);  // 65 long: the first 64 are used
  CK_SLOT_INFO si{};
  ASSERT_EQ(fc_->C_GetSlotInfo(3, &si), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64), full);
  PK11_ConfigureFIPS(std::string(64, 'G').c_str(), nullptr);  // 64 long: ignored
  // The seventh argument sets the same FIPS description through the general configuration call,
  // under the same rule of 65 characters.
  PK11_ConfigurePKCS11(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, std::string(65, 'H').c_str(), nullptr, 0,
                       0);
  ASSERT_EQ(fc_->C_GetSlotInfo(3, &si), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(si.slotDescription), 64), std::string(64, 'H'));
  // The default back, for the tests that follow in this process.
  std::string def = "Kestrane Internal FIPS-140-1 Cryptographic Services";
  // Padding to 64 would fill the field but be ignored by the call below, so the 51 characters get
  // 14 blanks, one more than the field shows.
  def.resize(65, ' ');
  PK11_ConfigureFIPS(def.c_str(), nullptr);
}

// ------------------------------------------------------------- the gates

enum class Gate { kNone, kFatal, kFull };
// The four combinations of login and fatal state. Both are needed because the two gates have an
// order, which shows only when nobody is logged in and the state is fatal.
enum class Phase { kLoggedOut, kLoggedIn, kFatalLoggedOut, kFatalLoggedIn };

// One entry point and the answer expected of it. kNone means that no gate applies, kFatal that the
// call is refused in the fatal state, and kFull that it needs the user's login as well. The test
// makes the call on the FIPS table and, for a row that is not fixed, again on the generic table to
// learn the right answer.
struct GateRow {
  const char* name;
  Gate gate;
  // Calls the entry point of a table on a live slot 3 session, with
  // arguments that leave the token as it was.
  std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)> call;
  // What a call that passes the gate answers; unset: what the token's own
  // entry point answers to the same call.
  bool fixed = false;
  // Read only when fixed is set; in other rows the value has no effect.
  CK_RV passes = CKR_OK;
};

// A handle that must not name an object in any test. Calls that pass the gates with it fail in the
// token without changing anything.
constexpr CK_OBJECT_HANDLE kNoObject = 0x7777;
// It lies in the same range as slot 3's real handles, such as 0x40000001, but is never opened.
// Closing it or logging out through it therefore leaves the live session and its login alone.
constexpr CK_SESSION_HANDLE kNoFipsSession = 0x4000fffe;

// The buffers are static because the lambdas are stored in the rows and run after this function
// has returned; automatic variables would be gone by then. All rows share them, so no row may rely
// on their contents.
std::vector<GateRow> GateRows() {
  static CK_BYTE buf[64];
  static CK_ULONG len;
  static CK_SLOT_ID slot;
  using F = CK_FUNCTION_LIST_PTR;
  using S = CK_SESSION_HANDLE;
  // A call may overwrite the length it is given, so each use sets it back to 64 first. Without
  // that, a row's answer could depend on the rows run before it.
  auto outLen = [] { return &(len = sizeof buf); };
  // The rows run in this order on one live session, so none may end it. C_Finalize comes first and
  // the session must survive it, C_CloseAllSessions names slot 4, and the PINs given to C_Login
  // and C_SetPIN are wrong ones. Rows that pass slot id 3 have a fixed answer instead of a
  // comparison with the generic table.
  return {
      {"Finalize", Gate::kNone, [](F f, S) { return f->C_Finalize(nullptr); }},
      {"GetInfo", Gate::kNone, [](F f, S) { CK_INFO i; return f->C_GetInfo(&i); }},
      {"GetFunctionList", Gate::kNone, [](F f, S) { CK_FUNCTION_LIST_PTR p; return f->C_GetFunctionList(&p); }},
      {"GetSlotList", Gate::kNone, [](F f, S) { CK_ULONG n; return f->C_GetSlotList(CK_TRUE, nullptr, &n); }, true},
      {"GetSlotInfo", Gate::kNone, [](F f, S) { CK_SLOT_INFO i; return f->C_GetSlotInfo(3, &i); }, true},
      {"GetTokenInfo", Gate::kNone, [](F f, S) { CK_TOKEN_INFO i; return f->C_GetTokenInfo(3, &i); }, true},
      {"GetMechanismList", Gate::kFatal,
       [](F f, S) { CK_ULONG n; return f->C_GetMechanismList(3, nullptr, &n); }, true},
      {"GetMechanismInfo", Gate::kFatal,
       [](F f, S) { CK_MECHANISM_INFO i; return f->C_GetMechanismInfo(3, CKM_SHA_1, &i); }, true},
      {"InitToken", Gate::kNone, [](F f, S) { return f->C_InitToken(3, Pin(""), 0, Pin("x")); }, true,
       CKR_HOST_MEMORY},
      {"InitPIN", Gate::kNone, [](F f, S s) { return f->C_InitPIN(s, Pin("5678"), 4); }},
      {"SetPIN", Gate::kFull, [](F f, S s) { return f->C_SetPIN(s, Pin("9999"), 4, Pin("5678"), 4); }},
      {"OpenSession", Gate::kFatal,
       [](F f, S) {
         S h = 0;
         const CK_RV rv = f->C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
         // The session opened here is closed at once, so the row leaves no session behind. In the
         // fatal state none was opened and there is nothing to close.
         if (rv == CKR_OK) f->C_CloseSession(h);
         return rv;
       },
       true},
      {"CloseSession", Gate::kNone, [](F f, S) { return f->C_CloseSession(kNoFipsSession); }},
      {"CloseAllSessions", Gate::kNone, [](F f, S) { return f->C_CloseAllSessions(4); }},
      {"GetSessionInfo", Gate::kFatal, [](F f, S s) { CK_SESSION_INFO i; return f->C_GetSessionInfo(s, &i); }},
      {"GetOperationState", Gate::kFatal, [=](F f, S s) { return f->C_GetOperationState(s, buf, outLen()); }},
      {"SetOperationState", Gate::kFatal, [](F f, S s) { return f->C_SetOperationState(s, buf, 4, 0, 0); }},
      {"Login", Gate::kFatal, [](F f, S s) { return f->C_Login(s, CKU_USER, Pin("0000"), 4); }},
      {"Logout", Gate::kFatal, [](F f, S) { return f->C_Logout(kNoFipsSession); }},
      {"CreateObject", Gate::kFull, [](F f, S s) { return f->C_CreateObject(s, nullptr, 1, nullptr); }, true,
       CKR_ARGUMENTS_BAD},
      {"CopyObject", Gate::kFull,
       [](F f, S s) { CK_OBJECT_HANDLE o; return f->C_CopyObject(s, kNoObject, nullptr, 0, &o); }},
      {"DestroyObject", Gate::kFull, [](F f, S s) { return f->C_DestroyObject(s, kNoObject); }},
      {"GetObjectSize", Gate::kFull, [](F f, S s) { CK_ULONG n; return f->C_GetObjectSize(s, kNoObject, &n); }},
      {"GetAttributeValue", Gate::kFull, [](F f, S s) { return f->C_GetAttributeValue(s, kNoObject, nullptr, 0); }},
      {"SetAttributeValue", Gate::kFull, [](F f, S s) { return f->C_SetAttributeValue(s, kNoObject, nullptr, 0); }},
      {"FindObjectsInit", Gate::kFull, [](F f, S s) { return f->C_FindObjectsInit(s, nullptr, 1); }},
      {"FindObjects", Gate::kFull,
       [](F f, S s) { CK_OBJECT_HANDLE o; CK_ULONG n; return f->C_FindObjects(s, &o, 1, &n); }},
      {"FindObjectsFinal", Gate::kFull, [](F f, S s) { return f->C_FindObjectsFinal(s); }},
      {"EncryptInit", Gate::kFull, [](F f, S s) { return f->C_EncryptInit(s, nullptr, kNoObject); }},
      {"Encrypt", Gate::kFull, [=](F f, S s) { return f->C_Encrypt(s, buf, 8, buf, outLen()); }},
      {"EncryptUpdate", Gate::kFull, [=](F f, S s) { return f->C_EncryptUpdate(s, buf, 8, buf, outLen()); }},
      {"EncryptFinal", Gate::kFull, [=](F f, S s) { return f->C_EncryptFinal(s, buf, outLen()); }},
      {"DecryptInit", Gate::kFull, [](F f, S s) { return f->C_DecryptInit(s, nullptr, kNoObject); }},
      {"Decrypt", Gate::kFull, [=](F f, S s) { return f->C_Decrypt(s, buf, 8, buf, outLen()); }},
      {"DecryptUpdate", Gate::kFull, [=](F f, S s) { return f->C_DecryptUpdate(s, buf, 8, buf, outLen()); }},
      {"DecryptFinal", Gate::kFull, [=](F f, S s) { return f->C_DecryptFinal(s, buf, outLen()); }},
      {"DigestInit", Gate::kFatal, [](F f, S s) { return f->C_DigestInit(s, nullptr); }},
      {"Digest", Gate::kFatal, [=](F f, S s) { return f->C_Digest(s, buf, 8, buf, outLen()); }},
      {"DigestUpdate", Gate::kFatal, [](F f, S s) { return f->C_DigestUpdate(s, buf, 8); }},
      {"DigestKey", Gate::kFull, [](F f, S s) { return f->C_DigestKey(s, kNoObject); }},
      {"DigestFinal", Gate::kFatal, [=](F f, S s) { return f->C_DigestFinal(s, buf, outLen()); }},
      {"SignInit", Gate::kFull, [](F f, S s) { return f->C_SignInit(s, nullptr, kNoObject); }},
      {"Sign", Gate::kFull, [=](F f, S s) { return f->C_Sign(s, buf, 8, buf, outLen()); }},
      {"SignUpdate", Gate::kFull, [](F f, S s) { return f->C_SignUpdate(s, buf, 8); }},
      {"SignFinal", Gate::kFull, [=](F f, S s) { return f->C_SignFinal(s, buf, outLen()); }},
      {"SignRecoverInit", Gate::kFull, [](F f, S s) { return f->C_SignRecoverInit(s, nullptr, kNoObject); }},
      {"SignRecover", Gate::kFull, [=](F f, S s) { return f->C_SignRecover(s, buf, 8, buf, outLen()); }},
      {"VerifyInit", Gate::kFull, [](F f, S s) { return f->C_VerifyInit(s, nullptr, kNoObject); }},
      {"Verify", Gate::kFull, [](F f, S s) { return f->C_Verify(s, buf, 8, buf, 8); }},
      {"VerifyUpdate", Gate::kFull, [](F f, S s) { return f->C_VerifyUpdate(s, buf, 8); }},
      {"VerifyFinal", Gate::kFull, [](F f, S s) { return f->C_VerifyFinal(s, buf, 8); }},
      {"VerifyRecoverInit", Gate::kFull, [](F f, S s) { return f->C_VerifyRecoverInit(s, nullptr, kNoObject); }},
      {"VerifyRecover", Gate::kFull, [=](F f, S s) { return f->C_VerifyRecover(s, buf, 8, buf, outLen()); }},
      {"DigestEncryptUpdate", Gate::kFull,
       [=](F f, S s) { return f->C_DigestEncryptUpdate(s, buf, 8, buf, outLen()); }},
      {"DecryptDigestUpdate", Gate::kFull,
       [=](F f, S s) { return f->C_DecryptDigestUpdate(s, buf, 8, buf, outLen()); }},
      {"SignEncryptUpdate", Gate::kFull, [=](F f, S s) { return f->C_SignEncryptUpdate(s, buf, 8, buf, outLen()); }},
      {"DecryptVerifyUpdate", Gate::kFull,
       [=](F f, S s) { return f->C_DecryptVerifyUpdate(s, buf, 8, buf, outLen()); }},
      {"GenerateKey", Gate::kFull,
       [](F f, S s) { CK_OBJECT_HANDLE o; return f->C_GenerateKey(s, nullptr, nullptr, 0, &o); }},
      {"GenerateKeyPair", Gate::kFull,
       [](F f, S s) {
         CK_OBJECT_HANDLE a, b;
         return f->C_GenerateKeyPair(s, nullptr, nullptr, 0, nullptr, 0, &a, &b);
       }},
      {"WrapKey", Gate::kFull,
       [=](F f, S s) { return f->C_WrapKey(s, nullptr, kNoObject, kNoObject, buf, outLen()); }},
      {"UnwrapKey", Gate::kFull,
       [](F f, S s) { CK_OBJECT_HANDLE o; return f->C_UnwrapKey(s, nullptr, kNoObject, buf, 8, nullptr, 0, &o); }},
      {"DeriveKey", Gate::kFull,
       [](F f, S s) { CK_OBJECT_HANDLE o; return f->C_DeriveKey(s, nullptr, kNoObject, nullptr, 0, &o); }},
      {"SeedRandom", Gate::kFatal, [](F f, S s) { return f->C_SeedRandom(s, buf, 8); }},
      {"GenerateRandom", Gate::kFatal, [](F f, S s) { return f->C_GenerateRandom(s, buf, 8); }},
      {"GetFunctionStatus", Gate::kFull, [](F f, S s) { return f->C_GetFunctionStatus(s); }},
      {"CancelFunction", Gate::kFull, [](F f, S s) { return f->C_CancelFunction(s); }},
      {"WaitForSlotEvent", Gate::kNone, [](F f, S) { return f->C_WaitForSlotEvent(0, &slot, nullptr); }},
  };
}

// Every entry point but C_Initialize (whose own tests are the self test's),
// in each state: its gate answers before the token, and a call that passes
// is the token's own.
TEST_F(FipsTokenTest, EveryEntryPointAnswersItsGateInEachState) {
  const std::vector<GateRow> rows = GateRows();
  // 68 table entries less C_Initialize. The count catches an entry point left out of the rows,
  // which would otherwise go untested without notice.
  EXPECT_EQ(rows.size(), 67u);
  const struct {
    const char* name;
    Phase state;
  } states[] = {{"logged out", Phase::kLoggedOut},
                {"logged in", Phase::kLoggedIn},
                {"fatal, logged out", Phase::kFatalLoggedOut},
                {"fatal, logged in", Phase::kFatalLoggedIn}};
  for (const auto& st : states) {
    SCOPED_TRACE(st.name);
    // UseDb and Open have to bring back a working token with nobody logged in: the last state
    // opens a session and logs in right after the state before it ended fatal.
    UseDb(Db::kPassword);
    const CK_SESSION_HANDLE s = Open();
    const bool loggedIn = st.state == Phase::kLoggedIn || st.state == Phase::kFatalLoggedIn;
    const bool fatal = st.state == Phase::kFatalLoggedOut || st.state == Phase::kFatalLoggedIn;
    if (loggedIn) {
      ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
    }
    // The login has to come first, because C_Login itself answers CKR_DEVICE_ERROR once the state
    // is fatal.
    if (fatal) EnterFatalState();
    for (const GateRow& row : rows) {
      SCOPED_TRACE(row.name);
      const CK_RV got = row.call(fc_, s);
      // The branches follow the order of the gates, login before fatal state. When fatal and
      // logged out, C_Encrypt (kFull) answers CKR_USER_NOT_LOGGED_IN, C_Digest (kFatal) answers
      // CKR_DEVICE_ERROR, and C_GetInfo (kNone) falls through to the comparison below. Swapping
      // the first two branches would expect the wrong error for C_Encrypt.
      if (row.gate == Gate::kFull && !loggedIn) {
        EXPECT_EQ(got, CKR_USER_NOT_LOGGED_IN);
      } else if (row.gate != Gate::kNone && fatal) {
        EXPECT_EQ(got, CKR_DEVICE_ERROR);
      } else if (row.fixed) {
        EXPECT_EQ(got, row.passes);
      } else {
        // The same call on the same session goes to the generic table, so the row need not know
        // the token's error code. The call has then run twice, which is why a row's call must
        // answer alike when repeated.
        EXPECT_EQ(got, row.call(ksc_, s));
      }
    }
    // The calls changed neither the login nor the fatal state.
    CK_SESSION_INFO info{};
    // Asked through the generic table, since the FIPS table's C_GetSessionInfo is itself refused
    // in the fatal state.
    ASSERT_EQ(ksc_->C_GetSessionInfo(s, &info), CKR_OK);
    EXPECT_EQ(info.state, loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    CK_ULONG n = 0;
    // C_GetMechanismList needs neither session nor login, so its answer depends on the fatal state
    // alone.
    EXPECT_EQ(fc_->C_GetMechanismList(3, nullptr, &n), fatal ? CKR_DEVICE_ERROR : CKR_OK);
  }
}

// A session of another slot is not driven through the FIPS table, logged
// in or not.
TEST_F(FipsTokenTest, SessionsOfOtherSlotsAreRefused) {
  // Both calls come before any session is opened, so that the slot 2 and the slot 3 session belong
  // to slots already reset.
  ASSERT_EQ(ksc_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  CK_SESSION_HANDLE other = 0;
  ASSERT_EQ(ksc_->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &other), CKR_OK);
  ASSERT_EQ(ksc_->C_Login(other, CKU_USER, Pin("1234"), 4), CKR_OK);
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
  // Both slots have their user logged in, so no refusal below can come from a missing login. The
  // calls cover each kind of gate: C_FindObjectsInit is kFull, C_DigestInit and C_Logout are
  // kFatal, and C_CloseSession has none.
  EXPECT_EQ(fc_->C_FindObjectsInit(other, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fc_->C_DigestInit(other, nullptr), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fc_->C_Logout(other), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fc_->C_CloseSession(other), CKR_SESSION_HANDLE_INVALID);
  // This call takes a slot id instead of a handle, so the refusal is CKR_SLOT_ID_INVALID.
  EXPECT_EQ(fc_->C_CloseAllSessions(2), CKR_SLOT_ID_INVALID);
  CK_SESSION_INFO info{};
  ASSERT_EQ(ksc_->C_GetSessionInfo(other, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS) << "slot 2's session is untouched";
}

// ------------------------------------------------------------ the refusals

CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;
// These are not const because CK_ATTRIBUTE holds a plain void pointer. The tests share them, so
// they must not be written to.
CK_OBJECT_CLASS kData = CKO_DATA, kPrivate = CKO_PRIVATE_KEY, kSecret = CKO_SECRET_KEY;
CK_KEY_TYPE kDes = CKK_DES;
CK_BYTE kDesValue[8] = {1, 2, 4, 7, 8, 11, 13, 14};

// Keys in the clear and keys that are not sensitive, each refused before
// the token sees them: the handle out is not written.
TEST_F(FipsTokenTest, ClearAndNonSensitiveKeysAreRefused) {
  // The login is needed first: without it the gate would answer CKR_USER_NOT_LOGGED_IN and no
  // template would be looked at.
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
  using T = std::vector<CK_ATTRIBUTE>;
  CK_MECHANISM desGen{CKM_DES_KEY_GEN, nullptr, 0};
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
  // Each call gets the place for the new handle, so the loop below can check that a refused call
  // left it alone. The lambdas capture the session and the mechanisms by reference and must run
  // before this test returns.
  const struct Case {
    const char* name;
    std::function<CK_RV(CK_OBJECT_HANDLE*)> call;
    CK_RV want;
  } cases[] = {
      {"create without a class",
       [&](CK_OBJECT_HANDLE* o) {
         // Without a class it cannot be told whether the object is a key, so the template is
         // refused as incomplete, not as a bad value.
         T t = {{CKA_TOKEN, &kFalse, 1}};
         return fc_->C_CreateObject(s, t.data(), t.size(), o);
       },
       CKR_TEMPLATE_INCOMPLETE},
      {"create a clear private key",
       [&](CK_OBJECT_HANDLE* o) {
         // The class alone is enough for the refusal; no key value has to be present.
         T t = {{CKA_CLASS, &kPrivate, sizeof kPrivate}};
         return fc_->C_CreateObject(s, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"create a clear secret key",
       [&](CK_OBJECT_HANDLE* o) {
         // The template is complete, so the refusal is for the clear key and not for a missing
         // attribute.
         T t = {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_KEY_TYPE, &kDes, sizeof kDes},
                {CKA_VALUE, kDesValue, sizeof kDesValue}};
         return fc_->C_CreateObject(s, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"create a secret key behind a first harmless class",
       [&](CK_OBJECT_HANDLE* o) {
         // The check has to look at every CKA_CLASS. One that stopped at the first would see
         // CKO_DATA and let the secret key behind it through.
         T t = {{CKA_CLASS, &kData, sizeof kData}, {CKA_CLASS, &kSecret, sizeof kSecret},
                {CKA_KEY_TYPE, &kDes, sizeof kDes}, {CKA_VALUE, kDesValue, sizeof kDesValue}};
         return fc_->C_CreateObject(s, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"create with a class of the wrong size",
       [&](CK_OBJECT_HANDLE* o) {
         // The class pointed to is the harmless CKO_DATA and only its length is wrong: 1 byte
         // instead of sizeof(CK_OBJECT_CLASS). A value of the wrong size must not be read as a
         // class.
         T t = {{CKA_CLASS, &kData, 1}};
         return fc_->C_CreateObject(s, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"generate not sensitive",
       [&](CK_OBJECT_HANDLE* o) {
         T t = {{CKA_SENSITIVE, &kFalse, 1}};
         return fc_->C_GenerateKey(s, &desGen, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"generate sensitive, then not",
       [&](CK_OBJECT_HANDLE* o) {
         // One false value is enough to refuse, wherever it stands; trusting the first
         // CKA_SENSITIVE would miss the second.
         T t = {{CKA_SENSITIVE, &kTrue, 1}, {CKA_SENSITIVE, &kFalse, 1}};
         return fc_->C_GenerateKey(s, &desGen, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"generate with an empty sensitive value",
       [&](CK_OBJECT_HANDLE* o) {
         // The pointer leads to CK_TRUE, but a length of 0 means that no value was given, so this
         // must not pass as sensitive.
         T t = {{CKA_SENSITIVE, &kTrue, 0}};
         return fc_->C_GenerateKey(s, &desGen, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"generate a pair with a private key not sensitive",
       [&](CK_OBJECT_HANDLE* o) {
         T t = {{CKA_SENSITIVE, &kFalse, 1}};
         // The public template is empty, so only the private one can be at fault. Both handles go
         // to the same place, so a write of either one shows.
         return fc_->C_GenerateKeyPair(s, &rsaGen, nullptr, 0, t.data(), t.size(), o, o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"unwrap not sensitive",
       [&](CK_OBJECT_HANDLE* o) {
         T t = {{CKA_CLASS, &kSecret, sizeof kSecret}, {CKA_SENSITIVE, &kFalse, 1}};
         // The unwrapping key does not exist. Getting the attribute error and not one about the
         // key shows that the template is checked first.
         return fc_->C_UnwrapKey(s, &ecb, kNoObject, kDesValue, 8, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"derive not sensitive",
       [&](CK_OBJECT_HANDLE* o) {
         T t = {{CKA_SENSITIVE, &kFalse, 1}};
         // As with unwrapping, the base key does not exist, so the template has to be refused
         // before the key is looked up.
         return fc_->C_DeriveKey(s, &ecb, kNoObject, t.data(), t.size(), o);
       },
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker value that a refused call must leave as it is; zero would not tell an untouched
    // handle from a cleared one.
    CK_OBJECT_HANDLE out = 0x5a5a;
    EXPECT_EQ(c.call(&out), c.want);
    EXPECT_EQ(out, 0x5a5au);
  }

  // What may be made is made.
  CK_OBJECT_HANDLE data = 0;
  // The same eight bytes that were refused as a secret key are accepted in a data object: the
  // class decides, not the contents.
  CK_ATTRIBUTE dataT[] = {{CKA_CLASS, &kData, sizeof kData}, {CKA_VALUE, kDesValue, sizeof kDesValue}};
  EXPECT_EQ(fc_->C_CreateObject(s, dataT, 2, &data), CKR_OK);
}

// A secret key generated without CKA_SENSITIVE is sensitive: its value
// cannot be read.
TEST_F(FipsTokenTest, GeneratedSecretKeyIsSensitiveByDefault) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
  CK_MECHANISM desGen{CKM_DES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(fc_->C_GenerateKey(s, &desGen, nullptr, 0, &key), CKR_OK);
  // It starts as the opposite of what is expected, so a call that wrote nothing would fail the
  // check below.
  CK_BBOOL sensitive = CK_FALSE;
  CK_ATTRIBUTE a{CKA_SENSITIVE, &sensitive, 1};
  ASSERT_EQ(fc_->C_GetAttributeValue(s, key, &a, 1), CKR_OK);
  EXPECT_EQ(sensitive, CK_TRUE);
  CK_BYTE value[8];
  CK_ATTRIBUTE v{CKA_VALUE, value, sizeof value};
  EXPECT_EQ(fc_->C_GetAttributeValue(s, key, &v, 1), CKR_ATTRIBUTE_SENSITIVE);
  // A clear copy cannot be had either.
  CK_ATTRIBUTE clear{CKA_SENSITIVE, &kFalse, 1};
  CK_OBJECT_HANDLE copy = 0;
  // Copying with a changed attribute and changing the key in place are the two ways to drop the
  // protection. Only the refusal matters here, so the test does not tie itself to an error code.
  EXPECT_NE(fc_->C_CopyObject(s, key, &clear, 1, &copy), CKR_OK);
  EXPECT_NE(fc_->C_SetAttributeValue(s, key, &clear, 1), CKR_OK);
  ASSERT_EQ(fc_->C_GetAttributeValue(s, key, &a, 1), CKR_OK);
  EXPECT_EQ(sensitive, CK_TRUE);
}

// A token pair made unextractable and sign-only on slot 3 keeps both limits
// when the slot is set up again and reads its keys back from the database
// file, as in the next process: the key is not wrapped, does not decrypt,
// and still signs. A key made non-sensitive on slot 2 is sensitive on
// slot 3, which shows no key in the clear, but was never always sensitive.
TEST_F(FipsTokenTest, TokenKeysKeepTheirLimitsWhenReadBack) {
  ASSERT_EQ(ksc_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  // Not const, because the session is opened anew once the database objects are released.
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
  // The second pair has to be made on slot 2, since the FIPS table refuses a private key template
  // with CKA_SENSITIVE false.
  CK_SESSION_HANDLE plain = 0;
  ASSERT_EQ(ksc_->C_OpenSession(2, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &plain), CKR_OK);
  ASSERT_EQ(ksc_->C_Login(plain, CKU_USER, Pin("1234"), 4), CKR_OK);
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 512;
  // The two ids tell the pairs apart once they are read back, when the handles from generation are
  // no longer used. Both have two bytes, the length that find() assumes.
  CK_BYTE e[] = {1, 0, 1}, limited[] = {0x3f, 0x01}, clear[] = {0x3f, 0x02};
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, sizeof e},
                         {CKA_TOKEN, &kTrue, 1}, {CKA_ID, limited, sizeof limited}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_ID, limited, sizeof limited}, {CKA_EXTRACTABLE, &kFalse, 1},
                          {CKA_DECRYPT, &kFalse, 1}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(fc_->C_GenerateKeyPair(s, &rsaGen, pubT, 4, privT, 4, &pub, &priv), CKR_OK);
  // The templates are reused by position: entry 3 of the public one and entry 1 of the private one
  // are the CKA_ID. Reordering the arrays above would break this without a compile error.
  pubT[3].pValue = privT[1].pValue = clear;
  // Entry 2 was CKA_EXTRACTABLE and becomes CKA_SENSITIVE false. The call below passes only 3
  // attributes, so CKA_DECRYPT is dropped and this pair carries none of the first one's limits.
  privT[2] = {CKA_SENSITIVE, &kFalse, 1};
  ASSERT_EQ(ksc_->C_GenerateKeyPair(plain, &rsaGen, pubT, 4, privT, 3, &pub, &priv), CKR_OK);

  // From here on nothing may come from memory of the generation: the session is opened and logged
  // in again, and both keys are looked up by id.
  ASSERT_EQ(ks::pkcs11::ReleaseDatabaseObjects(), CKR_OK);
  s = Open();
  ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
  // Finds a private key by its id, which needs the login. At most one handle is asked for, so n ==
  // 1 shows that the key is there, not that it is the only one. The search is ended each time so
  // that the next find() can start its own.
  auto find = [&](CK_BYTE* id) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &kPrivate, sizeof kPrivate}, {CKA_ID, id, 2}};
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(fc_->C_FindObjectsInit(s, t, 2), CKR_OK);
    EXPECT_EQ(fc_->C_FindObjects(s, &h, 1, &n), CKR_OK);
    EXPECT_EQ(fc_->C_FindObjectsFinal(s), CKR_OK);
    EXPECT_EQ(n, 1u);
    return h;
  };
  priv = find(limited);
  // 2 is neither CK_TRUE nor CK_FALSE, so an attribute that was not written fails its check
  // whichever value is expected.
  CK_BBOOL extractable = 2, neverExtractable = 2, decrypt = 2;
  CK_ATTRIBUTE read[] = {{CKA_EXTRACTABLE, &extractable, 1},
                         {CKA_NEVER_EXTRACTABLE, &neverExtractable, 1},
                         {CKA_DECRYPT, &decrypt, 1}};
  ASSERT_EQ(fc_->C_GetAttributeValue(s, priv, read, 3), CKR_OK);
  EXPECT_EQ(extractable, CK_FALSE);
  EXPECT_EQ(neverExtractable, CK_TRUE);
  EXPECT_EQ(decrypt, CK_FALSE);
  const CK_OBJECT_HANDLE made = find(clear);
  CK_BBOOL sensitive = 2, alwaysSensitive = 2;
  CK_ATTRIBUTE protection[] = {{CKA_SENSITIVE, &sensitive, 1}, {CKA_ALWAYS_SENSITIVE, &alwaysSensitive, 1}};
  ASSERT_EQ(fc_->C_GetAttributeValue(s, made, protection, 2), CKR_OK);
  EXPECT_EQ(sensitive, CK_TRUE);
  EXPECT_EQ(alwaysSensitive, CK_FALSE);
  // A 512 bit key has an exponent of at most 64 bytes, so the buffer is large enough and the
  // refusal can only be about sensitivity.
  CK_BYTE exponent[256];
  CK_ATTRIBUTE d{CKA_PRIVATE_EXPONENT, exponent, sizeof exponent};
  EXPECT_EQ(fc_->C_GetAttributeValue(s, made, &d, 1), CKR_ATTRIBUTE_SENSITIVE);

  CK_BYTE iv[8] = {};
  // The padding mechanism takes input of any length, so the length of the private key cannot be
  // the reason why wrapping fails.
  CK_MECHANISM desGen{CKM_DES3_KEY_GEN, nullptr, 0}, cbc{CKM_DES3_CBC_PAD, iv, sizeof iv};
  CK_OBJECT_HANDLE wrapping = 0;
  ASSERT_EQ(fc_->C_GenerateKey(s, &desGen, nullptr, 0, &wrapping), CKR_OK);
  CK_BYTE blob[1024];
  CK_ULONG blobLen = sizeof blob;
  EXPECT_EQ(fc_->C_WrapKey(s, &cbc, wrapping, priv, blob, &blobLen), CKR_KEY_UNEXTRACTABLE);
  CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
  // Decryption and signing are tried with the same key and mechanism, so the difference in the
  // answers comes from CKA_DECRYPT alone.
  EXPECT_EQ(fc_->C_DecryptInit(s, &rsa, priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(fc_->C_SignInit(s, &rsa, priv), CKR_OK);
}

// ---------------------------------------------------------------- logins

// The user never logs in with an empty PIN, whatever the database holds;
// the gate stays closed.
TEST_F(FipsTokenTest, EmptyUserPinNeverLogsIn) {
  const struct {
    const char* name;
    Db db;
  } cases[] = {{"no password", Db::kNoPassword}, {"the empty password", Db::kEmptyPassword},
               {"a password", Db::kPassword}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseDb(c.db);
    const CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(fc_->C_Login(s, CKU_USER, Pin(""), 0), CKR_PIN_INCORRECT);
    // An empty PIN can arrive as a pointer with length 0 or as a null pointer, and both must be
    // refused alike.
    EXPECT_EQ(fc_->C_Login(s, CKU_USER, nullptr, 0), CKR_PIN_INCORRECT);
    EXPECT_EQ(Search(s), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(State(s), CKS_RW_PUBLIC_SESSION);
    // After the refused attempts the right PIN still works on the database with a password.
    // Without a password, or with the empty one, no user PIN works yet.
    EXPECT_EQ(Login(s, CKU_USER, "1234"), c.db == Db::kPassword ? CKR_OK : CKR_PIN_INCORRECT);
  }
}

// On a database without a password the security officer logs in with the
// empty PIN, even in a read-only session, to set the first user PIN (never
// the empty one); that login does not open the gate, and C_Logout ends it.
TEST_F(FipsTokenTest, SecurityOfficerSetsTheFirstPinOnly) {
  UseDb(Db::kNoPassword);
  const CK_SESSION_HANDLE s = Open(CKF_SERIAL_SESSION);
  ASSERT_EQ(fc_->C_Login(s, CKU_SO, Pin(""), 0), CKR_OK);
  EXPECT_EQ(Search(s), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(fc_->C_InitPIN(s, Pin(""), 0), CKR_PIN_LEN_RANGE);
  // The refused call must not have stored the empty PIN as a password: the database still reports
  // none.
  EXPECT_NE(SECKEY_HasKeyDBPassword(db_.get()), SEC_SUCCESS);
  ASSERT_EQ(fc_->C_InitPIN(s, Pin("1234"), 4), CKR_OK);
  EXPECT_TRUE(PasswordIs("1234"));
  EXPECT_EQ(Search(s), CKR_USER_NOT_LOGGED_IN);
  // A user login over the officer's is a repeated login: the gate stays shut.
  EXPECT_EQ(Login(s, CKU_USER, "1234"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(Search(s), CKR_USER_NOT_LOGGED_IN);
  CK_BYTE random[8];
  // Random numbers need no user login, only a state that is not fatal, so this works under the
  // officer's login and shows that the repeated login above left no fatal state.
  EXPECT_EQ(fc_->C_GenerateRandom(s, random, sizeof random), CKR_OK);
  ASSERT_EQ(fc_->C_Logout(s), CKR_OK);
  EXPECT_EQ(fc_->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(s, CKU_USER, "1234"), CKR_OK);
  EXPECT_EQ(Search(s), CKR_OK);
}

// A database whose password is the empty one gets a real PIN without a
// login (old PIN empty, new one not); the call logs nobody in, and only the
// new PIN logs in afterwards. Elsewhere C_SetPIN needs the user's login and
// never sets the empty PIN.
TEST_F(FipsTokenTest, SetPinLeadsOutOfTheEmptyPassword) {
  UseDb(Db::kEmptyPassword);
  CK_SESSION_HANDLE s = Open();
  // The length of the new PIN is checked even though nobody is logged in: the empty old PIN is
  // accepted here, and only the empty new one is refused.
  EXPECT_EQ(fc_->C_SetPIN(s, Pin(""), 0, Pin(""), 0), CKR_PIN_LEN_RANGE);
  // An old PIN that is not empty gets no exception from the login rule, so the call answers as any
  // call without a login does.
  EXPECT_EQ(fc_->C_SetPIN(s, Pin("x"), 1, Pin("5678"), 4), CKR_USER_NOT_LOGGED_IN);
  EXPECT_TRUE(PasswordIs(""));
  ASSERT_EQ(fc_->C_SetPIN(s, Pin(""), 0, Pin("5678"), 4), CKR_OK);
  EXPECT_TRUE(PasswordIs("5678"));
  EXPECT_EQ(State(s), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(Search(s), CKR_USER_NOT_LOGGED_IN);
  // The password is now 5678, so the exception for the empty password no longer applies and the
  // login rule is back.
  EXPECT_EQ(fc_->C_SetPIN(s, Pin(""), 0, Pin("9999"), 4), CKR_USER_NOT_LOGGED_IN) << "only once";
  EXPECT_EQ(fc_->C_Login(s, CKU_USER, Pin(""), 0), CKR_PIN_INCORRECT);
  ASSERT_EQ(Login(s, CKU_USER, "5678"), CKR_OK);
  EXPECT_EQ(Search(s), CKR_OK);
  // Logged in: a change, but never to the empty PIN.
  EXPECT_EQ(fc_->C_SetPIN(s, Pin("5678"), 4, Pin(""), 0), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(PasswordIs("5678"));
  EXPECT_EQ(fc_->C_SetPIN(s, Pin("5678"), 4, Pin("abcd"), 4), CKR_OK);
  EXPECT_TRUE(PasswordIs("abcd"));

  // No way out where there is no empty password to leave.
  for (Db db : {Db::kPassword, Db::kNoPassword}) {
    UseDb(db);
    s = Open();
    EXPECT_EQ(fc_->C_SetPIN(s, Pin(""), 0, Pin("5678"), 4), CKR_USER_NOT_LOGGED_IN);
    EXPECT_FALSE(PasswordIs("5678"));
    // The old state must be intact: 1234 still fits the database that had it, and the one without
    // a password has not gained it.
    EXPECT_EQ(PasswordIs("1234"), db == Db::kPassword);
  }
}

// The gate is slot 3's own user login: each way the slot's login ends
// closes it, and closing a session that is not the last does not.
TEST_F(FipsTokenTest, EachEndOfTheLoginClosesTheGate) {
  const char* const ways[] = {"C_Logout", "closing the last session", "C_CloseAllSessions"};
  // The copy into a std::string makes the comparisons below compare text; with plain char pointers
  // they would compare addresses.
  for (const std::string way : ways) {
    SCOPED_TRACE(way);
    UseDb(Db::kPassword);
    // Two sessions show that the login belongs to the slot: logging in through the first opens the
    // gate for the second, and logging out through the second closes it for the first.
    const CK_SESSION_HANDLE first = Open(), second = Open(CKF_SERIAL_SESSION);
    ASSERT_EQ(Login(first, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(Search(second), CKR_OK);
    if (way == "C_Logout") {
      ASSERT_EQ(fc_->C_Logout(second), CKR_OK);
      EXPECT_EQ(Search(first), CKR_USER_NOT_LOGGED_IN);
      EXPECT_EQ(State(first), CKS_RW_PUBLIC_SESSION);
    } else if (way == "closing the last session") {
      ASSERT_EQ(fc_->C_CloseSession(first), CKR_OK);
      EXPECT_EQ(Search(second), CKR_OK) << "another session is still open";
      ASSERT_EQ(fc_->C_CloseSession(second), CKR_OK);
    } else {
      ASSERT_EQ(fc_->C_CloseAllSessions(3), CKR_OK);
      // The handle is closed by now, yet the answer is the missing login and not an invalid
      // handle, because the login gate comes before the look at the session.
      EXPECT_EQ(Search(first), CKR_USER_NOT_LOGGED_IN);
    }
    // A new session must not inherit the login that has ended, and a fresh login must open the
    // gate again, so the end of a login is not a lasting refusal.
    const CK_SESSION_HANDLE next = Open();
    EXPECT_EQ(Search(next), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(State(next), CKS_RW_PUBLIC_SESSION);
    CK_OBJECT_HANDLE key = 0;
    CK_MECHANISM desGen{CKM_DES_KEY_GEN, nullptr, 0};
    EXPECT_EQ(fc_->C_GenerateKey(next, &desGen, nullptr, 0, &key), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(next, CKU_USER, "1234"), CKR_OK);
    EXPECT_EQ(Search(next), CKR_OK);
  }
}

// Session states while the user is logged in; a repeated login answers
// CKR_USER_ALREADY_LOGGED_IN and leaves the user in.
TEST_F(FipsTokenTest, SessionInfoAndRepeatedLogin) {
  const CK_SESSION_HANDLE rw = Open(), ro = Open(CKF_SERIAL_SESSION);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(Login(ro, CKU_USER, "9999"), CKR_PIN_INCORRECT);
  // The login goes through the read-only session but changes the state of both, each keeping its
  // own read-only or read/write kind.
  ASSERT_EQ(Login(ro, CKU_USER, "1234"), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
  // The repeat comes through the other session, which counts as a repeated login because the user
  // is logged in to the slot as a whole.
  EXPECT_EQ(Login(rw, CKU_USER, "1234"), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(Search(rw), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(fc_->C_GetSessionInfo(rw, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 3u);
  EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION));
}

}  // namespace
