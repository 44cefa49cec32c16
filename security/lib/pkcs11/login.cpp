// Logging tokens in: the process-wide password callback, the per-slot
// password policy, authentication transactions, logout, and the
// operations that check, set and change a token's passwords. Passwords are
// zeroed over their full length and freed after use; none is kept.
#include <atomic>
#include <cstring>

#include "platform/runtime/calendar.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// Authentication transactions: the counter both calls advance, and
// whether one is open (one at a time, process-wide).
std::atomic<int> authTransaction{1};
// Kept apart from the counter because both start and end advance that, so its value alone cannot
// tell whether a transaction is open.
std::atomic<bool> inTransaction{false};
// Installed at start-up before other threads run.
PK11PasswordFunc passwordFunc = nullptr;

// PR_Now counts microseconds, so a 5-minute policy becomes 300,000,000. The 64-bit type matters:
// from 36 minutes on the product would overflow a 32-bit int.
constexpr int64_t kMicrosPerMinute = 60 * 1000000LL;

// The PKCS #11 calls take a non-const pointer even for input. Nothing is copied, so the string
// must outlive the call.
CK_UTF8CHAR_PTR Pin(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

// The policy that applies: the slot's own, or the internal key slot's.
void EffectivePolicy(PK11SlotInfo* slot, int* askpw, int* timeout) {
  *askpw = slot->askPassword;
  *timeout = slot->pwTimeout;
  // Without this flag the slot follows the internal key slot; if that slot cannot be had, the
  // values set above stand.
  if ((slot->defaultFlags & SECMOD_OWN_PW_FLAG) != 0) return;
  PK11SlotInfo* def = PK11_GetInternalKeySlot();
  if (def == nullptr) return;
  *askpw = def->askPassword;
  *timeout = def->pwTimeout;
  PK11_FreeSlot(def);
}

// Returns -2 for a wrong password only, which tells PK11_DoPassword to ask again; other errors
// give SEC_FAILURE and end its loop. The password must not be null.
SECStatus CheckPassword(PK11SlotInfo* slot, const char* password) {
  const CK_ULONG len = std::strlen(password);
  // Taken before C_Login, so time spent inside the token already counts against the idle period.
  const PRTime start = PR_Now();
  // The login stamps are kept under the monitor with the login itself.
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_Login(slot->session, CKU_USER, Pin(password), len);
  // Only a login that really took place gets the current transaction number.
  // CKR_USER_ALREADY_LOGGED_IN renews the idle time below but leaves the old stamp.
  if (rv == CKR_OK) slot->authStamp = authTransaction.load();
  if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) slot->authTime = start;
  PK11_ExitSlotMonitor(slot);
  switch (rv) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
      return SEC_SUCCESS;
    case CKR_PIN_INCORRECT:
      PORT_SetError(SECERR_BAD_PASSWORD);
      return static_cast<SECStatus>(-2);
    default:
      PORT_SetError(PK11_MapError(rv));
      return SEC_FAILURE;
  }
}

void FreePassword(char* password) {
  if (password != nullptr) PORT_ZFree(password, std::strlen(password));
}

// The security officer's login in a read-write session. A token that
// refuses it while a read-only session is open (as the standard allows)
// gets the default session closed first; PK11_RestoreROSession reopens it.
CK_RV LoginSO(PK11SlotInfo* slot, CK_SESSION_HANDLE rw, const char* password) {
  const CK_ULONG len = password != nullptr ? std::strlen(password) : 0;
  const char* pw = password != nullptr ? password : "";
  CK_RV rv = slot->cryptoki->C_Login(rw, CKU_SO, Pin(pw), len);
  if (rv == CKR_SESSION_READ_ONLY_EXISTS) {
    // PK11_GetRWSession holds the monitor already when the module needs it.
    const bool take = !PK11_RWSessionHasLock(slot);
    if (take) PK11_EnterSlotMonitor(slot);
    // With no default session, or when it is the read-write one itself, there is nothing to close
    // and the first result stands.
    if (slot->session != 0 && slot->session != rw) {
      slot->cryptoki->C_CloseSession(slot->session);
      slot->session = 0;
      // The second argument is true where the monitor is held, as here, and false in PK11_Logout,
      // which has released it by then.
      pk11_CloseFreeSessions(slot, true);
      rv = slot->cryptoki->C_Login(rw, CKU_SO, Pin(pw), len);
    }
    if (take) PK11_ExitSlotMonitor(slot);
  }
  return rv;
}

}  // namespace

