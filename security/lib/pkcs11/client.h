// The PKCS #11 client layer: how the rest of the security library reaches
// every token (the built-in one and external modules) only through the
// module's Cryptoki function table.
//
// Slots. One reference-counted PK11SlotInfo per slot of a loaded module,
// made by the module loader (security/lib/pkcs11/modules.h): PK11_NewSlotInfo,
// PK11_InitSlot, PK11_LoadSlotList. A slot holds a claim on its module; the
// module goes with its last slot.
//
// Slot monitor. `sessionLock` is a plain, non-re-entrant lock that
// serialises the default session: it is taken around every Cryptoki call of
// a module that is not thread-safe, and around default-session use
// whatever the module says. No path takes it twice.
//
// Slot lists. Twelve process-wide per-mechanism lists, fed by the slots'
// default flags. An element holds a slot reference; its count is the list's
// own hold plus every iterator standing on it, so PK11_GetFirstSafe /
// PK11_GetNextSafe walk safely while other threads delete elements.
#ifndef SECURITY_LIB_PKCS11_CLIENT_H
#define SECURITY_LIB_PKCS11_CLIENT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/runtime/arena.h"
#include "platform/runtime/sync.h"
#include "platform/runtime/types.h"
#include "security/lib/key/key_records.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/pkcs11/pkcs11_types.h"
#include "security/lib/util/oid.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

struct CERTCertificateStr;

// Why a slot is disabled.
enum PK11DisableReasons : int {
  PK11_DIS_NONE = 0,
  PK11_DIS_USER_SELECTED = 1,        // disabled by the user
  PK11_DIS_COULD_NOT_INIT_TOKEN = 2, // the token could not be initialised
  PK11_DIS_TOKEN_VERIFY_FAILED = 3,  // the token failed the cipher self-check
  PK11_DIS_TOKEN_NOT_PRESENT = 4,    // permanent slot without a token
};

// Sessions a slot keeps for its contexts at most.
inline constexpr int kPK11FreeSessions = 8;

struct PK11SlotInfo {
  CK_FUNCTION_LIST_PTR cryptoki;   // the module's function table (not owned)
  SECMODModule* module;            // owning module (the slot holds a claim on it)
  PRBool needsSelfCheck;           // the ciphers must still be checked against the internal token
  PRBool permanent;                // not a removable device
  PRBool hardware;                 // a hardware slot
  PRBool internal;                 // belongs to the internal module
  PRBool disabled;                 // not usable
  int disableReason;               // PK11DisableReasons
  PRBool writeProtected;           // token is write protected
  PRBool loginRequired;            // token requires login
  PRBool hasRng;                   // token has a random generator
  PRBool rwDefaultSession;         // the default session is read-write (one-session tokens)
  PRBool moduleThreadSafe;         // the module may be called from several threads
  CK_FLAGS tokenFlags;             // token-information flags last read
  CK_SESSION_HANDLE session;       // default session, 0 when none
  PRLock* sessionLock;             // the slot monitor
  CK_SLOT_ID slotID;               // slot ID in the module
  uint32_t defaultFlags;           // default-mechanism and policy bits (modules.h)
  std::atomic<int> refCount;       // references held
  int askPassword;                 // 0 once, 1 after the time-out, -1 every time
  int pwTimeout;                   // idle time-out, minutes
  int authStamp;                   // authentication transaction of the last login
  int64_t authTime;                // time of the last login or password check (microseconds)
  int minPinLen;                   // PIN length limits from the token
  int maxPinLen;
  uint16_t series;                 // grows each time the token information is read; read and
                                   // bumped atomically (PK11_GetSlotSeries), as handshakes check
                                   // their keys against it while a token is re-read
  uint16_t wrapIndex;              // index of the current wrapping key, under the slot monitor
  CK_MECHANISM_TYPE wrapMechanism; // mechanism of the cached wrapping key, 0xffffffff when none
  CK_OBJECT_HANDLE wrapKeyHandle;  // the cached wrapping key, 0 when none
  uint16_t wrapSeries;             // the series the cached wrapping key was made in
  CK_SESSION_HANDLE wrapSession;   // the session the cache keeps open for that key's object,
                                   // 0 when the object lives in the default session
  CK_MECHANISM_TYPE* mechanisms;   // heap array of the token's mechanisms, under tokenLock
  int mechanismCount;              // under tokenLock
  std::atomic<uint64_t> mechanismBits[16];  // the list's mechanisms below 0x400, one bit each; written
                                           // under tokenLock, each word read alone without it
  CERTCertificateStr** certCache;  // heap array of certificate references read from the token,
  int certCount;                   // both under the cache lock (PK11_ReplaceSlotCerts)
  unsigned char serialNumber[16];  // as reported, blank padded; under tokenLock
  char slotLabel[65];              // slot description, trailing blanks removed
  char tokenLabel[33];             // token label, trailing blanks removed; under tokenLock
  PRLock* tokenLock;               // guards what a token read replaces while others read it:
                                   // the mechanism list, hasRng, serialNumber and tokenLabel.
                                   // A leaf lock: nothing is called while it is held.
  // Sessions that contexts gave back, for the next context to take instead
  // of opening one (pk11_TakeOpSession). They hold no operation and no
  // object. All three under freeLock, a leaf lock: sessions are opened and
  // closed outside it. freeEpoch grows each time the list is emptied (a
  // logout, a token read again, a token gone, the slot gone): a session
  // taken before that is closed when given back, never kept.
  CK_SESSION_HANDLE freeSessions[kPK11FreeSessions];
  int freeCount;
  uint32_t freeEpoch;
  PRLock* freeLock;
};

// One row of the default-mechanism table.
struct PK11DefaultArrayEntry {
  const char* name;
  uint32_t flag;
  CK_MECHANISM_TYPE mechanism;  // 0xffffffff: none
};
inline constexpr int num_pk11_default_mechanisms = 13;
extern const PK11DefaultArrayEntry PK11_DefaultArray[num_pk11_default_mechanisms];

struct PK11SlotListElement {
  PK11SlotListElement* next;
  PK11SlotListElement* prev;
  PK11SlotInfo* slot;  // a reference is held
  int refCount;        // the list's hold plus iterators on it, under the list lock
};

struct PK11SlotList {
  PK11SlotListElement* head;
  PK11SlotListElement* tail;
  PRLock* lock;
};

// ------------------------------------------------------- record, references

// A new slot with its creation values (both locks made), or null.
PK11SlotInfo* PK11_NewSlotInfo();
PK11SlotInfo* PK11_ReferenceSlot(PK11SlotInfo* slot);
void PK11_FreeSlot(PK11SlotInfo* slot);
// The last reference: sessions closed, certificates released, the module's
// claim given back, everything freed.
void PK11_DestroySlot(PK11SlotInfo* slot);
void PK11_EnterSlotMonitor(PK11SlotInfo* slot);
void PK11_ExitSlotMonitor(PK11SlotInfo* slot);

