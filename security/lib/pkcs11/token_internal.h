// What the files of the built-in token share inside this directory: the
// slot and session records, the lookups and the KSC_ entry points the
// function table is built from.
#ifndef SECURITY_LIB_PKCS11_TOKEN_INTERNAL_H
#define SECURITY_LIB_PKCS11_TOKEN_INTERNAL_H

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/runtime/sync.h"
#include "security/lib/crypto/internal.h"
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
struct TokenObjectIndex;
struct InternalTokenSearch;
struct InternalTokenContext;

struct InternalTokenSlot {
  CK_SLOT_ID slotID;             // 1, 2 or 3
  PRLock* sessionLock;           // guards the session table, the counts, the counter and login fields
  PRLock* objectLock;            // guards the object table, the object counter and the sessions' object lists
  SECItem* password;             // heap 20-byte hash of the logged-in user's PIN, or null
  bool isLoggedIn;               // a user or the security officer is logged in
  bool ssoLoggedIn;              // the security officer is logged in
  bool needLogin;                // the key database has a non-empty password (or none at all)
  bool DB_loaded;                // the key database has been imported into token objects
  CK_SESSION_HANDLE sessionIDCount;  // next session counter value (starts at 1)
  CK_ULONG sessionCount;         // open sessions
  CK_ULONG rwSessionCount;       // open read-write sessions
  CK_OBJECT_HANDLE tokenIDCount; // next object counter value (starts at 1)
  // Serialises the import of the key database with the token's own changes
  // of database records (token objects made or destroyed, certificates
  // brought in before login), so that an import never doubles an object made
  // meanwhile nor brings back a key deleted meanwhile. Outermost: taken
  // before the object, session and attribute locks, never under them.
  PRLock* importLock;
  // The token objects that stand for database records (certificates,
  // public and private keys) by class and public value, so that the objects
  // of a record are found without a walk of the table (FindTokenObjects).
  // Under the object lock; made at its first use, never freed.
  TokenObjectIndex* tokenIndex;
  InternalTokenObject* tokObjects[kObjectBuckets];  // object table (chains)
  InternalTokenSession* head[kSessionBuckets];      // session table (chains)
};

struct InternalTokenSession {
  InternalTokenSession* next;    // chain in the slot's bucket
  InternalTokenSession* prev;
  CK_SESSION_HANDLE handle;
  // The table's reference and one per lookup. A lookup takes its reference
  // under the slot's session lock, so that it never revives a session whose
  // last reference went.
  std::atomic<int> refCount;
  CK_SESSION_INFO info;          // slot ID, state, flags, device error 0; under the slot's session lock
  CK_NOTIFY notify;              // stored, never called
  CK_VOID_PTR appData;           // the application argument of notify
  InternalTokenSlot* slot;
  InternalTokenSearch* search;   // pending search, or null; under the slot's session lock
  // Head of the session's objects. Guarded by the slot's object lock, which
  // also guards the object table: an object leaves both in one step, so a
  // destroy and the end of its session never race over it.
  InternalTokenObject* objects;
  // The running operations: one encryption or decryption, and one digest,
  // signature or verification. Owned; freed when the operation ends or the
  // session goes.
  InternalTokenContext* encContext;
  InternalTokenContext* hashContext;
  // The wiped record of an ended operation, kept for the next one, or null.
  InternalTokenContext* spareContext;
};

// ---------------------------------------------------------------- objects

// Token objects carry bit 31 and their kind in bits 28-30.
inline constexpr CK_OBJECT_HANDLE kTokenBit = 0x80000000UL;
inline constexpr CK_OBJECT_HANDLE kTokenKindMask = 0xf0000000UL;
inline constexpr CK_OBJECT_HANDLE kTokenCert = 0x80000000UL;
inline constexpr CK_OBJECT_HANDLE kTokenPrivKey = 0x90000000UL;
inline constexpr CK_OBJECT_HANDLE kTokenPubKey = 0xa0000000UL;
// Object counters stay below the kind bits and skip handles in use.
inline constexpr CK_OBJECT_HANDLE kObjectCounterMask = 0x0fffffffUL;

