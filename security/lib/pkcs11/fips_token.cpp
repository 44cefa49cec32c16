// The FIPS mode of the built-in token: a second function table whose entry
// points wrap the token's own. It offers slot 3 alone, and adds the power-up
// self test, the fatal-error state and the login gate described in token.h.
//
// The login that opens the gate is slot 3's own user login: nothing else is
// kept, so whatever ends that login (C_Logout, the close of the last
// session, C_CloseAllSessions) closes the gate as well. Every entry point
// that takes a session accepts only sessions of slot 3, so a session of
// another slot cannot be driven past the gate.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "security/lib/crypto/fips.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_internal.h"

namespace ks::pkcs11 {
namespace {

// Set by a failed start, a failed self test or a failed random generator;
// cleared by a C_Initialize that gets past its start.
std::atomic<bool> fatalError{false};

// The texts of the FIPS view, blank-padded and without NUL.
struct FipsLabels {
  // Holds all 64 bytes that FC_GetSlotInfo copies out. No terminator fits or is expected, so
  // string functions must not be run on it.
  char slotDescription[64];
  char privSlotDescription[64];  // kept for callers that configure it; no entry point shows it
  FipsLabels() {
    Set(slotDescription, "Kestrane Internal FIPS-140-1 Cryptographic Services");
    Set(privSlotDescription, "Kestrane FIPS-140-1 User Private Key Services");
  }
  // Fills the field with blanks first and then lays the text over them, so whatever the text does
  // not cover stays padded. The default slot text is 51 characters, which leaves 13 blanks; a text
  // longer than 64 is cut at 64. Taking the array by reference keeps sizeof field at 64, where a
  // plain pointer parameter would give the size of a pointer.
  static void Set(char (&field)[64], const char* text) {
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, text, std::min(std::strlen(text), sizeof field));
  }
};

// Built on first use, so PK11_ConfigureFIPS and FC_GetSlotInfo meet the same object whichever of
// them runs first, and the defaults are in place before a configured text replaces one.
FipsLabels& TheFipsLabels() {
  static FipsLabels labels;
  return labels;
}

// Release here pairs with the acquire in InFatal, so a thread that sees the flag also sees what
// was written before it was set. Setting it twice changes nothing.
void EnterFatal() { fatalError.store(true, std::memory_order_release); }
bool InFatal() { return fatalError.load(std::memory_order_acquire); }

// True while slot 3 has its user (not the security officer) logged in.
bool FipsUserLoggedIn() {
  InternalTokenSlot* slot = SlotFromID(kFipsSlotID);
  // A slot that does not exist, or that has no lock yet, counts as not logged in, so the full gate
  // stays shut instead of touching a null lock.
  if (slot == nullptr || slot->sessionLock == nullptr) return false;
  // Both flags are read under one hold of the lock, so they describe the same moment. The answer
  // is a snapshot: a logout on another thread can follow as soon as the lock is released.
  PR_Lock(slot->sessionLock);
  const bool user = slot->isLoggedIn && !slot->ssoLoggedIn;
  PR_Unlock(slot->sessionLock);
  return user;
}

// Decides from the handle's bits alone, without looking the session up, so a closed session of
// slot 3 still passes here and is left to the token. The private-slot bit overrides the other: a
// handle with both bits set is refused.
bool IsFipsSession(CK_SESSION_HANDLE h) { return (h & kPrivSlotBit) == 0 && (h & kFipsSlotBit) != 0; }

// Chosen per entry point: kFatal for what must work before the user's login, such as opening a
// session, logging in or digesting data, and kFull for work with objects and keys.
enum class Gate {
  kFatal,  // refused in the fatal state
  kFull,   // refused without the user's login, then in the fatal state
};

CK_RV Check(Gate gate) {
  // The login is tested before the fatal state, so a kFull call made with nobody logged in answers
  // CKR_USER_NOT_LOGGED_IN even when the token is in the fatal state. Only a logged-in user gets
  // CKR_DEVICE_ERROR from such a call.
  if (gate == Gate::kFull && !FipsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (InFatal()) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

CK_RV CheckSession(Gate gate, CK_SESSION_HANDLE h) {
  // The handle is judged last. A kFull call with a handle of another slot and no user logged in
  // therefore reports the missing login, not the bad handle.
  if (CK_RV rv = Check(gate); rv != CKR_OK) return rv;
  return IsFipsSession(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

// The gate, then the token's own entry point.
template <typename... Args>
CK_RV Through(Gate gate, CK_RV (*base)(CK_SESSION_HANDLE, Args...), CK_SESSION_HANDLE h, Args... args) {
  // Args is deduced both from the signature of base and from the values passed, and the two must
  // agree exactly. A call with a bare nullptr or an int literal for a CK_ULONG will not compile;
  // pass a variable of the parameter's own type. When the gate refuses, base is not called and the
  // output arguments are left untouched.
  if (CK_RV rv = CheckSession(gate, h); rv != CKR_OK) return rv;
  return base(h, args...);
}

// Templates are tested entry by entry: the token takes the last of repeated
// entries of a type, so a harmless first entry must not hide a later one.

// Refuses a template that asks for a key that is not sensitive.
CK_RV CheckSensitive(const CK_ATTRIBUTE* t, CK_ULONG count) {
  // A null template is accepted only with a count of 0, in which case the loop does not run and
  // the call succeeds.
  if (t == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    // A template that never mentions CKA_SENSITIVE passes: this check refuses only an explicit
    // request for a key in the clear.
    if (t[i].type != CKA_SENSITIVE) continue;
    if (t[i].pValue == nullptr || t[i].ulValueLen == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    // The value is a one-byte boolean, so its first byte decides. With the entries true, false the
    // second is refused; with false, true the first already is, although the token would go by the
    // last.
    if (static_cast<const unsigned char*>(t[i].pValue)[0] == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

// Refuses a template without a class, and private or secret keys given in
// the clear.
CK_RV CheckCreatedClass(const CK_ATTRIBUTE* t, CK_ULONG count) {
  if (t == nullptr && count != 0) return CKR_ARGUMENTS_BAD;
  bool found = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (t[i].type != CKA_CLASS) continue;
    found = true;
    // The exact length is required because the next step copies that many bytes. The copy through
    // memcpy also avoids assuming that the caller's pointer is aligned for a CK_OBJECT_CLASS.
    if (t[i].pValue == nullptr || t[i].ulValueLen != sizeof(CK_OBJECT_CLASS)) return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_OBJECT_CLASS cls;
    std::memcpy(&cls, t[i].pValue, sizeof cls);
    // An acceptable class does not end the loop. For the classes CKO_DATA, CKO_SECRET_KEY the
    // first entry sets found and the second is still refused.
    if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // An empty template ends here as well, with found still false.
  return found ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

// The random generator's own failure stops all cryptography; a bad argument
// or session does not.
CK_RV RandomResult(CK_RV rv) {
  // Through also answers CKR_DEVICE_ERROR when the gate finds the fatal state already set.
  // Entering it again is harmless, so the two sources need not be told apart.
  if (rv == CKR_DEVICE_ERROR) EnterFatal();
  return rv;
}

// ------------------------------------------------------------- the frame

CK_RV FC_Initialize(CK_VOID_PTR) {
  // The slot is set up only if the lower start succeeded. A failure of either skips the self test
  // and leaves the fatal state set, so gated calls are refused until a later FC_Initialize
  // succeeds.
  CK_RV rv = PK11_LowInitialize();
  if (rv == CKR_OK) rv = PK11_FipsSlotInitialize();
  if (rv != CKR_OK) {
    EnterFatal();
    return rv;
  }
  // Must come before the self test. Cleared afterwards, it would wipe out the fatal state that a
  // failed test has just set; cleared here, a new start can recover from an earlier failure.
  fatalError.store(false, std::memory_order_release);
  rv = pk11_fipsPowerUpSelfTest();
  if (rv != CKR_OK) EnterFatal();
  return rv;
}

// Runs without the gate, so a token in the fatal state can still be shut down. The fatal flag is
// not reset here and outlives the shutdown; FC_Initialize is the place that clears it.
CK_RV FC_Finalize(CK_VOID_PTR pReserved) { return KSC_Finalize(pReserved); }
CK_RV FC_GetInfo(CK_INFO_PTR pInfo) { return KSC_GetInfo(pInfo); }

// The token-present argument is ignored, as the one slot is listed either way. A null list asks
// for the count and gets 1. A list with room for 0 entries gets CKR_BUFFER_TOO_SMALL with the
// needed count of 1, and nothing is written to the list.
CK_RV FC_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (pSlotList == nullptr) {
    *pulCount = 1;
    return CKR_OK;
  }
  if (*pulCount < 1) {
    *pulCount = 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  pSlotList[0] = kFipsSlotID;
  *pulCount = 1;
  return CKR_OK;
}

// Slot 1's information under the FIPS slot description.
CK_RV FC_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (slotID != kFipsSlotID) return CKR_SLOT_ID_INVALID;
  // The caller's slot 3 is checked first and then replaced by the generic slot for the query. Only
  // the description is overwritten, and only on success; the other fields keep what the query
  // returned.
  const CK_RV rv = KSC_GetSlotInfo(kGenericSlotID, pInfo);
  if (rv == CKR_OK) std::memcpy(pInfo->slotDescription, TheFipsLabels().slotDescription, 64);
  return rv;
}

// Slot 2's token, which always needs a login here and has a generator; the
// session counts are slot 3's.
CK_RV FC_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (slotID != kFipsSlotID) return CKR_SLOT_ID_INVALID;
  const CK_RV rv = KSC_GetTokenInfo(kPrivKeySlotID, pInfo);
  if (rv != CKR_OK) return rv;
  // The flags are added to those already reported, so what the private key slot's token says about
  // itself is kept.
  pInfo->flags |= CKF_RNG | CKF_LOGIN_REQUIRED;
  // The counts just filled in belong to slot 2. They are zeroed first so that they cannot show
  // through when slot 3 has no slot structure or lock to read from.
  pInfo->ulSessionCount = 0;
  pInfo->ulRwSessionCount = 0;
  InternalTokenSlot* slot = SlotFromID(kFipsSlotID);
  if (slot != nullptr && slot->sessionLock != nullptr) {
    // One hold of the lock covers both counts, so the read-write count belongs to the same moment
    // as the total.
    PR_Lock(slot->sessionLock);
    pInfo->ulSessionCount = slot->sessionCount;
    pInfo->ulRwSessionCount = slot->rwSessionCount;
    PR_Unlock(slot->sessionLock);
  }
  return CKR_OK;
}

CK_RV FC_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  // Reads no session, so the bare Check is used and the slot is compared afterwards. In the fatal
  // state a wrong slot number is therefore answered with CKR_DEVICE_ERROR.
  if (CK_RV rv = Check(Gate::kFatal); rv != CKR_OK) return rv;
  if (slotID != kFipsSlotID) return CKR_SLOT_ID_INVALID;
  // The mechanisms offered are those of the generic slot; the list is passed on unfiltered, and
  // FC_GetMechanismInfo asks the same slot so that the two agree.
  return KSC_GetMechanismList(kGenericSlotID, pMechanismList, pulCount);
}

CK_RV FC_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (CK_RV rv = Check(Gate::kFatal); rv != CKR_OK) return rv;
  if (slotID != kFipsSlotID) return CKR_SLOT_ID_INVALID;
  return KSC_GetMechanismInfo(kGenericSlotID, type, pInfo);
}

// Refused whatever the arguments: the token cannot be initialized through this table, and the
// token's own function is not reached.
CK_RV FC_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return CKR_HOST_MEMORY; }

// The security officer's way to set the first user PIN; never the empty one.
CK_RV FC_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // The full gate would be wrong here: FipsUserLoggedIn is false while the security officer is
  // logged in, so it would refuse the very caller this is for. Whether that login exists is left
  // to KSC_InitPIN.
  if (!IsFipsSession(hSession)) return CKR_SESSION_HANDLE_INVALID;
  if (ulPinLen == 0) return CKR_PIN_LEN_RANGE;
  return KSC_InitPIN(hSession, pPin, ulPinLen);
}

// With the user's login, a change of PIN. Without it, only the way out of a
// database whose password is the empty one: the empty old PIN for a real
// new one (the token checks that the old PIN is the password and that the
// database needs no login); nobody is logged in by it.
CK_RV FC_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                CK_ULONG ulNewLen) {
  // With nobody logged in, an old PIN of 5 characters stops here with CKR_USER_NOT_LOGGED_IN,
  // while one of length 0 goes on to the remaining checks.
  if (!FipsUserLoggedIn() && ulOldLen != 0) return CKR_USER_NOT_LOGGED_IN;
  if (CK_RV rv = CheckSession(Gate::kFatal, hSession); rv != CKR_OK) return rv;
  // Holds for both ways in, so a logged-in user cannot go back to an empty password either.
  if (ulNewLen == 0) return CKR_PIN_LEN_RANGE;
  return KSC_SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen);
}

CK_RV FC_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                     CK_SESSION_HANDLE_PTR phSession) {
  // No session exists yet, so there is no handle to check; the slot number takes its place and
  // ensures that sessions opened through this table belong to slot 3.
  if (CK_RV rv = Check(Gate::kFatal); rv != CKR_OK) return rv;
  if (slotID != kFipsSlotID) return CKR_SLOT_ID_INVALID;
  return KSC_OpenSession(slotID, flags, pApplication, Notify, phSession);
}

CK_RV FC_CloseSession(CK_SESSION_HANDLE hSession) {
  // Closing is not gated: sessions can still be released in the fatal state or without a login.
  // Only the handle's slot is checked, as is the slot number in FC_CloseAllSessions.
  if (!IsFipsSession(hSession)) return CKR_SESSION_HANDLE_INVALID;
  return KSC_CloseSession(hSession);
}

CK_RV FC_CloseAllSessions(CK_SLOT_ID slotID) {
  if (slotID != kFipsSlotID) return CKR_SLOT_ID_INVALID;
  return KSC_CloseAllSessions(slotID);
}

CK_RV FC_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  const CK_RV rv = Through(Gate::kFatal, KSC_GetSessionInfo, hSession, pInfo);
  // The state is rewritten only after the token's call succeeded and while the user is logged in.
  // Without a login the public state stands as reported.
  if (rv != CKR_OK || !FipsUserLoggedIn()) return rv;
  // Raises the public states to the matching user states, read-only to read-only and read-write to
  // read-write. Other states pass unchanged, and the result of the first line is not one the
  // second looks for.
  if (pInfo->state == CKS_RO_PUBLIC_SESSION) pInfo->state = CKS_RO_USER_FUNCTIONS;
  if (pInfo->state == CKS_RW_PUBLIC_SESSION) pInfo->state = CKS_RW_USER_FUNCTIONS;
  return rv;
}