// ----------------------------------------------------------- initialisation

void PK11_InitSlot(SECMODModule* module, CK_SLOT_ID slotID, PK11SlotInfo* slot);
// Reads the token: information, mechanisms, default session, certificates.
// 0 / -1 with the mapped error. An external token needing no login then
// takes the cipher self-check, whose result it returns.
SECStatus PK11_InitToken(PK11SlotInfo* slot, PRBool loadCerts);
// Applies the saved settings of the slot's ID: flags, password policy and
// the slot lists (none when the user disabled the slot).
void PK11_LoadSlotList(PK11SlotInfo* slot, const SECMODSlotSettings* settings, int count);
// Re-reads the token's mechanism list. The new list is read aside and
// swapped in under tokenLock (the old one freed once out of reach); a list
// equal to the one held is dropped and the held one kept. Readers never
// see a freed or an empty list while the token is read again. A fill that
// finds the list grown since the count (CKR_BUFFER_TOO_SMALL) is asked for
// again a few times; when none gets through, the held list stays.
SECStatus PK11_ReadMechanismList(PK11SlotInfo* slot);
PRBool PK11_IsPresent(PK11SlotInfo* slot);
// Releases the slot's certificate cache.
void PK11_FreeSlotCerts(PK11SlotInfo* slot);
// The certificate caches of all slots are replaced and read under one lock,
// so that a cache is never released while another thread walks it.
// Installs a heap array (PORT_Alloc) of certificate references, taken over,
// as the slot's cache (null and 0: empty) and releases the one it replaces;
// a certificate of the released cache that the new one also holds keeps
// its slot.
void PK11_ReplaceSlotCerts(PK11SlotInfo* slot, CERTCertificateStr** cache, int count);
// New references to the cached certificates in cache order: a heap array
// (release each through the certificate table, then PORT_Free), or null
// with *count 0 when the cache is empty or no table is installed.
CERTCertificateStr** PK11_GetSlotCerts(PK11SlotInfo* slot, int* count);
// The number of cached certificates.
int PK11_SlotCertCount(PK11SlotInfo* slot);
// For CKM_VENDOR_RANDOM whether the token has a generator, else whether the
// mechanism is in the token's list; both read under tokenLock.
PRBool PK11_DoesMechanism(PK11SlotInfo* slot, CK_MECHANISM_TYPE type);
// The token's label (33 bytes, NUL-terminated) and serial number (16
// bytes) as last read, copied under tokenLock: never half of one token's
// and half of another's.
void PK11_CopyTokenIdentity(PK11SlotInfo* slot, char* label, unsigned char* serial);

// ------------------------------------------------------------- slot lists

// Makes the twelve default lists (once; later calls keep them): 0 / -1.
SECStatus PK11_InitSlotLists();
// The default list of a mechanism, or null.
PK11SlotList* PK11_GetSlotList(CK_MECHANISM_TYPE type);
PK11SlotList* PK11_NewSlotList();
void PK11_FreeSlotList(PK11SlotList* list);
// Puts a new element holding a reference to the slot at the head: 0 / -1.
SECStatus PK11_AddSlotToList(PK11SlotList* list, PK11SlotInfo* slot);
// Unlinks the element and drops the list's hold (an element no longer
// linked is left alone).
SECStatus PK11_DeleteSlotFromList(PK11SlotList* list, PK11SlotListElement* le);
// Appends source's chain to target (no locking) and empties source.
SECStatus PK11_MoveListToList(PK11SlotList* target, PK11SlotList* source);
// Iteration: each returned element is held until passed to
// PK11_GetNextSafe or PK11_FreeSlotListElement.
PK11SlotListElement* PK11_GetFirstSafe(PK11SlotList* list);
PK11SlotListElement* PK11_GetNextSafe(PK11SlotList* list, PK11SlotListElement* le, PRBool restart);
void PK11_FreeSlotListElement(PK11SlotList* list, PK11SlotListElement* le);
// The held element of the slot, or null.
PK11SlotListElement* PK11_FindSlotElement(PK11SlotList* list, PK11SlotInfo* slot);
SECStatus PK11_UpdateSlotAttribute(PK11SlotInfo* slot, const PK11DefaultArrayEntry* entry, PRBool add);
// Takes the slot out of every default list its flags name.
void PK11_ClearSlotList(PK11SlotInfo* slot);

// ---------------------------------------------------------------- accessors

PRBool PK11_IsDisabled(PK11SlotInfo* slot);
int PK11_GetDisabledReason(PK11SlotInfo* slot);
PRBool PK11_UserDisableSlot(PK11SlotInfo* slot);
PRBool PK11_UserEnableSlot(PK11SlotInfo* slot);
SECMODModule* PK11_GetModule(PK11SlotInfo* slot);
unsigned long PK11_GetDefaultFlags(PK11SlotInfo* slot);
PRBool PK11_IsReadOnly(PK11SlotInfo* slot);
PRBool PK11_IsHW(PK11SlotInfo* slot);
PRBool PK11_IsInternal(PK11SlotInfo* slot);
PRBool PK11_NeedLogin(PK11SlotInfo* slot);
PRBool PK11_IsFriendly(PK11SlotInfo* slot);
// Points into the slot. A token read again rewrites the label (under
// tokenLock) only when it changed, a token put in the slot's place or
// initialised anew; a caller that may race such a change takes a copy with
// PK11_CopyTokenIdentity.
char* PK11_GetTokenName(PK11SlotInfo* slot);
char* PK11_GetSlotName(PK11SlotInfo* slot);
int PK11_GetSlotSeries(PK11SlotInfo* slot);
// The index of the slot's current wrapping key, read under the slot monitor
// (PK11_SetWrapKey changes it there).
int PK11_GetCurrentWrapIndex(PK11SlotInfo* slot);
CK_SLOT_ID PK11_GetSlotID(PK11SlotInfo* slot);
uint32_t PK11_GetModuleID(PK11SlotInfo* slot);
PRBool PK11_NeedUserInit(PK11SlotInfo* slot);
SECStatus PK11_GetSlotInfo(PK11SlotInfo* slot, CK_SLOT_INFO* info);
SECStatus PK11_GetTokenInfo(PK11SlotInfo* slot, CK_TOKEN_INFO* info);

// ---------------------------------------------------------- choosing slots
//
// Walks over every module's slots hold the module-list read lock.