void PK11_SetPasswordFunc(PK11PasswordFunc func) { passwordFunc = func; }

// Advancing the counter makes earlier login stamps stale. With the counter at 1, a login is
// stamped 1; starting moves it to 2, so a slot with policy -1 must log in once more and is then
// covered until the end moves it to 3.
void PK11_StartAuthTransaction() {
  ++authTransaction;
  inTransaction = true;
}

void PK11_EndAuthTransaction() {
  ++authTransaction;
  inTransaction = false;
}

// Not a pure query: under policy 1 it logs an idle slot out, or renews its idle period, before
// asking the token for the session state.
PRBool PK11_IsLoggedIn(PK11SlotInfo* slot) {
  int askpw = 0, timeout = 0;
  EffectivePolicy(slot, &askpw, &timeout);
  CK_SESSION_INFO info{};
  PK11_EnterSlotMonitor(slot);
  if (askpw == 1) {
    const PRTime now = PR_Now();
    // The comparison is strict, so a check made exactly at the limit still counts as in time.
    if (slot->authTime + timeout * kMicrosPerMinute < now) {
      slot->cryptoki->C_Logout(slot->session);
      pk11_CloseFreeSessions(slot, true);
    } else {
      slot->authTime = now;  // every check while in use restarts the idle period
    }
  }
  const CK_RV rv = slot->cryptoki->C_GetSessionInfo(slot->session, &info);
  // A session the token no longer answers for is forgotten, and the slot counts as logged out.
  if (rv != CKR_OK) slot->session = 0;
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) return PR_FALSE;
  return info.state == CKS_RO_USER_FUNCTIONS || info.state == CKS_RW_USER_FUNCTIONS ||
                 info.state == CKS_RW_SO_FUNCTIONS
             ? PR_TRUE
             : PR_FALSE;
}

// Asks the callback until a password is accepted, the callback gives up with null, or an error
// other than a wrong password occurs. Each password returned is owned here and freed after one
// attempt.
SECStatus PK11_DoPassword(PK11SlotInfo* slot, PRBool loadCerts, void* pinArg) {
  if ((slot->tokenFlags & CKF_USER_PIN_INITIALIZED) == 0) {
    PORT_SetError(SECERR_IO);
    return SEC_FAILURE;
  }
  PRBool retry = PR_FALSE;
  bool tried = false;
  SECStatus rv = SEC_FAILURE;
  for (;;) {
    char* password = passwordFunc != nullptr ? passwordFunc(slot, retry, pinArg) : nullptr;
    if (password == nullptr) break;
    // The callback sees false on the first call and true after that, so it can tell a repeated
    // request from a new one.
    retry = PR_TRUE;
    tried = true;
    rv = CheckPassword(slot, password);
    FreePassword(password);
    if (rv != -2) break;
  }
  if (rv == SEC_SUCCESS) {
    // Certificates are read only after the login, and only for an external slot that has none yet,
    // so repeated logins do not load them again.
    if (loadCerts && !slot->internal && PK11_SlotCertCount(slot) == 0) PK11_ReadSlotCerts(slot);
    return pk11_CheckVerifyTest(slot);
  }
  // Reached when there is no callback or it declined at once. If it declined after a wrong
  // password, rv is still -2 and is returned below.
  if (!tried) {
    PORT_SetError(SECERR_BAD_PASSWORD);
    return SEC_FAILURE;
  }
  return rv;
}

SECStatus PK11_Authenticate(PK11SlotInfo* slot, PRBool loadCerts, void* pinArg) {
  if (!slot->loginRequired || PK11_IsLoggedIn(slot)) return SEC_SUCCESS;
  return PK11_DoPassword(slot, loadCerts, pinArg);
}