CK_RV FC_GetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state, CK_ULONG_PTR len) {
  return Through(Gate::kFatal, KSC_GetOperationState, h, state, len);
}

CK_RV FC_SetOperationState(CK_SESSION_HANDLE h, CK_BYTE_PTR state, CK_ULONG len, CK_OBJECT_HANDLE enc,
                           CK_OBJECT_HANDLE auth) {
  return Through(Gate::kFatal, KSC_SetOperationState, h, state, len, enc, auth);
}

// The user never logs in with an empty PIN. A repeated login runs the self
// test again before it answers.
CK_RV FC_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  if (CK_RV rv = CheckSession(Gate::kFatal, hSession); rv != CKR_OK) return rv;
  // Applies to CKU_USER alone; an empty PIN for any other user type is passed on for the token to
  // judge.
  if (userType == CKU_USER && ulPinLen == 0) return CKR_PIN_INCORRECT;
  const CK_RV rv = KSC_Login(hSession, userType, pPin, ulPinLen);
  // A first login and an ordinary failure return here, untested. Only the answer that the user is
  // already logged in leads on to the self test, which gives a caller a way to have it run on
  // demand without a restart.
  if (rv != CKR_USER_ALREADY_LOGGED_IN) return rv;
  const CK_RV test = pk11_fipsPowerUpSelfTest();
  if (test != CKR_OK) {
    // The login is not undone here, but the fatal state now refuses the gated calls, this function
    // included. The caller gets the test's own error in place of CKR_USER_ALREADY_LOGGED_IN.
    EnterFatal();
    return test;
  }
  return rv;
}