// Present slots (mechanism 0xffffffff: any) that may be used, as a new
// list: slots ready to use first, then friendly ones (certificates
// readable without login) that need a login, then the rest.
PK11SlotList* PK11_GetAllTokens(CK_MECHANISM_TYPE type, PRBool needRW, PRBool loadCerts);
// As PK11_GetAllTokens, without the slots that fail to log in.
PK11SlotList* PK11_GetPrivateKeyTokens(CK_MECHANISM_TYPE type, PRBool needRW, void* pinArg);
// The first present slot doing every mechanism, logged in when a
// mechanism other than random numbers and digests is asked for: a new
// reference, or null (-8127 when no other error was met).
PK11SlotInfo* PK11_GetBestSlotMultiple(const CK_MECHANISM_TYPE* types, int count, void* pinArg);
PK11SlotInfo* PK11_GetBestSlot(CK_MECHANISM_TYPE type, void* pinArg);
PRBool PK11_TokenExists(CK_MECHANISM_TYPE type);
// Null or "" gives the internal key slot; otherwise the first present slot
// with that token label, or null with -8127.
PK11SlotInfo* PK11_FindSlotByName(const char* name);
// The first present slot with these 16 serial-number bytes, or null.
PK11SlotInfo* PK11_FindSlotBySerial(const unsigned char* serial);
// The internal module's crypto slot, and its key slot (the FIPS variant's
// only slot): new references, or null.
PK11SlotInfo* PK11_GetInternalSlot();
PK11SlotInfo* PK11_GetInternalKeySlot();

// ------------------------------------------------------------------ sessions

// A read-only session for a context's operations: one the slot keeps free,
// else a new one; 0 when the token gives none. *epoch gets the slot's
// freeEpoch, which pk11_GiveBackOpSession wants back.
CK_SESSION_HANDLE pk11_TakeOpSession(PK11SlotInfo* slot, uint32_t* epoch);
// A session from pk11_TakeOpSession whose operation has ended: kept for the
// next context when the list has room and was not emptied since it was
// taken, else closed. `healthy` false (the token answered that the session
// or the device is gone) closes it.
void pk11_GiveBackOpSession(PK11SlotInfo* slot, CK_SESSION_HANDLE session, uint32_t epoch, bool healthy);
// Closes the sessions the slot keeps and advances freeEpoch. `monitorHeld`:
// the caller holds the slot monitor (it is taken otherwise for a module
// that is not thread-safe).
void pk11_CloseFreeSessions(PK11SlotInfo* slot, bool monitorHeld);

// A read-write session, 0 on failure (error set). When the module is not
// thread-safe, or the default session is the read-write one, the slot
// monitor stays held until PK11_RestoreROSession: the caller must not take
// it meanwhile (PK11_RWSessionHasLock).
CK_SESSION_HANDLE PK11_GetRWSession(PK11SlotInfo* slot);
void PK11_RestoreROSession(PK11SlotInfo* slot, CK_SESSION_HANDLE rwsession);
PRBool PK11_RWSessionHasLock(PK11SlotInfo* slot);

// ------------------------------------------------ objects, attributes, random

// One attribute's value into result (from the arena, else the heap): 0 / -1.
SECStatus PK11_ReadAttribute(PK11SlotInfo* slot, CK_OBJECT_HANDLE id, CK_ATTRIBUTE_TYPE type, PLArenaPool* arena,
                             SECItem* result);
// Fills the template's values (buffers from the arena, else the heap);
// on failure nothing stays allocated and the value pointers are cleared.
CK_RV PK11_GetAttributes(PLArenaPool* arena, PK11SlotInfo* slot, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE* attr, int count);
SECStatus PK11_DestroyObject(PK11SlotInfo* slot, CK_OBJECT_HANDLE object);
SECStatus PK11_DestroyTokenObject(PK11SlotInfo* slot, CK_OBJECT_HANDLE object);
SECStatus PK11_SeedRandom(PK11SlotInfo* slot, unsigned char* data, int len);
SECStatus PK11_GenerateRandom(unsigned char* data, int len);

// -------------------------------------------------------- login, passwords

// The password callback: (slot, retry, PIN argument) -> a NUL-terminated
// heap password, which the layer zeroes and frees, or null to give up.
using PK11PasswordFunc = char* (*)(PK11SlotInfo* slot, PRBool retry, void* arg);
// Installed before threads start; the last one wins.
void PK11_SetPasswordFunc(PK11PasswordFunc func);
// Logs the slot in when its token needs it and it is not logged in: 0,
// -1, or -2 (the last password tried was wrong).
SECStatus PK11_Authenticate(PK11SlotInfo* slot, PRBool loadCerts, void* pinArg);
// The password policy, run before each use of a private key.
void PK11_HandlePasswordCheck(PK11SlotInfo* slot, void* pinArg);
PRBool PK11_IsLoggedIn(PK11SlotInfo* slot);
// The login loop: asks the callback until a password is right, it gives
// up, or a login fails otherwise. 0, -1 (-8177 when it gave up at once),
// -2 (-8177: it gave up after a wrong password).
SECStatus PK11_DoPassword(PK11SlotInfo* slot, PRBool loadCerts, void* pinArg);
// One password covers the private-key uses between these two calls under
// the ask-every-time policy.
void PK11_StartAuthTransaction();
void PK11_EndAuthTransaction();
// The slot's own password policy, stored in its module's record.
SECStatus PK11_SetSlotPWValues(PK11SlotInfo* slot, int askpw, int timeout);
// The slot's policy, or the internal key slot's when it has none of its
// own.
void PK11_GetSlotPWValues(PK11SlotInfo* slot, int* askpw, int* timeout);
SECStatus PK11_SlotDBUpdate(PK11SlotInfo* slot);
SECStatus PK11_Logout(PK11SlotInfo* slot);
void PK11_LogoutAll();
// 0, -1, or -2 with -8177 for a wrong password.
SECStatus PK11_CheckUserPassword(PK11SlotInfo* slot, const char* password);
SECStatus PK11_CheckSSOPassword(PK11SlotInfo* slot, const char* password);
// 0 when the length is within the token's limits, else -1 with -8190.
SECStatus PK11_VerifyPW(PK11SlotInfo* slot, const char* password);
// Sets the user PIN with the security officer's password (null: empty).
SECStatus PK11_InitPin(PK11SlotInfo* slot, const char* ssopw, const char* userpw);
SECStatus PK11_ChangePW(PK11SlotInfo* slot, const char* oldpw, const char* newpw);
// The internal key slot's key database has no password yet (or an empty
// one).
PRBool PK11_NeedPWInit();
int PK11_GetMinimumPwdLength(PK11SlotInfo* slot);

// ---------------------------------------------------- mechanism tables
//
// Mechanisms no built-in list names take the run-time table's entry, or
// the default one (generic secret, its key generation, block size 8, IV
// length 8).

// Appends a run-time entry (nothing when out of memory).
void PK11_AddMechanismEntry(CK_MECHANISM_TYPE type, CK_KEY_TYPE key, CK_MECHANISM_TYPE keyGen, int ivLen,
                            int blockSize);