void PK11_HandlePasswordCheck(PK11SlotInfo* slot, void* pinArg) {
  if (!slot->loginRequired) return;
  int askpw = 0, timeout = 0;
  EffectivePolicy(slot, &askpw, &timeout);
  bool login = false;
  if (!PK11_IsLoggedIn(slot)) {
    login = true;
  } else if (askpw == -1) {
    PK11_EnterSlotMonitor(slot);
    // Policy -1 wants a fresh login for each operation, except when this slot already logged in
    // during the open transaction.
    const bool covered = inTransaction && slot->authStamp == authTransaction.load();
    if (!covered) {
      slot->cryptoki->C_Logout(slot->session);
      pk11_CloseFreeSessions(slot, true);
    }
    PK11_ExitSlotMonitor(slot);
    login = !covered;
  }
  // A failed login shows when the operation itself fails.
  if (login) PK11_DoPassword(slot, PR_TRUE, pinArg);
}

SECStatus PK11_SlotDBUpdate(PK11SlotInfo* slot) {
  if (slot->module == nullptr) return SEC_FAILURE;
  return SECMOD_AddPermDB(slot->module);
}

SECStatus PK11_SetSlotPWValues(PK11SlotInfo* slot, int askpw, int timeout) {
  slot->askPassword = askpw;
  slot->pwTimeout = timeout;
  // Without this flag EffectivePolicy would ignore the two values just stored.
  slot->defaultFlags |= SECMOD_OWN_PW_FLAG;
  return PK11_SlotDBUpdate(slot);
}

void PK11_GetSlotPWValues(PK11SlotInfo* slot, int* askpw, int* timeout) { EffectivePolicy(slot, askpw, timeout); }

SECStatus PK11_Logout(PK11SlotInfo* slot) {
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_Logout(slot->session);
  PK11_ExitSlotMonitor(slot);
  pk11_CloseFreeSessions(slot, false);
  if (rv == CKR_OK) return SEC_SUCCESS;
  PORT_SetError(PK11_MapError(rv));
  return SEC_FAILURE;
}

void PK11_LogoutAll() {
  SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
  // The read lock is held over the whole walk, and PK11_Logout takes each slot's monitor inside
  // it, so the lock order is module list first, then slot.
  SECMOD_GetReadLock(lock);
  for (SECMODModuleListElement* e = SECMOD_GetDefaultModuleList(); e != nullptr; e = e->next) {
    if (!e->module->loaded) continue;
    for (int i = 0; i < e->module->slotCount; ++i) PK11_Logout(e->module->slots[i]);
  }
  SECMOD_ReleaseReadLock(lock);
}

SECStatus PK11_CheckUserPassword(PK11SlotInfo* slot, const char* password) {
  const char* pw = password != nullptr ? password : "";
  const PRTime start = PR_Now();
  PK11_EnterSlotMonitor(slot);
  // Logging out first forces the token to check the PIN instead of answering
  // CKR_USER_ALREADY_LOGGED_IN. A wrong password therefore leaves the slot logged out.
  slot->cryptoki->C_Logout(slot->session);
  const CK_RV rv = slot->cryptoki->C_Login(slot->session, CKU_USER, Pin(pw), std::strlen(pw));
  if (rv == CKR_OK) {
    slot->authStamp = authTransaction.load();
    slot->authTime = start;
  }
  PK11_ExitSlotMonitor(slot);
  switch (rv) {
    case CKR_OK:
      return SEC_SUCCESS;
    case CKR_PIN_INCORRECT:
      PORT_SetError(SECERR_BAD_PASSWORD);
      return static_cast<SECStatus>(-2);
    default:
      PORT_SetError(PK11_MapError(rv));
      return SEC_FAILURE;
  }
}

