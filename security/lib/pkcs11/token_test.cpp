// The built-in token driven as a caller drives it: through the function
// table, against real key database files in a temporary directory.
#include "security/lib/pkcs11/token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "security/lib/key/key_database.h"
#include "security/lib/key/key_database_test_util.h"
#include "security/lib/pkcs11/token_internal.h"
#include "tests/support/directory.h"
#include "tests/support/vectors.h"

namespace {

using ks::testing::RunCommand;
using ks::testing::ShellQuote;

// Checks the token's observable behaviour: return codes, information structures, session handles
// and states, logins, PIN changes and mechanism lists. The fixture fetches the function table and
// initializes the token; a test then usually picks a key database state with UseDb, opens sessions
// and compares what the table's calls report. Slots, sessions, logins, the default key database
// and the configured texts are process-wide state, so each test has to leave them reset for the
// next. Within a test the order of calls matters too, since handles are numbered in opening order
// and a login affects the whole slot.
std::string Text(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
// Builds the blank-padded form of PKCS #11 text fields, which carry no terminator: "Kestrane" at
// width 32 becomes 8 letters and 24 blanks. The text must not be longer than n, because the
// unsigned subtraction would wrap and the string constructor would throw.
std::string Padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }
// The PKCS #11 signatures take non-const text pointers, so constness is cast away here. The result
// still points at the caller's literal or string, which must outlive the call and must not be
// written to.
CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// The key database states that logins and token flags depend on. kNoPassword is a database without
// a password record, while kEmptyPassword has a record made from the empty PIN; the tests expect
// different flags and login codes for the two.
enum class Db { kNone, kNoPassword, kPassword, kEmptyPassword };

// Gives each test its own temporary directory and a clean set of slots. Only one key database is
// open at a time, and it lies at path_.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Being a fatal assertion in SetUp, a failure here makes the test body be skipped, so the
    // tests can use fl_ without checking it.
    ASSERT_EQ(KSC_GetFunctionList(&fl_), CKR_OK);
    ASSERT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
    dir_ = ks::testing::MakeTempDir("token");
    path_ = dir_ + "/key3.db";
  }
  void TearDown() override {
    // The default key database is cleared before db_ closes it, so the default does not outlive
    // the handle it came from. The directory is removed last, once the file in it is closed.
    SECKEY_SetDefaultKeyDB(nullptr);
    ks::pkcs11::ResetSlotsForTesting();
    db_.reset();
    RunCommand("rm -rf " + ShellQuote(dir_));
  }

  // Makes the key database of the given state the default and sets the
  // slots up again, as a new process's first C_Initialize would.
  void UseDb(Db state, const char* password = "1234") {
    db_.reset();
    SECKEY_SetDefaultKeyDB(nullptr);
    if (state != Db::kNone) {
      // The cases of a test share one path, so a password record from an earlier case would
      // otherwise still be in the file. With kNone this branch is skipped and an existing file
      // stays on disk, which PinLifeCycleReencryptsStoredKeys relies on.
      std::remove(path_.c_str());  // a fresh database each time
      db_.reset(SECKEY_OpenKeyDBFilename(path_.c_str(), PR_FALSE));
      ASSERT_NE(db_, nullptr);
      if (state != Db::kNoPassword) {
        // A PIN is stored as its salted hash, and the salt comes from the database just opened, so
        // the hash can't be made any earlier.
        ks::keydbtest::Item pw = HashFor(state == Db::kEmptyPassword ? "" : password);
        ASSERT_EQ(SECKEY_SetKeyDBPassword(db_.get(), pw.get()), SEC_SUCCESS);
      }
      SECKEY_SetDefaultKeyDB(db_.get());
    }
    // Comes last, so that the slots are set up with the new default database already in place. It
    // also discards the sessions and logins of the case before, which lets a loop start each row
    // from handle 1 again.
    ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  }

  // Hashes a PIN with the open database's own salt, giving the form that the SECKEY_ password
  // calls expect. db_ must not be null, so this can't be used under Db::kNone.
  ks::keydbtest::Item HashFor(const char* pin) {
    return ks::keydbtest::Item(SECKEY_HashPassword(pin, db_->global_salt));
  }

  // Returns the new handle. A gtest ASSERT can't be used in a function that returns a value, so a
  // failure is recorded and the test runs on with whatever h holds, initially 0, which is not a
  // valid handle.
  CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(fl_->C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // Reads the session afresh on every call, so a test sees the effect of a login or logout made
  // through another session. The structure is zeroed first, so a failed call does not yield
  // indeterminate values.
  CK_SESSION_INFO Info(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(fl_->C_GetSessionInfo(h, &info), CKR_OK);
    return info;
  }
  CK_STATE State(CK_SESSION_HANDLE h) { return Info(h).state; }
  CK_TOKEN_INFO Token(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(fl_->C_GetTokenInfo(slot, &info), CKR_OK);
    return info;
  }
  // Hands back the return code unchecked, as many tests expect a refusal. The length is taken with
  // strlen, so a PIN with an embedded zero byte can't be tested through this helper.
  CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE who, const char* pin) {
    return fl_->C_Login(h, who, Pin(pin), std::strlen(pin));
  }

  // Points at the token's static table and is not owned by the fixture.
  CK_FUNCTION_LIST_PTR fl_ = nullptr;
  std::string dir_, path_;
  // Owns the open database, whose raw pointer UseDb also registers as the process-wide default. It
  // is null before the first UseDb and under Db::kNone.
  ks::keydbtest::Handle db_;
};