// The key length in bytes matters for triple DES only (16: two-key).
CK_KEY_TYPE PK11_GetKeyType(CK_MECHANISM_TYPE type, unsigned long len);
CK_MECHANISM_TYPE PK11_GetKeyGen(CK_MECHANISM_TYPE type);
// The parameter matters for RC5 only (its word size).
int PK11_GetBlockSize(CK_MECHANISM_TYPE type, const SECItem* params);
int PK11_GetIVLength(CK_MECHANISM_TYPE type);
// A new heap parameter item (SECITEM_FreeItem with the item) from an IV
// (or none), or null when out of memory.
SECItem* PK11_ParamFromIV(CK_MECHANISM_TYPE type, const SECItem* iv);
// The IV inside a parameter, or null with *len 0.
unsigned char* PK11_IVFromParam(CK_MECHANISM_TYPE type, const SECItem* param, int* len);
// The padded variant of a CBC mechanism; others unchanged.
CK_MECHANISM_TYPE PK11_GetPadMechanism(CK_MECHANISM_TYPE type);
// A new heap item: the data padded up to whole blocks, each pad byte the
// pad length (none when the data is whole blocks already).
SECItem* PK11_BlockData(const SECItem* data, unsigned long size);
// The OID tag of a PBE mechanism, or 0.
int pk11_MapPBEMechanismTypeToAlgtag(CK_MECHANISM_TYPE type);
// RC2 version numbers and effective key bits.
int pk11_rc2_map(int version);
int pk11_rc2_unmap(int bits);
// The mechanism of an OID tag, or 0xffffffff for an unknown tag.
CK_MECHANISM_TYPE PK11_AlgtagToMechanism(SECOidTag tag);
// Mechanism parameters from an algorithm identifier's parameters (outside
// input): a new heap item, or null for parameters that do not decode or do
// not hold what the mechanism needs (an RC2 IV of other than 8 bytes, an
// RC5 IV of other than one block). PBE parameters are a CK_PBE_PARAMS with
// a heap copy of the salt: free them with PK11_DestroyPBEParams.
SECItem* PK11_ParamFromAlgid(const SECAlgorithmID* algid);
// An algorithm identifier in the arena from a tag and mechanism
// parameters: 0 / -1.
SECStatus PK11_ParamToAlgid(SECOidTag tag, const SECItem* param, PLArenaPool* arena, SECAlgorithmID* algid);
// Frees a PBE parameter item with its salt and IV.
void PK11_DestroyPBEParams(SECItem* param);
// The cipher mechanism that runs a PBE mechanism, with its parameter (a
// heap block, PORT_Free) built from the PBE parameters' IV, which is
// derived from the password first when the parameters have none.
CK_RV PK11_MapPBEMechanismToCryptoMechanism(CK_MECHANISM* pbeMechanism, CK_MECHANISM* cryptoMechanism,
                                            const SECItem* password, PRBool faulty3DES);
// The slot's preferred wrapping mechanism, or 0xffffffff.
CK_MECHANISM_TYPE PK11_GetBestWrapMechanism(PK11SlotInfo* slot);
// The token's largest key size for the mechanism, as C_GetMechanismInfo
// gives it, or 0 (failure, or one size only). Meant for the symmetric
// mechanisms whose keys PK11_KeyGen makes (the SSL wrapping key): the
// built-in token gives their sizes in bytes, but those of its RSA, DSA and
// Diffie-Hellman mechanisms in bits, as the standard has them.
int PK11_GetBestKeyLength(PK11SlotInfo* slot, CK_MECHANISM_TYPE type);

// Presence with or without reading the token's certificates.
PRBool pk11_IsPresentCertLoad(PK11SlotInfo* slot, PRBool loadCerts);
// Reads the token's certificates into the slot's cache (through the
// certificate table of cert_ops.h; nothing without one).
void PK11_ReadSlotCerts(PK11SlotInfo* slot);

// A NUL-terminated copy of fixed-width blank-padded text without its
// trailing blanks: from the arena when given, else into space (length + 1
// bytes) when given, else from the heap (PORT_Free). Null when out of memory.
char* PK11_MakeString(PLArenaPool* arena, char* space, const char* staticString, int stringLen);

// ------------------------------------------------------ asymmetric keys
//
// A private-key record names an object on its (referenced) slot; a public
// key is a value that is put on a token when an operation needs it, and
// stays bound to that slot's object until imported elsewhere or released.
// Numbers go to tokens unsigned (leading zero bytes dropped) and come back
// with a zero byte in front when their top bit is set. Operations run in a
// session of their own when the token gives one, else in the default
// session under the slot monitor.

// The RSA key-pair parameters.
struct PK11RSAKeyPairParams {
  int32_t modulusBits;
  uint32_t publicExponent;
};

// Signature mechanism of a key type: RSA -> CKM_RSA_PKCS, DSA and Fortezza
// -> CKM_DSA, others 0xffffffff. Wrap mechanism: RSA -> CKM_RSA_PKCS.
CK_MECHANISM_TYPE pk11_mapSignKeyType(KeyType keyType);
CK_MECHANISM_TYPE pk11_mapWrapKeyType(KeyType keyType);
// Drops the value's leading zero bytes (pointer moved, length reduced).
void pk11_SignedToUnsigned(CK_ATTRIBUTE* attrib);

// Puts the public key on the slot as a session object and binds the record
// to it (the same slot's object is reused): the handle, or 0 with the error
// set (-8178 for a key type no token holds).
CK_OBJECT_HANDLE PK11_ImportPublicKey(PK11SlotInfo* slot, SECKEYPublicKey* pubKey);
// The same as a token object when isToken; a binding to another slot is
// dropped first (its object destroyed when it is a session object: token
// objects are never removed by a key record).
CK_OBJECT_HANDLE pk11_ImportTokenPublicKey(PK11SlotInfo* slot, SECKEYPublicKey* pubKey, PRBool isToken);
// A new record bound to the slot's public-key object (key type 0: read from
// the object), or null.
SECKEYPublicKey* PK11_ExtractPublicKey(PK11SlotInfo* slot, KeyType keyType, CK_OBJECT_HANDLE id);
// A new private-key record for the object (key type 0: type and temporary
// flag read from the object), holding a slot reference; null when out of
// memory.
SECKEYPrivateKey* PK11_MakePrivKey(PK11SlotInfo* slot, KeyType keyType, PRBool isTemp, CK_OBJECT_HANDLE privID,
                                   void* wincx);