// Under the fatal gate only, so the security officer's login can end too.
CK_RV FC_Logout(CK_SESSION_HANDLE hSession) { return Through(Gate::kFatal, KSC_Logout, hSession); }

// ---------------------------------------------------------------- objects

CK_RV FC_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject) {
  if (CK_RV rv = CheckSession(Gate::kFull, hSession); rv != CKR_OK) return rv;
  // The class is checked after the gate and before the token sees the template, so a refused key
  // leaves no object behind. Keys enter through FC_UnwrapKey or are made by the generate and
  // derive calls below.
  if (CK_RV rv = CheckCreatedClass(pTemplate, ulCount); rv != CKR_OK) return rv;
  return KSC_CreateObject(hSession, pTemplate, ulCount, phObject);
}

CK_RV FC_CopyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  return Through(Gate::kFull, KSC_CopyObject, h, o, t, n, out);
}
CK_RV FC_DestroyObject(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o) { return Through(Gate::kFull, KSC_DestroyObject, h, o); }
CK_RV FC_GetObjectSize(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ULONG_PTR size) {
  return Through(Gate::kFull, KSC_GetObjectSize, h, o, size);
}
CK_RV FC_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  return Through(Gate::kFull, KSC_GetAttributeValue, h, o, t, n);
}
CK_RV FC_SetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  return Through(Gate::kFull, KSC_SetAttributeValue, h, o, t, n);
}
CK_RV FC_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  return Through(Gate::kFull, KSC_FindObjectsInit, h, t, n);
}
// The gate is passed again at each step of a search, not just at its start. If the user logs out
// between FC_FindObjectsInit and this call, the answer is CKR_USER_NOT_LOGGED_IN.
CK_RV FC_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR n) {
  return Through(Gate::kFull, KSC_FindObjects, h, out, max, n);
}
CK_RV FC_FindObjectsFinal(CK_SESSION_HANDLE h) { return Through(Gate::kFull, KSC_FindObjectsFinal, h); }