inline constexpr unsigned kAttributeBuckets = 32;  // bucket = type & 31

inline constexpr CK_OBJECT_CLASS kClassUnknown = 0xffff;

// One attribute: its type and a heap copy of its value (zeroed before it is
// freed). Read and changed under the owning object's attribute lock.
struct InternalTokenAttribute {
  InternalTokenAttribute* next;
  CK_ATTRIBUTE attrib;  // type, value (or null), length
};

struct InternalTokenObject {
  InternalTokenObject* next;      // chain in the slot's object table
  InternalTokenObject* prev;
  InternalTokenObject* sessNext;  // the owning session's object list
  InternalTokenObject* sessPrev;
  InternalTokenSession* session;  // owner of a session object, else null
  CK_OBJECT_HANDLE handle;
  int refCount;                   // the table's reference and one per lookup; under refLock
  PRLock* refLock;
  PRLock* attributeLock;          // guards the attribute table
  InternalTokenSlot* slot;
  CK_OBJECT_CLASS objclass;       // kClassUnknown until known
  void* objectInfo;               // decoded form: SECKEYLowPublicKey, SECKEYLowPrivateKey, or null
  void (*infoFree)(void*);
  char* label;                    // heap copy of CKA_LABEL for token private keys, or null
  bool inDB;                      // backed by a record of the key (or certificate) database
  bool imported;                  // made by the token from database records, not by a caller
  bool wasDerived;                // made by key derivation
  // Made by key generation on the token (never outside it): the class rules
  // then set CKA_ALWAYS_SENSITIVE / CKA_NEVER_EXTRACTABLE from the key's
  // CKA_SENSITIVE / CKA_EXTRACTABLE, before a token key is stored.
  bool generated;
  // Made by C_CopyObject, holding its source's CKA_ALWAYS_SENSITIVE and
  // CKA_NEVER_EXTRACTABLE: the class rules keep them (the key never left the
  // token in the clear on the way).
  bool copied;
  // A generated token public key whose private key is not stored yet: no
  // record stands for it, and following the files leaves it in the slot.
  // Under the attribute lock once the object is in the slot.
  bool awaitingPair;
  // A token private key whose record keeps no subject: it and its public
  // keys show the subject of its newest user certificate, as every later
  // process does (pk11_FollowPairNames). Under the attribute lock.
  bool subjectOfCert;
  bool linked;                    // in the slot's table; under the slot's object lock
  // A token certificate or key linked into the slot: filed in the slot's
  // index (while it is linked) under the public value it stands for
  // (unsigned; a key's, or a certificate's key's). Both are set under the
  // slot's object lock before the object is reachable and never change
  // (the attributes the value comes from never do), so holders of a
  // reference read them without a lock.
  bool indexed;
  std::vector<unsigned char> publicValue;
  // A new token object whose database record a token object of the slot
  // stands for already (a certificate or a public key written again): that
  // object's handle, answered in place of a second object for one record,
  // which is then not added. 0 otherwise. Set by the class rules.
  CK_OBJECT_HANDLE existing;
  InternalTokenAttribute* head[kAttributeBuckets];
};

struct InternalTokenSearch {
  CK_OBJECT_HANDLE* handles;
  CK_ULONG size;   // handles found
  CK_ULONG index;  // next to return
};

// Frees an operation context: its key material is wiped (null accepted).
void FreeContext(InternalTokenContext* context);

// One whole encryption (or decryption) of `in` for a key wrap (or unwrap)
// through the session's cipher operation: the key must carry `usage`
// (CKA_WRAP, CKA_UNWRAP) in place of CKA_ENCRYPT / CKA_DECRYPT. The result
// replaces *out (wiped when released); the operation has ended either way.
CK_RV pk11_WrapCrypt(CK_SESSION_HANDLE h, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE hKey, bool encrypt,
                     CK_ATTRIBUTE_TYPE usage, const unsigned char* in, CK_ULONG inLen,
                     ks::crypto::SecureBytes* out);

// Frees a search (null accepted).
void FreeSearch(InternalTokenSearch* search);
// Unlinks and releases every object of a session that is being destroyed.
void DeleteSessionObjects(InternalTokenSession* session);
// Drops every object of a slot (for tests that set slots up again).
void DropSlotObjects(InternalTokenSlot* slot);