// A new reference to the key's slot.
PK11SlotInfo* PK11_GetSlotFromPrivateKey(SECKEYPrivateKey* key);
// Bytes a signature of the key takes: the RSA modulus length (256 when it
// cannot be read), 40 for DSA; 0 with -8152 for other types.
int PK11_SignatureLen(SECKEYPrivateKey* key);
// The RSA modulus length without a leading zero byte; -1 with the error
// set for other types or a failed read.
int PK11_GetPrivateModulusLen(SECKEYPrivateKey* key);
// A copy of the object on the same slot (C_CopyObject), or 0.
CK_OBJECT_HANDLE PK11_CopyKey(PK11SlotInfo* slot, CK_OBJECT_HANDLE srcObject);
// The object's boolean attribute; false when it cannot be read.
PRBool PK11_HasAttributeSet(PK11SlotInfo* slot, CK_OBJECT_HANDLE id, CK_ATTRIBUTE_TYPE type);
// C_CreateObject: a token object in a read-write session, a session object
// in the default session (where it outlives the call): 0 / -1.
SECStatus PK11_CreateNewObject(PK11SlotInfo* slot, CK_ATTRIBUTE* theTemplate, int count, CK_OBJECT_HANDLE* objectID);

// Makes a key pair (RSA: PK11RSAKeyPairParams; DSA: SECKEYPQGParams; DH:
// SECKEYDHParams) and checks it by a pairwise encryption and signature.
// A slot without the mechanism gets a pair made on the internal slot and
// copied over. The private key, with the public key through pubk; null
// with the error set (pubk null).
SECKEYPrivateKey* PK11_GenerateKeyPair(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, void* param,
                                       SECKEYPublicKey** pubk, PRBool isPerm, PRBool isSensitive, void* wincx);
// The pair's encryption and signature tests: 0, or -1 with the error set
// (-8152 ciphertext equal to the message, -8178 a wrong decryption).
SECStatus pk11_PairwiseConsistencyCheck(SECKEYPublicKey* pubKey, SECKEYPrivateKey* privKey, CK_MECHANISM* mech,
                                        void* wincx);
// The private key's values created as a new object on the slot (and the
// public key, when given, as an object there that the record does not
// keep): the new record, or null.
SECKEYPrivateKey* pk11_loadPrivKey(PK11SlotInfo* slot, SECKEYPrivateKey* privKey, SECKEYPublicKey* pubKey,
                                   PRBool isPerm, PRBool isSensitive);

// Signature of a hash (RSA: a DigestInfo; DSA: 20 bytes). sig->len is the
// capacity in, the length out; a capacity below PK11_SignatureLen is
// refused (-8189) before the token is called.
SECStatus PK11_Sign(SECKEYPrivateKey* key, SECItem* sig, SECItem* hash);
SECStatus PK11_Verify(SECKEYPublicKey* key, SECItem* sig, SECItem* hash, void* wincx);
// dsig->len is the capacity in (at least the modulus length), the length out.
SECStatus PK11_VerifyRecover(SECKEYPublicKey* key, SECItem* sig, SECItem* dsig, void* wincx);
// Raw RSA with the private key; maxLen below the modulus length is refused.
SECStatus PK11_PubDecryptRaw(SECKEYPrivateKey* key, unsigned char* data, unsigned* outLen, unsigned maxLen,
                             unsigned char* enc, unsigned encLen);
// Raw RSA with the public key; enc holds at least dataLen bytes.
SECStatus PK11_PubEncryptRaw(SECKEYPublicKey* key, unsigned char* enc, unsigned char* data, unsigned dataLen,
                             void* wincx);

// Key records bound to tokens. A temporary, sensitive RSA pair (exponent
// 65537) on the best slot for RSA key generation.
SECKEYPrivateKey* SECKEY_CreateRSAPrivateKey(int keySizeInBits, SECKEYPublicKey** pubk, void* cx);
// Null accepted. A temporary key's object is destroyed; the pool is zeroed.
void SECKEY_DestroyPrivateKey(SECKEYPrivateKey* privk);
// Null accepted. A session object the record is bound to is destroyed.
void SECKEY_DestroyPublicKey(SECKEYPublicKey* pubk);
// A temporary key's object is duplicated for the copy; else the handle is
// shared. Null on failure.
SECKEYPrivateKey* SECKEY_CopyPrivateKey(SECKEYPrivateKey* privk);

// ------------------------------------------------------------ object search

// A search over a slot's objects and what to call for each one found.
struct pk11TraverseSlot {
  SECStatus (*callback)(PK11SlotInfo* slot, CK_OBJECT_HANDLE handle, void* arg);
  void* callbackArg;
  CK_ATTRIBUTE* findTemplate;
  int templateCount;
};
// What pk11_DoKeys calls with each private key found.
struct pk11KeyCallback {
  SECStatus (*callback)(SECKEYPrivateKey* key, void* arg);
  void* callbackArg;
  void* wincx;
};

// The first matching object, or 0 (SSL_ERROR_NO_CERTIFICATE when none
// matches, the mapped error on a failure).
CK_OBJECT_HANDLE pk11_FindObjectByTemplate(PK11SlotInfo* slot, CK_ATTRIBUTE* theTemplate, int tsize);
// How many objects match (the count so far when the search fails).
int PK11_NumberObjectsFor(PK11SlotInfo* slot, CK_ATTRIBUTE* findTemplate, int templateCount);
// Collects every match, then calls the callback for each outside the slot
// monitor: 0 / -1.
SECStatus PK11_TraverseSlot(PK11SlotInfo* slot, void* arg);
// The first object of the class with the same CKA_ID, or 0.
CK_OBJECT_HANDLE PK11_MatchItem(PK11SlotInfo* slot, CK_OBJECT_HANDLE searchID, CK_OBJECT_CLASS matchclass);
// SHA-1 of a public value (its leading zero bytes not counted, so the
// signed and unsigned forms give the same ID) as a new heap item, or null.
SECItem* PK11_MakeIDFromPubKey(const SECItem* pubKeyData);
// A PK11_TraverseSlot callback over private keys: arg is a pk11KeyCallback.
SECStatus pk11_DoKeys(PK11SlotInfo* slot, CK_OBJECT_HANDLE keyHandle, void* arg);

// ------------------------------------------------------------ symmetric keys
//
// A PK11SymKey holds a secret-key object on a slot. It opens a session of
// its own when the token gives one (else it uses the slot's default
// session); calls in the key's session take the slot monitor when it is the
// default session or the module is not thread-safe. A known raw value is
// kept in keyData and zeroed when the key goes.