// ------------------------------------------------------------- operations

CK_RV FC_EncryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Through(Gate::kFull, KSC_EncryptInit, h, m, k);
}
CK_RV FC_Encrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_Encrypt, h, in, inLen, out, outLen);
}
// As with the other multi-part operations, each part passes the full gate anew, so a logout or a
// fatal error in mid-operation stops the parts that follow.
CK_RV FC_EncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_EncryptUpdate, h, in, inLen, out, outLen);
}
CK_RV FC_EncryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_EncryptFinal, h, out, outLen);
}
CK_RV FC_DecryptInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Through(Gate::kFull, KSC_DecryptInit, h, m, k);
}
CK_RV FC_Decrypt(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_Decrypt, h, in, inLen, out, outLen);
}
CK_RV FC_DecryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_DecryptUpdate, h, in, inLen, out, outLen);
}
CK_RV FC_DecryptFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_DecryptFinal, h, out, outLen);
}

// Digests need no login.
CK_RV FC_DigestInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m) { return Through(Gate::kFatal, KSC_DigestInit, h, m); }
CK_RV FC_Digest(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFatal, KSC_Digest, h, in, inLen, out, outLen);
}
CK_RV FC_DigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen) {
  return Through(Gate::kFatal, KSC_DigestUpdate, h, in, inLen);
}
// The exception among the digest calls: it feeds a key object into the digest, so it needs the
// user's login, while the calls that take plain data do not.
CK_RV FC_DigestKey(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE k) { return Through(Gate::kFull, KSC_DigestKey, h, k); }
CK_RV FC_DigestFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFatal, KSC_DigestFinal, h, out, outLen);
}

