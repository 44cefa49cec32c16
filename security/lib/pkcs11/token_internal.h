// What the files of the built-in token share inside this directory: the
// slot and session records, the lookups and the KSC_ entry points the
// function table is built from.
#ifndef SECURITY_LIB_PKCS11_TOKEN_INTERNAL_H
#define SECURITY_LIB_PKCS11_TOKEN_INTERNAL_H

#include "platform/runtime/sync.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/util/types.h"

namespace ks::pkcs11 {

inline constexpr CK_SLOT_ID kGenericSlotID = 1;  // crypto services, no login
inline constexpr CK_SLOT_ID kPrivKeySlotID = 2;  // keys and certificates, login
inline constexpr CK_SLOT_ID kFipsSlotID = 3;     // the FIPS view of slot 2

inline constexpr CK_SESSION_HANDLE kPrivSlotBit = 0x80000000UL;
inline constexpr CK_SESSION_HANDLE kFipsSlotBit = 0x40000000UL;
// Session counters stay below both slot bits, so a handle never names
// another slot; they wrap to 1 and skip handles still in use.
inline constexpr CK_SESSION_HANDLE kSessionCounterMask = 0x3fffffffUL;

inline constexpr unsigned kObjectBuckets = 32;   // bucket = handle & 31
inline constexpr unsigned kSessionBuckets = 64;  // bucket = handle & 63

inline constexpr CK_ULONG kMaxPinLen = 255;

struct InternalTokenObject;
struct InternalTokenSession;

struct InternalTokenSlot {
  CK_SLOT_ID slotID;             // 1, 2 or 3
  PRLock* sessionLock;           // guards the session table, the counts, the counter and login fields
  PRLock* objectLock;            // guards the object table and the object counter
  SECItem* password;             // heap 20-byte hash of the logged-in user's PIN, or null
  bool isLoggedIn;               // a user or the security officer is logged in
  bool ssoLoggedIn;              // the security officer is logged in
  bool needLogin;                // the key database has a non-empty password (or none at all)
  bool DB_loaded;                // the key database has been imported into token objects
  CK_SESSION_HANDLE sessionIDCount;  // next session counter value (starts at 1)
  CK_ULONG sessionCount;         // open sessions
  CK_ULONG rwSessionCount;       // open read-write sessions
  CK_OBJECT_HANDLE tokenIDCount; // next object counter value (starts at 1)
  InternalTokenObject* tokObjects[kObjectBuckets];  // object table (chains)
  InternalTokenSession* head[kSessionBuckets];      // session table (chains)
};

struct InternalTokenSession {
  InternalTokenSession* next;    // chain in the slot's bucket
  InternalTokenSession* prev;
  CK_SESSION_HANDLE handle;
  int refCount;                  // the table's reference and one per lookup; under refLock
  PRLock* refLock;               // innermost lock
  PRLock* objectLock;            // guards the session-object list
  CK_SESSION_INFO info;          // slot ID, state, flags, device error 0; under the slot's session lock
  CK_NOTIFY notify;              // stored, never called
  CK_VOID_PTR appData;           // the application argument of notify
  InternalTokenSlot* slot;
  bool linked;                   // still in the slot's table; under the slot's session lock
};

// The slot record of a slot ID (1, 2, or 3 once the FIPS mode set it up),
// or null.
InternalTokenSlot* SlotFromID(CK_SLOT_ID slotID);
// The slot a session handle belongs to, from its bits alone.
InternalTokenSlot* SlotFromSessionHandle(CK_SESSION_HANDLE handle);
// The live session of a handle with one more reference, or null.
InternalTokenSession* SessionFromHandle(CK_SESSION_HANDLE handle);
// Drops one reference; the last one destroys the session.
void FreeSession(InternalTokenSession* session);

// Holds a looked-up session's reference for a scope.
class SessionRef {
 public:
  explicit SessionRef(CK_SESSION_HANDLE h) : s_(SessionFromHandle(h)) {}
  ~SessionRef() {
    if (s_ != nullptr) FreeSession(s_);
  }
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  InternalTokenSession* get() const { return s_; }
  InternalTokenSession* operator->() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  InternalTokenSession* s_;
};

// For tests only: closes every session of slots 1 and 2 and sets both slots
// up again from the process default key database, as the first
// C_Initialize of a process does.
CK_RV ResetSlotsForTesting();

}  // namespace ks::pkcs11

// The entry points of the token, in the order of the function table.
extern "C" {
CK_RV KSC_Initialize(CK_VOID_PTR pInitArgs);
CK_RV KSC_Finalize(CK_VOID_PTR pReserved);
CK_RV KSC_GetInfo(CK_INFO_PTR pInfo);
CK_RV KSC_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV KSC_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV KSC_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV KSC_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount);
CK_RV KSC_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);
CK_RV KSC_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel);
CK_RV KSC_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV KSC_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                 CK_ULONG ulNewLen);
CK_RV KSC_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                      CK_SESSION_HANDLE_PTR phSession);
CK_RV KSC_CloseSession(CK_SESSION_HANDLE hSession);
CK_RV KSC_CloseAllSessions(CK_SLOT_ID slotID);
CK_RV KSC_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);
CK_RV KSC_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV KSC_Logout(CK_SESSION_HANDLE hSession);
CK_RV KSC_GetFunctionStatus(CK_SESSION_HANDLE hSession);
CK_RV KSC_CancelFunction(CK_SESSION_HANDLE hSession);
CK_RV KSC_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
}

#endif  // SECURITY_LIB_PKCS11_TOKEN_INTERNAL_H