struct PK11SymKey {
  CK_MECHANISM_TYPE type;         // mechanism the key is meant for
  CK_OBJECT_HANDLE objectHandle;  // the key's object, 0 when none
  PK11SlotInfo* slot;             // the slot holding the object (a reference)
  void* pinArg;                   // passed on to password prompts
  PRBool owner;                   // releasing the key destroys its object
  SECItem keyData;                // the raw value when known, else empty (zeroed when freed)
  CK_SESSION_HANDLE session;      // session for this key's operations
  PRBool ownSession;              // session was opened for this key (else the default one)
  int refCount;                   // references, under refLock
  PRLock* refLock;
  unsigned keySize;               // bytes, 0 while not known
  int origin;                     // 0 none, 1 derived, 2 generated, 3 card IV handling, 4 unwrapped
  uint16_t series;                // the slot's series at creation
};

// A new key without object on the slot (referenced), or null (-8173).
PK11SymKey* PK11_CreateSymKey(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, void* pinArg);
PK11SymKey* PK11_ReferenceSymKey(PK11SymKey* key);
// Null accepted. The last reference destroys an owned object, closes an own
// session, zeroes the raw value and releases the slot.
void PK11_FreeSymKey(PK11SymKey* key);
// A key around an existing object, or null for handle 0. An owner made
// from a parent takes over the parent's session (and whether it is its own).
PK11SymKey* PK11_SymKeyFromHandle(PK11SlotInfo* slot, PK11SymKey* parent, int origin, CK_MECHANISM_TYPE type,
                                  CK_OBJECT_HANDLE keyID, PRBool owner, void* pinArg);
// The slot's cached wrapping key (index 0 only) as a key that does not own
// it, while the series is the slot's and the key was made in it; else null.
PK11SymKey* PK11_GetWrapKey(PK11SlotInfo* slot, int wrap, CK_MECHANISM_TYPE type, int series, void* pinArg);
// Caches the key's object as the slot's wrapping key (index 0 only): the key
// gives up its object and its own session, which the cache keeps open. The
// first key installed for the token wins: while the slot keeps a wrapping
// key made in its current series, the given key is left as it is (its owner
// frees it with its object and session) and callers that raced to make the
// slot's first key all fetch the one kept with PK11_GetWrapKey. A key made
// in an older series is not installed; a cached key of an older series is
// replaced and the session kept for it closed.
void PK11_SetWrapKey(PK11SlotInfo* slot, int wrap, PK11SymKey* wrapKey);
CK_MECHANISM_TYPE PK11_GetMechanism(PK11SymKey* symKey);
// A new reference.
PK11SlotInfo* PK11_GetSlotFromKey(PK11SymKey* symKey);
void* PK11_GetWindow(PK11SymKey* symKey);
SECItem* PK11_GetKeyData(PK11SymKey* symKey);
// The key's token is present and has not changed since the key was made.
PRBool PK11_VerifyKeyOK(PK11SymKey* key);
// A session object with the value (operation: the CKA_ flag set true), or
// null with the mapped error.
PK11SymKey* PK11_ImportSymKey(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, int origin, CK_ATTRIBUTE_TYPE operation,
                              SECItem* key, void* pinArg);
// The first token secret key (with the ID when given), not owned, or null.
PK11SymKey* PK11_FindFixedKey(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, SECItem* keyID, void* pinArg);
// Reads the raw value into keyData: 0 / -1 with the mapped error (a
// sensitive or unextractable key gives -1).
SECStatus PK11_ExtractKeyValue(PK11SymKey* symKey);
// Bytes, from the value, CKA_VALUE_LEN or the key type; 0 when unknown.
unsigned PK11_GetKeyLength(PK11SymKey* key);
// Effective bits (RC2: limited by the algorithm's effective bits).
unsigned PK11_GetKeyStrength(PK11SymKey* key, SECAlgorithmID* algid);
// A new key made by the token (the best slot for the type when the slot is
// null or lacks it); size in bytes, 0 for the mechanism's own size. Null
// with the error set (-8128 when no slot can).
PK11SymKey* PK11_KeyGen(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, SECItem* param, int keySize, void* pinArg);
// Fresh mechanism parameters (a new heap item, SECITEM_FreeItem with the
// item): a random IV of the mechanism's length, RC2's effective bits from
// the key's length, RC5's word size 4 and 16 rounds; empty for mechanisms
// without parameters. Null when the random draw or an allocation fails.
SECItem* PK11_GenerateNewParam(CK_MECHANISM_TYPE type, PK11SymKey* key);
// Marks a key for the card's extra IV block.
void PK11_SetFortezzaHack(PK11SymKey* symKey);

// ------------------------------------- derivation, wrapping, key agreement
//
// Keys cross tokens here. A key whose token lacks a mechanism is moved to
// the best slot for it: by its raw value when the token gives it, else
// wrapped under a 2048-bit RSA key of the target (one found there with at
// least 2048 bits, or a fresh session pair) and unwrapped there, so a
// sensitive value never leaves the tokens in the clear. A key the token
// will not let out (CKA_EXTRACTABLE false) is not moved.

// A new key (origin 1) derived from the base by the mechanism (the best slot
// for it when the base key's slot lacks it); size 0: the mechanism's own.
// Null with the error set.
PK11SymKey* PK11_Derive(PK11SymKey* baseKey, CK_MECHANISM_TYPE derive, SECItem* param, CK_MECHANISM_TYPE target,
                        CK_ATTRIBUTE_TYPE operation, int keySize);
// Wraps symKey under wrappingKey into wrappedKey (len: capacity in, length
// out). Keys on different slots are brought together first; a token that
// refuses the wrap gets the raw value encrypted by the wrapping key
// instead. Parameter null: the mechanism's empty one. 0 / -1.
SECStatus PK11_WrapSymKey(CK_MECHANISM_TYPE type, SECItem* param, PK11SymKey* wrappingKey, PK11SymKey* symKey,
                          SECItem* wrappedKey);
// A new key (origin 4) unwrapped on the wrapping key's slot; a token that
// has no unwrap for the mechanism (CKR_MECHANISM_INVALID,
// CKR_FUNCTION_NOT_SUPPORTED) gets the data decrypted and the value
// imported (cut to keySize when not 0). Data the token refused is never
// decrypted again: a failed unwrap costs what a good one costs. Null with
// the error set; nothing is left on the token on failure.
PK11SymKey* PK11_UnwrapSymKey(PK11SymKey* wrappingKey, CK_MECHANISM_TYPE wrapType, SECItem* param,
                              SECItem* wrappedKey, CK_MECHANISM_TYPE target, CK_ATTRIBUTE_TYPE operation,
                              int keySize);
// The same from a slot and a wrapping object.
PK11SymKey* pk11_AnyUnwrapKey(PK11SlotInfo* slot, CK_OBJECT_HANDLE wrappingKey, CK_MECHANISM_TYPE wrapType,
                              SECItem* param, SECItem* wrappedKey, CK_MECHANISM_TYPE target,
                              CK_ATTRIBUTE_TYPE operation, int keySize, void* wincx);