CK_RV FC_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Through(Gate::kFull, KSC_SignInit, h, m, k);
}
CK_RV FC_Sign(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_Sign, h, in, inLen, out, outLen);
}
CK_RV FC_SignUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen) {
  return Through(Gate::kFull, KSC_SignUpdate, h, in, inLen);
}
CK_RV FC_SignFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_SignFinal, h, out, outLen);
}
CK_RV FC_SignRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Through(Gate::kFull, KSC_SignRecoverInit, h, m, k);
}
CK_RV FC_SignRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_SignRecover, h, in, inLen, out, outLen);
}
// Verification takes the full gate like signing, since it too works with a key object of the
// token.
CK_RV FC_VerifyInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Through(Gate::kFull, KSC_VerifyInit, h, m, k);
}
CK_RV FC_Verify(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  return Through(Gate::kFull, KSC_Verify, h, in, inLen, sig, sigLen);
}
CK_RV FC_VerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen) {
  return Through(Gate::kFull, KSC_VerifyUpdate, h, in, inLen);
}
CK_RV FC_VerifyFinal(CK_SESSION_HANDLE h, CK_BYTE_PTR sig, CK_ULONG sigLen) {
  return Through(Gate::kFull, KSC_VerifyFinal, h, sig, sigLen);
}
CK_RV FC_VerifyRecoverInit(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE k) {
  return Through(Gate::kFull, KSC_VerifyRecoverInit, h, m, k);
}
CK_RV FC_VerifyRecover(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_VerifyRecover, h, in, inLen, out, outLen);
}