// Tests the security officer's password by a login that is undone at once. The read-write session
// is handed back on success and failure alike.
SECStatus PK11_CheckSSOPassword(PK11SlotInfo* slot, const char* password) {
  const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
  if (rw == 0) return SEC_FAILURE;
  const CK_RV rv = LoginSO(slot, rw, password);
  SECStatus result = SEC_SUCCESS;
  if (rv == CKR_PIN_INCORRECT) {
    PORT_SetError(SECERR_BAD_PASSWORD);
    result = static_cast<SECStatus>(-2);
  } else if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    result = SEC_FAILURE;
  }
  slot->cryptoki->C_Logout(rw);
  PK11_RestoreROSession(slot, rw);
  return result;
}

// Checks length only, both limits included; a null password counts as length 0 and passes only if
// the minimum is 0.
SECStatus PK11_VerifyPW(PK11SlotInfo* slot, const char* password) {
  const size_t len = password != nullptr ? std::strlen(password) : 0;
  if (static_cast<size_t>(slot->minPinLen) <= len && len <= static_cast<size_t>(slot->maxPinLen)) return SEC_SUCCESS;
  PORT_SetError(SECERR_BAD_DATA);
  return SEC_FAILURE;
}

SECStatus PK11_InitPin(PK11SlotInfo* slot, const char* ssopw, const char* userpw) {
  const char* user = userpw != nullptr ? userpw : "";
  const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
  if (rw == 0) return SEC_FAILURE;
  CK_RV rv = LoginSO(slot, rw, ssopw);
  // C_InitPIN needs the security officer logged in on this session, so it is skipped when that
  // login failed.
  if (rv == CKR_OK) rv = slot->cryptoki->C_InitPIN(rw, Pin(user), std::strlen(user));
  slot->cryptoki->C_Logout(rw);
  PK11_RestoreROSession(slot, rw);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  // The slot's record of the token is refreshed before the user login, which uses the default
  // session and not the read-write one given back above.
  PK11_InitToken(slot, PR_TRUE);
  PK11_EnterSlotMonitor(slot);
  slot->cryptoki->C_Login(slot->session, CKU_USER, Pin(user), std::strlen(user));
  PK11_ExitSlotMonitor(slot);
  return SEC_SUCCESS;
}

SECStatus PK11_ChangePW(PK11SlotInfo* slot, const char* oldpw, const char* newpw) {
  const char* oldp = oldpw != nullptr ? oldpw : "";
  const char* newp = newpw != nullptr ? newpw : "";
  const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
  if (rw == 0) return SEC_FAILURE;
  const CK_RV rv = slot->cryptoki->C_SetPIN(rw, Pin(oldp), std::strlen(oldp), Pin(newp), std::strlen(newp));
  PK11_RestoreROSession(slot, rw);
  // Runs after a failed change too, and before the error is set, so the code the caller reads is
  // the one from C_SetPIN.
  PK11_InitToken(slot, PR_TRUE);
  if (rv == CKR_OK) return SEC_SUCCESS;
  // The built-in token answers CKR_FUNCTION_FAILED to a right old PIN when
  // its key database holds keys that open with neither PIN.
  PORT_SetError(rv == CKR_FUNCTION_FAILED && PK11_IsInternal(slot) ? SECERR_KEY_UNDER_OTHER_PASSWORD
                                                                    : PK11_MapError(rv));
  return SEC_FAILURE;
}

PRBool PK11_NeedPWInit() {
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  if (slot == nullptr) return PR_FALSE;
  // The token's flags follow its key database: read them afresh.
  CK_TOKEN_INFO info{};
  CK_FLAGS flags = slot->tokenFlags;
  if (PK11_GetTokenInfo(slot, &info) == SEC_SUCCESS) flags = info.flags;
  PK11_FreeSlot(slot);
  const bool needLogin = (flags & CKF_LOGIN_REQUIRED) != 0;
  const bool pinInitialized = (flags & CKF_USER_PIN_INITIALIZED) != 0;
  // True when the two flags disagree: a login is required but no PIN is set, or a PIN is set but
  // no login is required.
  return (needLogin && !pinInitialized) || (!needLogin && pinInitialized) ? PR_TRUE : PR_FALSE;
}

int PK11_GetMinimumPwdLength(PK11SlotInfo* slot) { return slot->minPinLen; }