// Wraps symKey under an RSA public key (PKCS #1 v1.5): 0 / -1.
SECStatus PK11_PubWrapSymKey(CK_MECHANISM_TYPE type, SECKEYPublicKey* pubKey, PK11SymKey* symKey,
                             SECItem* wrappedKey);
// Unwraps with an RSA private key on its slot: a new key or null. A block
// the token refuses takes one private-key operation, as a good one does.
// Callers that unwrap outside data pass keySize 0 and check the secret's
// length themselves: with a size, a token that refuses the length in the
// template is asked again without it, a second private-key operation.
PK11SymKey* PK11_PubUnwrapSymKey(SECKEYPrivateKey* privKey, SECItem* wrappedKey, CK_MECHANISM_TYPE target,
                                 CK_ATTRIBUTE_TYPE operation, int keySize);
// Key agreement on the private key's slot (origin 1): Diffie-Hellman with a
// DH peer, KEA (DSA or Fortezza private key) with the peer's KEA value and
// randomA / randomB (null: the fixed default; it must hold randomA's
// length). Null with -8178 for an RSA or missing private key or a peer key
// of the wrong type.
PK11SymKey* PK11_PubDerive(SECKEYPrivateKey* privKey, SECKEYPublicKey* pubKey, PRBool isSender, SECItem* randomA,
                           SECItem* randomB, CK_MECHANISM_TYPE derive, CK_MECHANISM_TYPE target,
                           CK_ATTRIBUTE_TYPE operation, int keySize, void* wincx);
// A value-only Fortezza public key whose KEA value is a copy of the bytes,
// or null when out of memory.
SECKEYPublicKey* PK11_MakeKEAPubKey(const unsigned char* keyData, int length);
// Has the token write a fresh card IV into iv (length bytes): 0 / -1.
SECStatus PK11_GenerateFortezzaIV(PK11SymKey* symKey, unsigned char* iv, int len);

// A copy of the key on the slot for the operation (raw value, else the key
// exchange), or null with the error set.
PK11SymKey* pk11_CopyToSlot(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation,
                            PK11SymKey* symKey);
// Null when the key's slot does the mechanism; else a copy on the best slot
// for it (the caller uses and releases it), or null with the error set.
PK11SymKey* pk11_ForceSlot(PK11SymKey* symKey, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation);
// Moves a key whose value cannot be read: RSA wrap when both tokens do
// CKM_RSA_PKCS, else the KEA exchange; null with -8128 when neither.
PK11SymKey* pk11_KeyExchange(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation,
                             PK11SymKey* symKey);
// The KEA exchange between two card tokens (a pair of user KEA
// certificates with equal parameters, one on each, through the installed
// certificate table, after a login to both): a copy of a CKM_SKIPJACK_CBC64
// key on the slot, unwrapped there under a wrapping key both tokens agree
// with fresh random bytes, or null with the error set (-8128 for other key
// types or without a certificate table, -12285 when no pair is found).
PK11SymKey* pk11_KEAKeyExchange(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation,
                                PK11SymKey* symKey);

// The library error code of a Cryptoki result.
int PK11_MapError(CK_RV rv);

// ------------------------------------------------------------ signatures seam
//
// Installs the client layer's table of security/lib/hash/pk11_ops.h (the
// digest contexts, signing and verification the hash objects and signatures
// run on). SECMOD_init calls it before loading any module.
void pk11_InstallOps();

// ------------------------------------------------ private-key import and transfer
//
// PKCS #8 files are outside input: anything that does not decode, an
// unknown key algorithm or a missing number gives -1 with the error set, and
// no object is left on the token.

// Creates the PrivateKeyInfo's key as a permanent, sensitive, private object
// on the slot (RSA with every CRT value; DSA, which needs its public value,
// with its domain parameters), CKA_ID the SHA-1 of the modulus or public
// value, CKA_LABEL the nickname (empty when null): 0 / -1. A key the token
// refuses while it holds a private key of that CKA_ID gives
// SECERR_ALREADY_IN_DATABASE.
SECStatus PK11_ImportPrivateKeyInfo(PK11SlotInfo* slot, SECKEYPrivateKeyInfo* pki, SECItem* nickname,
                                    SECItem* publicValue);
// Not provided: always null.
SECKEYPrivateKeyInfo* PK11_ExportPrivateKeyInfo(CERTCertificateStr* cert, void* wincx);

// A PBE algorithm identifier (a new record in its own pool; null salt: a
// random one).
SECAlgorithmID* PK11_CreatePBEAlgorithmID(SECOidTag algorithm, int iteration, SECItem* salt);
// The password-based key of a PBE algorithm identifier, made by the token
// (the best slot when the slot lacks the mechanism). The password is the
// item's bytes as given (a PKCS #12 PBE takes its BMPString form). With
// faulty3DES the older triple-DES key derivation is used. Null with the
// error set.
PK11SymKey* PK11_PBEKeyGen(PK11SlotInfo* slot, SECAlgorithmID* algid, SECItem* pwitem, PRBool faulty3DES,
                           void* wincx);
// Decrypts an EncryptedPrivateKeyInfo with the password into a permanent,
// sensitive key on the slot (the older triple-DES derivation tried once
// more when the first unwrap fails): 0 / -1. A wrong password leaves no
// object behind.
SECStatus PK11_ImportEncryptedPrivateKeyInfo(PK11SlotInfo* slot, SECKEYEncryptedPrivateKeyInfo* epki,
                                             SECItem* pwitem, SECItem* nickname, SECItem* publicValue,
                                             void* wincx);
// Unwraps a PrivateKeyInfo encrypted under the symmetric key (copied to the
// slot when it lives elsewhere) into a private key named by the SHA-1 of
// idValue. A slot that cannot unwrap gets the key unwrapped on the internal
// slot and its values loaded. Null with the error set.
SECKEYPrivateKey* PK11_UnwrapPrivKey(PK11SlotInfo* slot, PK11SymKey* wrappingKey, CK_MECHANISM_TYPE wrapType,
                                     SECItem* param, SECItem* wrappedKey, SECItem* label, SECItem* idValue,
                                     PRBool perm, PRBool sensitive, void* wincx);
// Wraps the private key under the symmetric key into wrappedKey (data with
// len bytes of room; len set to the output). A key whose token lacks the
// mechanism is first copied to the internal slot (it must be extractable).
// 0 / -1.
SECStatus PK11_WrapPrivKey(PK11SlotInfo* slot, PK11SymKey* wrappingKey, SECKEYPrivateKey* privKey,
                           CK_MECHANISM_TYPE wrapType, SECItem* param, SECItem* wrappedKey, void* wincx);