// The combined updates join a digest or signature step to a cipher step. The cipher half needs the
// login, so all four take the full gate, even the two that include a digest.
CK_RV FC_DigestEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                             CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_DigestEncryptUpdate, h, in, inLen, out, outLen);
}
CK_RV FC_DecryptDigestUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                             CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_DecryptDigestUpdate, h, in, inLen, out, outLen);
}
CK_RV FC_SignEncryptUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                           CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_SignEncryptUpdate, h, in, inLen, out, outLen);
}
CK_RV FC_DecryptVerifyUpdate(CK_SESSION_HANDLE h, CK_BYTE_PTR in, CK_ULONG inLen, CK_BYTE_PTR out,
                             CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_DecryptVerifyUpdate, h, in, inLen, out, outLen);
}

// ------------------------------------------------------------------- keys

CK_RV FC_GenerateKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                     CK_OBJECT_HANDLE_PTR out) {
  if (CK_RV rv = CheckSession(Gate::kFull, h); rv != CKR_OK) return rv;
  // Comes before the token's call, so no key is generated for a template that will be refused. A
  // template of 0 entries passes.
  if (CK_RV rv = CheckSensitive(t, n); rv != CKR_OK) return rv;
  return KSC_GenerateKey(h, m, t, n, out);
}

CK_RV FC_GenerateKeyPair(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub, CK_ULONG pubCount,
                         CK_ATTRIBUTE_PTR priv, CK_ULONG privCount, CK_OBJECT_HANDLE_PTR pubOut,
                         CK_OBJECT_HANDLE_PTR privOut) {
  if (CK_RV rv = CheckSession(Gate::kFull, h); rv != CKR_OK) return rv;
  // Only the private key's template is checked. The public one goes to the token as given, because
  // a public key has no secret to protect.
  if (CK_RV rv = CheckSensitive(priv, privCount); rv != CKR_OK) return rv;
  return KSC_GenerateKeyPair(h, m, pub, pubCount, priv, privCount, pubOut, privOut);
}