// ------------------------------------------------------------ the table

TEST_F(TokenTest, FunctionTableHasEveryEntryAndAnswersFixedCodes) {
  EXPECT_EQ(fl_->version.major, 1);
  EXPECT_EQ(fl_->version.minor, 10);
  // Views the table as an array of pointers. CK_VERSION takes two bytes and is padded to pointer
  // alignment, so the first function pointer lies at offset sizeof(void*), which is 8 on a 64-bit
  // platform. This holds only while the structure is not packed.
  const auto* entries = reinterpret_cast<void* const*>(reinterpret_cast<const char*>(fl_) + sizeof(void*));
  // 68 is the number of functions the table lists after its version. An initializer missing at the
  // end would compile and show up here as a null entry.
  for (int i = 0; i < 68; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  CK_FUNCTION_LIST_PTR again = nullptr;
  ASSERT_EQ(fl_->C_GetFunctionList(&again), CKR_OK);
  EXPECT_EQ(again, fl_);
  EXPECT_EQ(fl_->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);

  // These four calls are expected to give a fixed refusal, whatever the token's state, so no
  // database or session is set up for them.
  EXPECT_EQ(fl_->C_InitToken(2, Pin(""), 0, Pin("label")), CKR_HOST_MEMORY);
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(fl_->C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(fl_->C_GetFunctionStatus(1), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(fl_->C_CancelFunction(1), CKR_FUNCTION_NOT_PARALLEL);
}

TEST_F(TokenTest, FinalizeAndInitializeAgainKeepSessions) {
  UseDb(Db::kNoPassword);
  const CK_SESSION_HANDLE h = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(fl_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(fl_->C_Initialize(nullptr), CKR_OK);
  // The handle was opened before C_Finalize, so finding it still on slot 2 and still counted shows
  // that neither call emptied the slots.
  EXPECT_EQ(Info(h).slotID, 2u);
  EXPECT_EQ(Token(2).ulSessionCount, 1u);
}

// ---------------------------------------------------- library, slots, tokens

TEST_F(TokenTest, LibrarySlotAndTokenInformation) {
  UseDb(Db::kNoPassword);
  CK_INFO info{};
  ASSERT_EQ(fl_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 1);
  EXPECT_EQ(Text(info.manufacturerID, 32), Padded("Kestrane", 32));
  // This text is exactly 32 characters long and fills its field, so it needs no padding; a
  // terminator would not fit.
  EXPECT_EQ(Text(info.libraryDescription, 32), "Pentacordial Internal Crypto Svc");
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 4);
  EXPECT_EQ(info.libraryVersion.minor, 0);

  // One row per slot: 1 is the generic crypto slot and 2 the key and certificate slot. The memory
  // column stands for both the public total and the private free figure checked below.
  struct {
    CK_SLOT_ID id;
    std::string slotDescription, label;
    CK_VERSION slotHw, tokenHw;
    CK_ULONG maxPin, memory;
  } const cases[] = {
      {1, "Pentacordial Internal Cryptographic Services Version 4.0", "Pentacordial Generic Crypto Svcs", {4, 1},
       {4, 0}, 0, 0},
      {2, "Pentacordial User Private Key and Certificate Services", "Pentacordial Certificate DB", {3, 0}, {7, 0},
       255, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    CK_SLOT_INFO si{};
    ASSERT_EQ(fl_->C_GetSlotInfo(c.id, &si), CKR_OK);
    EXPECT_EQ(Text(si.slotDescription, 64), Padded(c.slotDescription, 64));
    EXPECT_EQ(Text(si.manufacturerID, 32), Padded("Kestrane", 32));
    EXPECT_EQ(si.flags, CKF_TOKEN_PRESENT);
    EXPECT_EQ(si.hardwareVersion.major, c.slotHw.major);
    EXPECT_EQ(si.hardwareVersion.minor, c.slotHw.minor);
    EXPECT_EQ(si.firmwareVersion.major, 0);

    const CK_TOKEN_INFO ti = Token(c.id);
    EXPECT_EQ(Text(ti.label, 32), Padded(c.label, 32));
    EXPECT_EQ(Text(ti.manufacturerID, 32), Padded("Kestrane", 32));
    EXPECT_EQ(Text(ti.model, 16), "Morvel 4.0      ");
    EXPECT_EQ(Text(ti.serialNumber, 16), "0000000000000000");
    // In PKCS #11 a maximum of 0 sessions is the value for "effectively infinite", not a ban on
    // sessions.
    EXPECT_EQ(ti.ulMaxSessionCount, 0u);
    EXPECT_EQ(ti.ulMaxRwSessionCount, 0u);
    EXPECT_EQ(ti.hardwareVersion.major, c.tokenHw.major);
    EXPECT_EQ(ti.firmwareVersion.major, 0);
    EXPECT_EQ(ti.ulMaxPinLen, c.maxPin);
    EXPECT_EQ(ti.ulMinPinLen, 0u);
    EXPECT_EQ(ti.ulTotalPublicMemory, c.memory);
    EXPECT_EQ(ti.ulFreePrivateMemory, c.memory);
    // The time field is expected to hold zero bytes, not the blanks used in the text fields. PKCS
    // #11 gives it a meaning only when the token reports a clock, and the flags tested below do
    // not include that bit.
    EXPECT_EQ(Text(ti.utcTime, 16), std::string(16, '\0'));
  }
  // Slots 1 and 2 are the whole range, so the ids tried are the one just below it and the two just
  // above it.
  for (CK_SLOT_ID bad : {0ul, 3ul, 4ul}) {
    CK_SLOT_INFO si{};
    CK_TOKEN_INFO ti{};
    EXPECT_EQ(fl_->C_GetSlotInfo(bad, &si), CKR_SLOT_ID_INVALID) << bad;
    EXPECT_EQ(fl_->C_GetTokenInfo(bad, &ti), CKR_SLOT_ID_INVALID) << bad;
  }
}

// The slot 2 values differ in two standard bits: 0x4, login required, and 0x8, user PIN
// initialized. So 0x8404 has only the first, 0x840c has both, and 0x8408 has a PIN but needs no
// login. Slot 1 must report the same flags in all four states, since it does not depend on the key
// database.
TEST_F(TokenTest, TokenFlagsFollowTheKeyDatabase) {
  struct {
    Db db;
    CK_FLAGS slot2;
  } const cases[] = {
      {Db::kNone, 0x8404},           // no database: login required
      {Db::kNoPassword, 0x8404},     // no password record: login required
      {Db::kPassword, 0x840c},       // a password: PIN set, login required
      {Db::kEmptyPassword, 0x8408},  // the empty password: no login needed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.db));
    UseDb(c.db);
    EXPECT_EQ(Token(1).flags, 0x8403u);
    EXPECT_EQ(Token(2).flags, c.slot2);
  }
}

// Follows the PKCS #11 convention for lists: a null list asks for the count, and otherwise n
// carries the capacity in and the real count out.
TEST_F(TokenTest, SlotListCountsAndTooSmallLists) {
  CK_ULONG n = 0;
  ASSERT_EQ(fl_->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  // 77 is not a slot id, so an element that still holds it was not written.
  CK_SLOT_ID list[3] = {77, 77, 77};
  // Room for one id where two are needed: the call must fail, yet still set n to 2 so that the
  // caller can allocate and try again.
  n = 1;
  EXPECT_EQ(fl_->C_GetSlotList(CK_FALSE, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(list[0], 77u) << "nothing is written into a list that is too small";
  // With room to spare, n drops from 3 to 2 and the third element keeps its marker.
  n = 3;
  ASSERT_EQ(fl_->C_GetSlotList(CK_FALSE, list, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(list[0], 1u);
  EXPECT_EQ(list[1], 2u);
  EXPECT_EQ(list[2], 77u);
  EXPECT_EQ(fl_->C_GetSlotList(CK_FALSE, list, nullptr), CKR_ARGUMENTS_BAD);
}

// ------------------------------------------------------------- labels

class ConfigureTest : public TokenTest {
 protected:
  // The configured texts outlive a test, so they are put back here before the base class cleans
  // up. A text is taken only at its width plus one, hence 33 and 65 characters; the library and
  // token texts reach 33 with a final full stop that is then cut off. The two zeros at the end
  // restore the minimum PIN length.
  void TearDown() override {
    // Back to the defaults: each default padded to its width plus one.
    const std::string man = Padded("Kestrane", 33), lib = "Pentacordial Internal Crypto Svc.",
                      tok = "Pentacordial Generic Crypto Svcs.", ptok = Padded("Pentacordial Certificate DB", 33),
                      slot = Padded("Pentacordial Internal Cryptographic Services Version 4.0", 65),
                      pslot = Padded("Pentacordial User Private Key and Certificate Services", 65);
    PK11_ConfigurePKCS11(man.c_str(), lib.c_str(), tok.c_str(), ptok.c_str(), slot.c_str(), pslot.c_str(), nullptr,
                         nullptr, 0, 0);
    TokenTest::TearDown();
  }
};

TEST_F(ConfigureTest, TextsAreTakenOnlyAtTheirWidthPlusOne) {
  // a32 and c64 are exactly as wide as their fields and so one short of being accepted. b33 and
  // d65 have the accepted length, and their last letters, X and Y, must not show up in the
  // results.
  const std::string a32(32, 'a'), b33 = std::string(32, 'b') + "X", c64(64, 'c'), d65 = std::string(64, 'd') + "Y";
  // Too short: every default stays.
  PK11_ConfigurePKCS11(a32.c_str(), a32.c_str(), a32.c_str(), a32.c_str(), c64.c_str(), c64.c_str(), nullptr,
                       nullptr, 300, 0);
  CK_INFO info{};
  ASSERT_EQ(fl_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(Text(info.manufacturerID, 32), Padded("Kestrane", 32));
  EXPECT_EQ(Text(info.libraryDescription, 32), "Pentacordial Internal Crypto Svc");
  EXPECT_EQ(Text(Token(1).label, 32), "Pentacordial Generic Crypto Svcs");
  CK_SLOT_INFO si{};
  ASSERT_EQ(fl_->C_GetSlotInfo(2, &si), CKR_OK);
  EXPECT_EQ(Text(si.slotDescription, 64), Padded("Pentacordial User Private Key and Certificate Services", 64));
  EXPECT_EQ(Token(2).ulMinPinLen, 0u) << "a minimum over 255 is ignored";

  // One longer: the first 32 (64) characters are used.
  PK11_ConfigurePKCS11(b33.c_str(), nullptr, b33.c_str(), b33.c_str(), d65.c_str(), d65.c_str(), nullptr, nullptr,
                       6, 0);
  ASSERT_EQ(fl_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(Text(info.manufacturerID, 32), std::string(32, 'b'));
  // The second call passed null for this text, which leaves the earlier value in place.
  EXPECT_EQ(Text(info.libraryDescription, 32), "Pentacordial Internal Crypto Svc");
  EXPECT_EQ(Text(Token(1).label, 32), std::string(32, 'b'));
  EXPECT_EQ(Text(Token(2).label, 32), std::string(32, 'b'));
  ASSERT_EQ(fl_->C_GetSlotInfo(1, &si), CKR_OK);
  EXPECT_EQ(Text(si.slotDescription, 64), std::string(64, 'd'));
  EXPECT_EQ(Token(2).ulMinPinLen, 6u);

  // A required password makes a minimum of 0 into 1.
  PK11_ConfigurePKCS11(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1);
  EXPECT_EQ(Token(2).ulMinPinLen, 1u);
}

// ------------------------------------------------------------- sessions

TEST_F(TokenTest, SessionHandlesCarryTheirSlot) {
  // Handles are numbered per slot from 1, and slot 2 handles also have the top bit 0x80000000 set.
  // The first session on each slot is therefore 0x1 and 0x80000001, and the second on slot 2 is
  // 0x80000002.
  UseDb(Db::kNoPassword);
  const CK_SESSION_HANDLE s1 = Open(1, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  const CK_SESSION_HANDLE s2 = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  const CK_SESSION_HANDLE s2b = Open(2, 0);
  EXPECT_EQ(s1, 0x1u);
  EXPECT_EQ(s2, 0x80000001u);
  EXPECT_EQ(s2b, 0x80000002u);

  const CK_SESSION_INFO i1 = Info(s1);
  EXPECT_EQ(i1.slotID, 1u);
  EXPECT_EQ(i1.flags, CKF_SERIAL_SESSION) << "slot 1 sessions are read-only";
  EXPECT_EQ(i1.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(i1.ulDeviceError, 0u);
  const CK_SESSION_INFO i2 = Info(s2);
  EXPECT_EQ(i2.slotID, 2u);
  EXPECT_EQ(i2.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(i2.state, CKS_RW_PUBLIC_SESSION);
  // This session was opened with flags of 0, but it is still reported as serial.
  EXPECT_EQ(Info(s2b).flags, CKF_SERIAL_SESSION);

  EXPECT_EQ(Token(1).ulSessionCount, 1u);
  // The read-write session asked for on slot 1 was opened read-only, so it is missing from this
  // count as well.
  EXPECT_EQ(Token(1).ulRwSessionCount, 0u);
  EXPECT_EQ(Token(2).ulSessionCount, 2u);
  EXPECT_EQ(Token(2).ulRwSessionCount, 1u);

  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(fl_->C_OpenSession(3, 0, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(fl_->C_OpenSession(0, 0, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(fl_->C_OpenSession(1, 0, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);

  CK_SESSION_INFO info{};
  // 0x2 and 0x80000003 are the next numbers of their slots, not yet given out. 0x40000001 and 0x81
  // each differ from the open handle 0x1 by a single bit, so a lookup that ignored part of the
  // handle would wrongly find a session.
  for (CK_SESSION_HANDLE bad : {0ul, 0x2ul, 0x80000003ul, 0x40000001ul, 0x81ul}) {
    EXPECT_EQ(fl_->C_GetSessionInfo(bad, &info), CKR_SESSION_HANDLE_INVALID) << bad;
    EXPECT_EQ(fl_->C_CloseSession(bad), CKR_SESSION_HANDLE_INVALID) << bad;
  }
  EXPECT_EQ(fl_->C_CloseSession(s2), CKR_OK);
  EXPECT_EQ(fl_->C_CloseSession(s2), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(Token(2).ulSessionCount, 1u);
  EXPECT_EQ(Token(2).ulRwSessionCount, 0u);
  // Number 1 of slot 2 is free again after the close, but the counter goes on from 2 to 3, so a
  // stale copy of the closed handle does not name the new session.
  EXPECT_EQ(Open(2), 0x80000003u) << "handles are not reused while the counter runs";
  EXPECT_EQ(fl_->C_CloseAllSessions(4), CKR_SLOT_ID_INVALID);
}

// A counter that runs long wraps below the slot bits and skips handles
// still open: a handle never names another slot or another session.
TEST_F(TokenTest, SessionCounterWrapsWithinItsSlot) {
  UseDb(Db::kNoPassword);
  struct {
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE bit;
  } const cases[] = {{1, 0}, {2, 0x80000000UL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    const CK_SESSION_HANDLE first = Open(c.slot);
    EXPECT_EQ(first, 1 | c.bit);
    ks::pkcs11::InternalTokenSlot* slot = ks::pkcs11::SlotFromID(c.slot);
    // The counter is shared session state, so it is changed under the slot's session lock even in
    // a test.
    PR_Lock(slot->sessionLock);
    // Puts the counter at its highest value instead of opening about a billion sessions. The next
    // handle has all 30 counter bits set, 0x3fffffff; the one after it must pass over 0, which is
    // no handle, and 1, which is still open, and so gets 2.
    slot->sessionIDCount = ks::pkcs11::kSessionCounterMask;
    PR_Unlock(slot->sessionLock);
    const CK_SESSION_HANDLE last = Open(c.slot);
    EXPECT_EQ(last, 0x3fffffffUL | c.bit);
    const CK_SESSION_HANDLE wrapped = Open(c.slot);
    EXPECT_EQ(wrapped, 2 | c.bit) << "1 is still open";
    // Both handles must still lead to their own slot: a carry out of the counter bits would have
    // altered the bits that tell the slots apart.
    EXPECT_EQ(Info(last).slotID, c.slot);
    EXPECT_EQ(Info(wrapped).slotID, c.slot);
    EXPECT_EQ(Token(c.slot).ulSessionCount, 3u);
  }
}

TEST_F(TokenTest, SessionStatesFollowLoginLogoutAndClosing) {
  UseDb(Db::kPassword, "1234");
  const CK_SESSION_HANDLE ro = Open(2);
  const CK_SESSION_HANDLE rw = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  const CK_SESSION_HANDLE gen = Open(1);
  EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);

  // The login is made through the read-only session, but it moves both slot 2 sessions to their
  // user states, each keeping its own read-only or read-write kind. The slot 1 session stays
  // public.
  ASSERT_EQ(Login(ro, CKU_USER, "1234"), CKR_OK);
  EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS) << "login is per slot";
  EXPECT_EQ(State(gen), CKS_RO_PUBLIC_SESSION);
  const CK_SESSION_HANDLE later = Open(2);
  EXPECT_EQ(State(later), CKS_RO_USER_FUNCTIONS) << "a new session opens in the slot's state";

  // Any session of the slot can end the login: this logs out through rw although ro logged in.
  ASSERT_EQ(fl_->C_Logout(rw), CKR_OK);
  EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(fl_->C_Logout(rw), CKR_USER_NOT_LOGGED_IN);

  // Closing a session keeps the login; closing the last one ends it.
  ASSERT_EQ(Login(rw, CKU_USER, "1234"), CKR_OK);
  ASSERT_EQ(fl_->C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(fl_->C_CloseSession(later), CKR_OK);
  EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
  // rw is the last open session of slot 2, so the login ends with it and the next session opens
  // public, with no C_Logout.
  ASSERT_EQ(fl_->C_CloseSession(rw), CKR_OK);
  const CK_SESSION_HANDLE again = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(State(again), CKS_RW_PUBLIC_SESSION);

  // Closing all sessions of a slot logs it out and leaves the other slot.
  ASSERT_EQ(Login(again, CKU_USER, "1234"), CKR_OK);
  const CK_SESSION_HANDLE other = Open(2);
  ASSERT_EQ(fl_->C_CloseAllSessions(2), CKR_OK);
  CK_SESSION_INFO info{};
  EXPECT_EQ(fl_->C_GetSessionInfo(again, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_GetSessionInfo(other, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(Token(2).ulSessionCount, 0u);
  EXPECT_EQ(Token(2).ulRwSessionCount, 0u);
  // gen was opened on slot 1 at the start, so a valid state here shows that closing all sessions
  // of slot 2 did not touch it.
  EXPECT_EQ(State(gen), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(State(Open(2)), CKS_RO_PUBLIC_SESSION);
}

// ------------------------------------------------------------ login codes

TEST_F(TokenTest, LoginCodes) {
  // One character more than 255, the longest PIN that slot 2 reports.
  const std::string tooLong(256, 'p');
  // One login attempt: the database state and session it starts from, the credentials, and the
  // code and session state expected afterwards. A refused login must leave the session public.
  struct Case {
    const char* what;
    Db db;
    CK_SLOT_ID slot;
    bool rw;
    CK_USER_TYPE who;
    std::string pin;
    CK_RV rv;
    CK_STATE state;  // the session's state afterwards
  };
  // The officer gets in only while there is no password, with an empty PIN and a read-write
  // session; the user gets in only once a password record exists, even an empty one. The remaining
  // rows break one of these conditions or use a bad PIN or user type.
  const Case cases[] = {
      {"slot 1 has no login", Db::kPassword, 1, false, CKU_USER, "1234", CKR_USER_TYPE_INVALID, 0},
      {"user, right PIN", Db::kPassword, 2, false, CKU_USER, "1234", CKR_OK, CKS_RO_USER_FUNCTIONS},
      {"user, wrong PIN", Db::kPassword, 2, false, CKU_USER, "1235", CKR_PIN_INCORRECT, CKS_RO_PUBLIC_SESSION},
      {"user, empty PIN", Db::kPassword, 2, true, CKU_USER, "", CKR_PIN_INCORRECT, CKS_RW_PUBLIC_SESSION},
      {"officer with a password", Db::kPassword, 2, true, CKU_SO, "1234", CKR_USER_TYPE_INVALID,
       CKS_RW_PUBLIC_SESSION},
      {"unknown user type", Db::kPassword, 2, true, 7, "1234", CKR_USER_TYPE_INVALID, CKS_RW_PUBLIC_SESSION},
      {"PIN over 255", Db::kPassword, 2, true, CKU_USER, tooLong, CKR_PIN_LEN_RANGE, CKS_RW_PUBLIC_SESSION},
      {"empty password, empty PIN", Db::kEmptyPassword, 2, false, CKU_USER, "", CKR_OK, CKS_RO_USER_FUNCTIONS},
      {"empty password, a PIN", Db::kEmptyPassword, 2, false, CKU_USER, "x", CKR_PIN_INCORRECT,
       CKS_RO_PUBLIC_SESSION},
      {"no password, user", Db::kNoPassword, 2, true, CKU_USER, "", CKR_USER_TYPE_INVALID, CKS_RW_PUBLIC_SESSION},
      {"no password, officer read-only", Db::kNoPassword, 2, false, CKU_SO, "", CKR_USER_TYPE_INVALID,
       CKS_RO_PUBLIC_SESSION},
      {"no password, officer with a PIN", Db::kNoPassword, 2, true, CKU_SO, "x", CKR_PIN_INCORRECT,
       CKS_RW_PUBLIC_SESSION},
      {"no password, officer", Db::kNoPassword, 2, true, CKU_SO, "", CKR_OK, CKS_RW_SO_FUNCTIONS},
      {"no database, officer", Db::kNone, 2, true, CKU_SO, "", CKR_OK, CKS_RW_SO_FUNCTIONS},
      {"no database, user", Db::kNone, 2, true, CKU_USER, "", CKR_USER_TYPE_INVALID, CKS_RW_PUBLIC_SESSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets the slots up afresh for each row, so a login made in one row can't decide the result of
    // the next.
    UseDb(c.db, "1234");
    const CK_SESSION_HANDLE h = Open(c.slot, CKF_SERIAL_SESSION | (c.rw ? CKF_RW_SESSION : 0));
    // Passes the row's own string length, so the overlong PIN arrives with its full 256
    // characters.
    EXPECT_EQ(fl_->C_Login(h, c.who, Pin(c.pin.c_str()), c.pin.size()), c.rv);
    // Slot 1 has no login, so its row is judged by the return code alone.
    if (c.slot == 2) {
      EXPECT_EQ(State(h), c.state);
    }
    if (c.rv == CKR_OK) {
      // Repeating the same valid login must be refused as already logged in, not checked and
      // accepted again.
      EXPECT_EQ(fl_->C_Login(h, c.who, Pin(c.pin.c_str()), c.pin.size()), CKR_USER_ALREADY_LOGGED_IN);
      EXPECT_EQ(fl_->C_Logout(h), CKR_OK);
    }
  }
  // Has slot 2's top bit but a session number that was not given out, so the slot exists and the
  // session does not.
  EXPECT_EQ(fl_->C_Login(0x80000fffUL, CKU_USER, Pin(""), 0), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_Logout(0x80000fffUL), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(TokenTest, PinCodes) {
  const std::string tooLong(256, 'p');
  UseDb(Db::kNoPassword);
  const CK_SESSION_HANDLE gen = Open(1);
  const CK_SESSION_HANDLE rw = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  // Slot 1 reports a maximum PIN length of 0, and setting a PIN of 4 characters on it is refused
  // as out of range.
  EXPECT_EQ(fl_->C_InitPIN(gen, Pin("1234"), 4), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(fl_->C_SetPIN(gen, Pin(""), 0, Pin("1234"), 4), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(fl_->C_InitPIN(0x80000fffUL, Pin("1234"), 4), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(fl_->C_SetPIN(0x80000fffUL, Pin(""), 0, Pin("1234"), 4), CKR_SESSION_HANDLE_INVALID);
  // These two checks have to run before the officer logs in below, since they depend on the
  // session being public.
  EXPECT_EQ(fl_->C_InitPIN(rw, Pin("1234"), 4), CKR_USER_NOT_LOGGED_IN) << "only the security officer";
  EXPECT_EQ(fl_->C_SetPIN(rw, Pin(""), 0, Pin("1234"), 4), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(rw, CKU_SO, ""), CKR_OK);
  EXPECT_EQ(fl_->C_InitPIN(rw, Pin(tooLong.c_str()), 256), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(SECKEY_HasKeyDBPassword(db_.get()), SEC_FAILURE) << "nothing was set";
  ASSERT_EQ(fl_->C_InitPIN(rw, Pin("1234"), 4), CKR_OK);
  EXPECT_EQ(SECKEY_HasKeyDBPassword(db_.get()), SEC_SUCCESS);
  // C_InitPIN sets the first PIN only. The refusal must leave the stored password alone, which the
  // check against the hash of "1234" confirms.
  EXPECT_EQ(fl_->C_InitPIN(rw, Pin("5678"), 4), CKR_DEVICE_ERROR) << "the database has a password already";
  ks::keydbtest::Item pw = HashFor("1234");
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(db_.get(), pw.get()), SEC_SUCCESS);

  // Without a database the officer can log in but not set a PIN.
  UseDb(Db::kNone);
  const CK_SESSION_HANDLE nodb = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_EQ(Login(nodb, CKU_SO, ""), CKR_OK);
  EXPECT_EQ(fl_->C_InitPIN(nodb, Pin("1234"), 4), CKR_TOKEN_WRITE_PROTECTED);

  // With the empty password no login is needed to change it.
  UseDb(Db::kEmptyPassword);
  const CK_SESSION_HANDLE open = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  // The old PIN is right here and the session needs no login, so only the 256-character new PIN
  // can be the reason for the refusal.
  EXPECT_EQ(fl_->C_SetPIN(open, Pin(""), 0, Pin(tooLong.c_str()), 256), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(fl_->C_SetPIN(open, Pin("x"), 1, Pin("abc"), 3), CKR_PIN_INCORRECT);
  ASSERT_EQ(fl_->C_SetPIN(open, Pin(""), 0, Pin("abc"), 3), CKR_OK);
  EXPECT_EQ(Token(2).flags, 0x840cu) << "a non-empty PIN needs a login";
  // The change to "abc" did not log the session in. Knowing the old PIN is no longer enough: from
  // here on the user must log in before changing it.
  EXPECT_EQ(fl_->C_SetPIN(open, Pin("abc"), 3, Pin(""), 0), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(open, CKU_USER, "abc"), CKR_OK);
  // Going back to the empty PIN clears the login-required bit again, 0x840c to 0x8408.
  ASSERT_EQ(fl_->C_SetPIN(open, Pin("abc"), 3, Pin(""), 0), CKR_OK);
  EXPECT_EQ(Token(2).flags, 0x8408u);
}

// The first PIN is set by the security officer, the user logs in with it,
// and a change of PIN re-encrypts every stored key under the new one.
TEST_F(TokenTest, PinLifeCycleReencryptsStoredKeys) {
  UseDb(Db::kNoPassword);
  const CK_SESSION_HANDLE so = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  ASSERT_EQ(Login(so, CKU_SO, ""), CKR_OK);
  EXPECT_EQ(State(so), CKS_RW_SO_FUNCTIONS);
  ASSERT_EQ(fl_->C_InitPIN(so, Pin("first pin"), 9), CKR_OK);
  // Closing the officer's only session also logs the officer out. Without this the user login
  // below would meet a slot that is already logged in.
  ASSERT_EQ(fl_->C_CloseSession(so), CKR_OK);

  // Keys stored with the key database's own interface under the first PIN.
  const std::string keyDir = std::string(KS_SOURCE_DIR) + "/security/lib/key/testdata/";
  std::vector<ks::keydbtest::LowKey> keys;
  // The same hash serves as the database password and as the argument of the password callback
  // when keys are stored and read directly. It is kept so that the old password can be tried again
  // after the change.
  ks::keydbtest::Item first = HashFor("first pin");
  for (const char* file : {"rsa1024.p8.der", "dsa1024.p8.der"}) {
    keys.push_back(ks::keydbtest::LoadKey(keyDir + file));
    ASSERT_NE(keys.back(), nullptr) << file;
    // Keys are filed under their public value, and the loop after the PIN change derives the same
    // value to find them again.
    ks::keydbtest::Bytes pub = ks::keydbtest::PublicValue(keys.back().get());
    SECItem pubItem = ks::keydbtest::AsItem(pub);
    ASSERT_EQ(SECKEY_StoreKeyByPublicKey(db_.get(), keys.back().get(), &pubItem, const_cast<char*>(file),
                                         ks::keydbtest::CopyPassword, first.get()),
              SEC_SUCCESS);
  }

  const CK_SESSION_HANDLE user = Open(2, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  EXPECT_EQ(Login(user, CKU_USER, "wrong pin"), CKR_PIN_INCORRECT);
  EXPECT_EQ(fl_->C_SetPIN(user, Pin("first pin"), 9, Pin("second"), 6), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(Login(user, CKU_USER, "first pin"), CKR_OK);
  // Being logged in does not replace the old PIN: a wrong one is refused, and the stored keys stay
  // under the first PIN for the real change that follows.
  EXPECT_EQ(fl_->C_SetPIN(user, Pin("wrong pin"), 9, Pin("second"), 6), CKR_PIN_INCORRECT);
  ASSERT_EQ(fl_->C_SetPIN(user, Pin("first pin"), 9, Pin("second"), 6), CKR_OK);

  ks::keydbtest::Item second = HashFor("second");
  EXPECT_EQ(SECKEY_CheckKeyDBPassword(db_.get(), second.get()), SEC_SUCCESS);
  EXPECT_NE(SECKEY_CheckKeyDBPassword(db_.get(), first.get()), SEC_SUCCESS);
  for (const auto& k : keys) {
    ks::keydbtest::Bytes pub = ks::keydbtest::PublicValue(k.get());
    SECItem pubItem = ks::keydbtest::AsItem(pub);
    ks::keydbtest::LowKey now(SECKEY_FindKeyByPublicKey(db_.get(), &pubItem, ks::keydbtest::CopyPassword,
                                                        second.get()));
    ASSERT_NE(now, nullptr);
    // Compares the key's numbers and not just the lookup result, so a key that was found but
    // decrypted wrongly would still fail.
    EXPECT_EQ(ks::keydbtest::Numbers(now.get()), ks::keydbtest::Numbers(k.get()));
    ks::keydbtest::LowKey old(SECKEY_FindKeyByPublicKey(db_.get(), &pubItem, ks::keydbtest::CopyPassword,
                                                        first.get()));
    EXPECT_EQ(old, nullptr) << "the old PIN no longer opens the key";
  }

  // A new process (here: the slots set up again) logs in with the new PIN.
  UseDb(Db::kNone);
  db_.reset(SECKEY_OpenKeyDBFilename(path_.c_str(), PR_FALSE));
  SECKEY_SetDefaultKeyDB(db_.get());
  ASSERT_EQ(ks::pkcs11::ResetSlotsForTesting(), CKR_OK);
  const CK_SESSION_HANDLE next = Open(2);
  EXPECT_EQ(Login(next, CKU_USER, "first pin"), CKR_PIN_INCORRECT);
  EXPECT_EQ(Login(next, CKU_USER, "second"), CKR_OK);
}

// ----------------------------------------------------------- mechanisms

TEST_F(TokenTest, MechanismTable) {
  // Sized to the number of mechanisms expected in each slot. The count returned by the null-list
  // call is then passed back in as the capacity.
  std::vector<CK_MECHANISM_TYPE> all(84), priv(26);
  CK_ULONG n = 0;
  ASSERT_EQ(fl_->C_GetMechanismList(1, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 84u);
  ASSERT_EQ(fl_->C_GetMechanismList(1, all.data(), &n), CKR_OK);
  n = 0;
  ASSERT_EQ(fl_->C_GetMechanismList(2, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 26u);
  ASSERT_EQ(fl_->C_GetMechanismList(2, priv.data(), &n), CKR_OK);

  // Cursors into the two lists. They advance as the vector file is read, so each list must match
  // the file in order as well as in content, with slot 2 holding just the blocks marked for the
  // key slot.
  size_t row = 0, privRow = 0;
  const size_t blocks = ks::testing::VectorFile(std::string(KS_TESTDATA_DIR) + "/mechanisms.txt")
                            .ForEach([&](const ks::testing::VectorBlock& b) {
                              SCOPED_TRACE(b.Text("Name"));
                              const CK_MECHANISM_TYPE type = std::stoul(b.Text("Mechanism"), nullptr, 16);
                              const CK_FLAGS flags = std::stoul(b.Text("Flags"), nullptr, 16);
                              const bool keySlot = b.Text("KeySlot") == "yes";
                              // Guards the index below in case the file has more blocks than the
                              // list. A fatal assertion inside the lambda leaves only that block's
                              // call, not the whole test.
                              ASSERT_LT(row, all.size());
                              EXPECT_EQ(all[row++], type);
                              CK_MECHANISM_INFO info{};
                              ASSERT_EQ(fl_->C_GetMechanismInfo(1, type, &info), CKR_OK);
                              EXPECT_EQ(info.ulMinKeySize, static_cast<CK_ULONG>(b.Number("Min")));
                              EXPECT_EQ(info.ulMaxKeySize, static_cast<CK_ULONG>(b.Number("Max")));
                              EXPECT_EQ(info.flags, flags);
                              CK_MECHANISM_INFO info2{};
                              if (keySlot) {
                                ASSERT_LT(privRow, priv.size());
                                EXPECT_EQ(priv[privRow++], type);
                                ASSERT_EQ(fl_->C_GetMechanismInfo(2, type, &info2), CKR_OK);
                                EXPECT_EQ(info2.flags, flags);
                              } else {
                                EXPECT_EQ(fl_->C_GetMechanismInfo(2, type, &info2), CKR_MECHANISM_INVALID);
                              }
                            });
  // The counts catch what the loop can't: a file that is short or empty, or key slot entries that
  // no block matched.
  EXPECT_EQ(blocks, 84u);
  EXPECT_EQ(privRow, 26u);
  EXPECT_EQ(priv.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(priv.back(), CKM_PBE_SHA1_RC4_128);

  CK_MECHANISM_INFO info{};
  EXPECT_EQ(fl_->C_GetMechanismInfo(2, CKM_DES_CBC, &info), CKR_MECHANISM_INVALID);
  ASSERT_EQ(fl_->C_GetMechanismInfo(1, CKM_DES_CBC, &info), CKR_OK);
  // A DES key has the fixed size of 8 bytes, so the minimum and maximum are equal.
  EXPECT_EQ(info.ulMinKeySize, 8u);
  EXPECT_EQ(info.ulMaxKeySize, 8u);
  // In PKCS #11 flags this is encrypt 0x100, decrypt 0x200, wrap 0x20000 and unwrap 0x40000 added
  // together.
  EXPECT_EQ(info.flags, 0x60300u);
  EXPECT_EQ(fl_->C_GetMechanismInfo(1, CKM_KEY_WRAP_LYNKS, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(fl_->C_GetMechanismInfo(4, CKM_DES_CBC, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(fl_->C_GetMechanismInfo(3, CKM_DES_CBC, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(fl_->C_GetMechanismList(4, nullptr, &n), CKR_SLOT_ID_INVALID);
}

TEST_F(TokenTest, TooSmallMechanismListsAreNotWritten) {
  for (CK_SLOT_ID slot : {1ul, 2ul}) {
    SCOPED_TRACE(slot);
    const CK_ULONG want = slot == 1 ? 84 : 26;
    // One element more than the slot has mechanisms, filled with a marker, so that a write past
    // the real count can be seen.
    std::vector<CK_MECHANISM_TYPE> list(want + 1, 0xdeadUL);
    CK_ULONG n = want - 1;
    EXPECT_EQ(fl_->C_GetMechanismList(slot, list.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, want);
    for (CK_MECHANISM_TYPE t : list) EXPECT_EQ(t, 0xdeadUL);
    // A capacity of 0 with a real list is still a list that is too small; only a null list makes
    // the call a plain query for the count.
    n = 0;
    EXPECT_EQ(fl_->C_GetMechanismList(slot, list.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, want);
    // With one element too many the call succeeds, n falls back to the real count, and the last
    // element must keep its marker.
    n = want + 1;
    ASSERT_EQ(fl_->C_GetMechanismList(slot, list.data(), &n), CKR_OK);
    EXPECT_EQ(n, want);
    EXPECT_EQ(list[want], 0xdeadUL);
  }
}

}  // namespace