// A copy of the key on the slot made from its attribute values (RSA, DSA,
// KEA, DH); the source must be extractable. Null with the error set.
SECKEYPrivateKey* pk11_MovePrivKeyToSlot(PK11SlotInfo* slot, SECKEYPrivateKey* key, void* wincx);
// The same with the caller's template of attribute types (values read from
// the source).
SECKEYPrivateKey* pk11_ExtractPrivKeyToSlot(SECKEYPrivateKey* key, PK11SlotInfo* target, CK_ATTRIBUTE* privTemplate,
                                            int count, void* wincx);

// ------------------------------------------------------------------ contexts
//
// A PK11Context is one running multi-part operation on a token: encryption,
// decryption, a MAC (sign), a MAC check (verify) or a digest. It runs in a
// session of its own when the token gives one. On a token that refuses, it
// shares the slot's default session: its whole operation state then lives
// in savedState between calls, restored into the session before each call
// and saved back after it, and the session holds no operation in between.
// Each call runs under the context monitor: the context's own lock when it
// owns its session on a thread-safe module, else the slot monitor. Saved
// states are zeroed before they are freed.

// The operation value of a digest context (beside CKA_ENCRYPT, CKA_DECRYPT,
// CKA_SIGN and CKA_VERIFY).
inline constexpr CK_ATTRIBUTE_TYPE CKA_DIGEST = 0x81000000UL;

struct PK11Context {
  CK_ATTRIBUTE_TYPE operation;  // CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN (MAC), CKA_VERIFY (MAC check), CKA_DIGEST
  PK11SymKey* key;              // key in use (a reference), null for digests
  PK11SlotInfo* slot;           // the slot the operation runs on (a reference)
  CK_SESSION_HANDLE session;    // the own session; shared contexts use the slot's default session of the moment
  PRLock* contextLock;          // the context's lock (used when it owns its session on a thread-safe module)
  PRBool ownSession;            // the session was opened for this context
  void* pinArg;                 // the key's PIN argument, null for digests
  unsigned char* savedState;    // heap copy of the operation state (shared-session contexts), zeroed when freed
  unsigned long savedLength;    // bytes of savedState in use
  unsigned long savedCapacity;  // bytes allocated at savedState
  SECItem* param;               // heap copy of the mechanism parameter, null when it has none
  PRBool started;               // the operation was just (re)initialised and nothing was fed yet
  CK_MECHANISM_TYPE type;       // mechanism
  PRBool skipjackFirstBlock;    // the card's extra first block is still to be handled
  uint32_t sessionEpoch;        // the slot's freeEpoch when the own session was taken
  PRBool idle;                  // the own session is known to hold no operation (a final ended it)
};

// A context for the key's operation (the key is moved to a slot that does
// the mechanism when its own does not), or null with the error set.
PK11Context* PK11_CreateContextBySymKey(CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation, PK11SymKey* symKey,
                                        SECItem* param);
// The value imported on the slot (null: the best slot for the mechanism,
// -8128 when none) and a context made with it; the temporary key goes.
PK11Context* PK11_CreateContextByRawKey(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, int origin,
                                        CK_ATTRIBUTE_TYPE operation, SECItem* key, SECItem* param, void* pinArg);
// A digest context for a hash OID tag on the best slot (-8128 when none).
PK11Context* PK11_CreateDigestContext(SECOidTag hashAlg);
// A context for the operation on this slot (symKey null for digests), or
// null with the error set.
PK11Context* pk11_CreateNewContextInSlot(CK_MECHANISM_TYPE type, PK11SlotInfo* slot, CK_ATTRIBUTE_TYPE operation,
                                         PK11SymKey* symKey, const SECItem* param);
// A new context in the same state, or null (the token's error when it
// cannot give its operation state).
PK11Context* PK11_CloneContext(PK11Context* old);
// The operation state into the caller's buffer: *len is its length. A state
// longer than saveLength fails (-8189) with nothing written.
SECStatus PK11_SaveContext(PK11Context* cx, unsigned char* save, int* len, int saveLength);
// Puts back a state PK11_SaveContext gave. A shared context whose state
// buffer is shorter than len fails with -8191.
SECStatus PK11_RestoreContext(PK11Context* cx, const unsigned char* save, int len);
// Restarts the operation; nothing when it was just started.
SECStatus PK11_DigestBegin(PK11Context* cx);
// Feeds a digest, MAC or MAC check.
SECStatus PK11_DigestOp(PK11Context* cx, const unsigned char* in, unsigned len);
// Feeds a key's value (a key on another slot is copied over first).
SECStatus PK11_DigestKey(PK11Context* cx, PK11SymKey* key);
// Encrypts or decrypts: *outlen is the produced length (0 on failure),
// maxout the capacity of out.
SECStatus PK11_CipherOp(PK11Context* cx, unsigned char* out, int* outlen, int maxout, const unsigned char* in,
                        int inlen);
// Ends the operation. A MAC check takes the MAC to check in data with
// length bytes; the others write at most length bytes and set *outLen.
SECStatus PK11_DigestFinal(PK11Context* cx, unsigned char* data, unsigned* outLen, unsigned length);
// Drops the operation running in an own session.
SECStatus PK11_Finalize(PK11Context* cx);
// Null accepted. Closes an own session, zeroes the saved state, releases
// the key, the parameter and the slot; the record too when freeit.
void PK11_DestroyContext(PK11Context* cx, PRBool freeit);
void PK11_EnterContextMonitor(PK11Context* cx);
void PK11_ExitContextMonitor(PK11Context* cx);
// A digest context can be made for the hash.
PRBool PK11_HashOK(SECOidTag hashAlg);
// One-shot digest into out (16 bytes for MD2 and MD5, 20 for SHA-1): 0 / -1.
SECStatus PK11_HashBuf(SECOidTag hashAlg, unsigned char* out, const unsigned char* in, int32_t len);

// ------------------------------------------------------ cipher self-check
//
// Run once per external token, after a successful login or at token
// initialisation when no login is needed (needsSelfCheck says whether it is
// still due).

// Each of RC2 (ECB, CBC), RC4 and DES (ECB, CBC) the token lists encrypts
// a random block as the internal token does; the list is read again first,
// through PK11_ReadMechanismList (a failed count fails the check). A
// failure closes the default session, takes the slot out of the lists,
// disables it (reason 3), leaves the check due and sets -8192: -1.
SECStatus pk11_CheckVerifyTest(PK11SlotInfo* slot);
PRBool PK11_VerifySlotMechanisms(PK11SlotInfo* slot);
// A key made on the internal slot and copied to the slot encrypts the data
// (8 bytes, with the IV) the same on both.
PRBool PK11_VerifyMechanism(PK11SlotInfo* slot, PK11SlotInfo* intern, CK_MECHANISM_TYPE mech, SECItem* data,
                            SECItem* iv);

#endif  // SECURITY_LIB_PKCS11_CLIENT_H