CK_RV FC_WrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE wrapping, CK_OBJECT_HANDLE key,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Through(Gate::kFull, KSC_WrapKey, h, m, wrapping, key, out, outLen);
}

CK_RV FC_UnwrapKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR in,
                   CK_ULONG inLen, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR out) {
  if (CK_RV rv = CheckSession(Gate::kFull, h); rv != CKR_OK) return rv;
  // The template describes the key that comes out, not the unwrapping key. The same rule as for
  // generated keys applies, so unwrapping cannot ask for a key in the clear.
  if (CK_RV rv = CheckSensitive(t, n); rv != CKR_OK) return rv;
  return KSC_UnwrapKey(h, m, unwrapping, in, inLen, t, n, out);
}

CK_RV FC_DeriveKey(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR t, CK_ULONG n,
                   CK_OBJECT_HANDLE_PTR out) {
  if (CK_RV rv = CheckSession(Gate::kFull, h); rv != CKR_OK) return rv;
  // A derived key is held to the same rule; the base key is only passed on by its handle.
  if (CK_RV rv = CheckSensitive(t, n); rv != CKR_OK) return rv;
  return KSC_DeriveKey(h, m, base, t, n, out);
}

CK_RV FC_SeedRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR seed, CK_ULONG len) {
  // Random calls need no login, only a session of slot 3 and no fatal state. The result goes
  // through RandomResult, so a device error while seeding counts as much as one while generating.
  return RandomResult(Through(Gate::kFatal, KSC_SeedRandom, h, seed, len));
}

CK_RV FC_GenerateRandom(CK_SESSION_HANDLE h, CK_BYTE_PTR out, CK_ULONG len) {
  return RandomResult(Through(Gate::kFatal, KSC_GenerateRandom, h, out, len));
}

CK_RV FC_GetFunctionStatus(CK_SESSION_HANDLE h) { return Through(Gate::kFull, KSC_GetFunctionStatus, h); }
CK_RV FC_CancelFunction(CK_SESSION_HANDLE h) { return Through(Gate::kFull, KSC_CancelFunction, h); }

// Has neither a session nor a slot to check on the way in, so it goes straight to the token, in
// the fatal state too.
CK_RV FC_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  return KSC_WaitForSlotEvent(flags, pSlot, pReserved);
}