// True when private objects are visible and usable on the slot: it needs
// no login or is logged in.
bool SlotAllowsPrivate(InternalTokenSlot* slot);
// A copy of the slot's hashed PIN (SECITEM_ZfreeItem it), or null.
SECItem* CopySlotPassword(InternalTokenSlot* slot);
// The answer to a key-database write (a key stored, or re-encrypted with
// new attributes) under the slot's hashed PIN that failed, from the
// thread's error code. SECERR_BAD_PASSWORD while the slot's PIN no longer
// opens the database (another process changed the PIN since this one
// logged in): the slot is logged out, its sessions must log in with the
// PIN the database has now (a database whose password became the empty
// one needs no login, as at start), and the answer is
// CKR_USER_NOT_LOGGED_IN. Anything else: CKR_DEVICE_ERROR.
CK_RV pk11_KeyWriteFailure(InternalTokenSlot* slot);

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

// Whether the token takes an RSA, DSA or Diffie-Hellman key of these sizes:
// the bit length of `value` (the RSA modulus, the DSA or Diffie-Hellman
// prime; big-endian, leading zeros not counted) within the mechanism
// table's key-pair row of the type, and for DSA a subprime of exactly 160
// bits (its DSA is the one with SHA-1). CKR_KEY_SIZE_RANGE otherwise
// (CKR_ATTRIBUTE_VALUE_INVALID for a number that is empty or zero: no key
// at all); CKR_OK for other key types. A key of another size is refused wherever it would
// enter the token (created, copied, unwrapped, generated) and at every
// start that would use it (one a database of an earlier build holds).
CK_RV pk11_CheckKeySize(CK_KEY_TYPE keyType, const unsigned char* value, size_t len,
                        const unsigned char* subprime = nullptr, size_t subprimeLen = 0);

// Starts the algorithms: the random generator and the key database's
// encryption algorithm. CKR_DEVICE_ERROR when the generator cannot start.
CK_RV PK11_LowInitialize();

// Sets slot 3 up once per process, with its login decided from the process
// default key database as slot 2's is; later calls return the first call's
// result. Until it has succeeded, slot 3 is not reachable (SlotFromID).
CK_RV PK11_FipsSlotInitialize();

// For tests only: closes every session of slots 1 and 2 (and 3 once set up)
// and sets those slots up again from the process default key database, as
// the first C_Initialize of a process does.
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
CK_RV KSC_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                       CK_OBJECT_HANDLE_PTR phObject);
CK_RV KSC_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                     CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
CK_RV KSC_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
CK_RV KSC_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
CK_RV KSC_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount);
CK_RV KSC_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                            CK_ULONG ulCount);
CK_RV KSC_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV KSC_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG_PTR pulObjectCount);
CK_RV KSC_FindObjectsFinal(CK_SESSION_HANDLE hSession);
CK_RV KSC_GetFunctionStatus(CK_SESSION_HANDLE hSession);
CK_RV KSC_CancelFunction(CK_SESSION_HANDLE hSession);
CK_RV KSC_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
// The cryptographic operations (token_ops.cpp).
CK_RV KSC_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE);
CK_RV KSC_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV KSC_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV KSC_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR);
CK_RV KSC_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV KSC_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE);
CK_RV KSC_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV KSC_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV KSC_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV KSC_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV KSC_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG);
CK_RV KSC_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV KSC_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV KSC_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
CK_RV KSC_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
// Random numbers and new keys (token_keygen.cpp).
CK_RV KSC_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV KSC_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG);
CK_RV KSC_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR);
CK_RV KSC_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG,
                          CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR);
// Keys leaving and entering the token encrypted (token_wrap.cpp).
CK_RV KSC_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
CK_RV KSC_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                    CK_ULONG, CK_OBJECT_HANDLE_PTR);
// Keys derived from keys (token_derive.cpp).
CK_RV KSC_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR);
}

#endif  // SECURITY_LIB_PKCS11_TOKEN_INTERNAL_H