// The entries are matched to CK_FUNCTION_LIST by position, after the leading version. Many
// neighbours share a signature, such as FC_EncryptInit and FC_DecryptInit, so swapping two of them
// would compile and call the wrong function. Keep the standard's order. The table is local to its
// namespace, and callers obtain it through FC_GetFunctionList.
CK_FUNCTION_LIST pk11_fipsTable = {
    {1, 10},
    OneCall<FC_Initialize>::Call,
    OneCall<FC_Finalize>::Call,
    OneCall<FC_GetInfo>::Call,
    OneCall<FC_GetFunctionList>::Call,
    OneCall<FC_GetSlotList>::Call,
    OneCall<FC_GetSlotInfo>::Call,
    OneCall<FC_GetTokenInfo>::Call,
    OneCall<FC_GetMechanismList>::Call,
    OneCall<FC_GetMechanismInfo>::Call,
    OneCall<FC_InitToken>::Call,
    OneCall<FC_InitPIN>::Call,
    OneCall<FC_SetPIN>::Call,
    OneCall<FC_OpenSession>::Call,
    OneCall<FC_CloseSession>::Call,
    OneCall<FC_CloseAllSessions>::Call,
    OneCall<FC_GetSessionInfo>::Call,
    OneCall<FC_GetOperationState>::Call,
    OneCall<FC_SetOperationState>::Call,
    OneCall<FC_Login>::Call,
    OneCall<FC_Logout>::Call,
    OneCall<FC_CreateObject>::Call,
    OneCall<FC_CopyObject>::Call,
    OneCall<FC_DestroyObject>::Call,
    OneCall<FC_GetObjectSize>::Call,
    OneCall<FC_GetAttributeValue>::Call,
    OneCall<FC_SetAttributeValue>::Call,
    OneCall<FC_FindObjectsInit>::Call,
    OneCall<FC_FindObjects>::Call,
    OneCall<FC_FindObjectsFinal>::Call,
    OneCall<FC_EncryptInit>::Call,
    OneCall<FC_Encrypt>::Call,
    OneCall<FC_EncryptUpdate>::Call,
    OneCall<FC_EncryptFinal>::Call,
    OneCall<FC_DecryptInit>::Call,
    OneCall<FC_Decrypt>::Call,
    OneCall<FC_DecryptUpdate>::Call,
    OneCall<FC_DecryptFinal>::Call,
    OneCall<FC_DigestInit>::Call,
    OneCall<FC_Digest>::Call,
    OneCall<FC_DigestUpdate>::Call,
    OneCall<FC_DigestKey>::Call,
    OneCall<FC_DigestFinal>::Call,
    OneCall<FC_SignInit>::Call,
    OneCall<FC_Sign>::Call,
    OneCall<FC_SignUpdate>::Call,
    OneCall<FC_SignFinal>::Call,
    OneCall<FC_SignRecoverInit>::Call,
    OneCall<FC_SignRecover>::Call,
    OneCall<FC_VerifyInit>::Call,
    OneCall<FC_Verify>::Call,
    OneCall<FC_VerifyUpdate>::Call,
    OneCall<FC_VerifyFinal>::Call,
    OneCall<FC_VerifyRecoverInit>::Call,
    OneCall<FC_VerifyRecover>::Call,
    OneCall<FC_DigestEncryptUpdate>::Call,
    OneCall<FC_DecryptDigestUpdate>::Call,
    OneCall<FC_SignEncryptUpdate>::Call,
    OneCall<FC_DecryptVerifyUpdate>::Call,
    OneCall<FC_GenerateKey>::Call,
    OneCall<FC_GenerateKeyPair>::Call,
    OneCall<FC_WrapKey>::Call,
    OneCall<FC_UnwrapKey>::Call,
    OneCall<FC_DeriveKey>::Call,
    OneCall<FC_SeedRandom>::Call,
    OneCall<FC_GenerateRandom>::Call,
    OneCall<FC_GetFunctionStatus>::Call,
    OneCall<FC_CancelFunction>::Call,
    OneCall<FC_WaitForSlotEvent>::Call,
};

}  // namespace
}  // namespace ks::pkcs11

// Works before FC_Initialize and in the fatal state, as it must: a caller reaches the other entry
// points through this table. The pointer is to static storage, so the caller does not free it.
extern "C" CK_RV FC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &ks::pkcs11::pk11_fipsTable;
  return CKR_OK;
}

// A null text, or one of another length, leaves the current label as it is. A text of 65
// characters is taken and its last one dropped; one of 64 is ignored. The copy writes no
// terminator, in keeping with the blank-padded fields.
extern "C" void PK11_ConfigureFIPS(const char* slotdes, const char* pslotdes) {
  ks::pkcs11::FipsLabels& l = ks::pkcs11::TheFipsLabels();
  // Exactly 64 characters and one more, of which the 64 are used.
  if (slotdes != nullptr && std::strlen(slotdes) == sizeof l.slotDescription + 1) {
    std::memcpy(l.slotDescription, slotdes, sizeof l.slotDescription);
  }
  if (pslotdes != nullptr && std::strlen(pslotdes) == sizeof l.privSlotDescription + 1) {
    std::memcpy(l.privSlotDescription, pslotdes, sizeof l.privSlotDescription);
  }
}
