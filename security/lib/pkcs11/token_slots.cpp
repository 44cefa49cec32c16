// The built-in token's frame: the label configuration, start-up, the
// library, slot and token information, sessions and their handles, and
// login and PINs against the private-key database.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "security/lib/hash/random.h"
#include "security/lib/key/key_database.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/pkcs11/token_objects.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/oidtag.h"

namespace ks::pkcs11 {
namespace {

// ------------------------------------------------------------------ texts

// Blank-padded texts of fixed width, without NUL inside the width.
template <size_t N>
struct PaddedText {
  char text[N];
  void Set(const char* s, size_t len) {
    std::memset(text, ' ', N);
    std::memcpy(text, s, std::min(len, N));
  }
};

struct Labels {
  PaddedText<32> manufacturerID;
  PaddedText<32> libraryDescription;
  PaddedText<32> tokDescription;      // token label of slot 1
  PaddedText<32> privTokDescription;  // token label of slot 2
  PaddedText<64> slotDescription;     // slot 1
  PaddedText<64> privSlotDescription; // slot 2
  CK_ULONG minimumPinLen;

  Labels() {
    SetDefault(&manufacturerID, "Kestrane");
    SetDefault(&libraryDescription, "Pentacordial Internal Crypto Svc");
    SetDefault(&tokDescription, "Pentacordial Generic Crypto Svcs");
    SetDefault(&privTokDescription, "Pentacordial Certificate DB");
    SetDefault(&slotDescription, "Pentacordial Internal Cryptographic Services Version 4.0");
    SetDefault(&privSlotDescription, "Pentacordial User Private Key and Certificate Services");
    minimumPinLen = 0;
  }
  template <size_t N>
  static void SetDefault(PaddedText<N>* t, const char* s) {
    t->Set(s, std::strlen(s));
  }
};

Labels& TheLabels() {
  static Labels labels;
  return labels;
}

// A configured text replaces the default only at exactly its width plus one
// characters (the width is used).
template <size_t N>
void Configure(PaddedText<N>* t, const char* s) {
  if (s != nullptr && std::strlen(s) == N + 1) t->Set(s, N);
}

constexpr char kModel[] = "Morvel 4.0      ";          // 16
constexpr char kSerial[] = "0000000000000000";         // 16
static_assert(sizeof kModel == 17 && sizeof kSerial == 17);

// Token-information flags carried by every token of this module: the vendor
// bit, and "initialised", which the tokens always are (they cannot be
// initialised through C_InitToken); standard clients refuse to log in to, or
// even describe, a token that does not say so.
constexpr CK_FLAGS kVendorTokenFlag = 0x8000 | CKF_TOKEN_INITIALIZED;

// ------------------------------------------------------------------ slots

InternalTokenSlot pk11_slot[3];
std::once_flag slotsOnce;
CK_RV slotsResult = CKR_OK;
// Slot 3 (pk11_slot[2]) is set up once, by the FIPS mode's start; it is
// reachable from IDs and handles only after a successful set-up.
std::once_flag fipsSlotOnce;
CK_RV fipsSlotResult = CKR_OK;
std::atomic<bool> fipsSlotReady{false};

// A PIN copied into a buffer with a NUL behind it, wiped when it goes.
class PinBuffer {
 public:
  PinBuffer() { std::memset(buf_, 0, sizeof buf_); }
  ~PinBuffer() { explicit_bzero(buf_, sizeof buf_); }
  PinBuffer(const PinBuffer&) = delete;
  PinBuffer& operator=(const PinBuffer&) = delete;
  // False when the PIN is too long.
  bool Set(const CK_UTF8CHAR* pin, CK_ULONG len) {
    if (len > kMaxPinLen) return false;
    if (len != 0) std::memcpy(buf_, pin, len);
    buf_[len] = '\0';
    return true;
  }
  const char* c_str() const { return buf_; }

 private:
  char buf_[kMaxPinLen + 1];
};

// The password item of a PIN under the database's global salt, or null
// (out of memory). The handle's lock keeps the salt from being replaced
// while it is read.
SECItem* HashPin(KeyDbHandle* db, const PinBuffer& pin) {
  if (db == nullptr) return SECKEY_HashPassword(pin.c_str(), nullptr);
  PR_Lock(db->lock);
  SECItem* item = SECKEY_HashPassword(pin.c_str(), db->global_salt);
  PR_Unlock(db->lock);
  return item;
}

struct ItemWiper {
  void operator()(SECItem* i) const { SECITEM_ZfreeItem(i, PR_TRUE); }
};
using HashedPin = std::unique_ptr<SECItem, ItemWiper>;

// What the key database says of its password, read from the file as it
// is now. Only a database read whole that holds no password and no key is
// a new token (the empty-PIN security-officer login and C_InitPIN are for
// it alone); one holding keys without a password, or one that cannot be
// read whole, is never taken for one. No database at all has nothing to
// protect: it counts as new (C_InitPIN then finds no database to write).
SECKEYDBPasswordState DbPasswordState(KeyDbHandle* db) {
  return db == nullptr ? SECKEY_DB_PASSWORD_NONE : SECKEY_GetKeyDBPasswordState(db);
}

// Replaces the slot's hashed PIN (null clears it); the old one is zeroed.
// The caller holds the session lock.
void SetSlotPassword(InternalTokenSlot* slot, SECItem* hash) {
  // Keys decrypted under the old hash go with it.
  pk11_DropCachedPrivKeys(slot);
  SECITEM_ZfreeItem(slot->password, PR_TRUE);
  slot->password = hash;
}

// The state of a session from the slot's login fields. Session lock held.
CK_STATE SessionState(const InternalTokenSlot* slot, CK_FLAGS flags) {
  const bool rw = (flags & CKF_RW_SESSION) != 0;
  if (slot->ssoLoggedIn) return CKS_RW_SO_FUNCTIONS;
  if (slot->isLoggedIn) return rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
  return rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
}

// Session lock held.
void UpdateSessionStates(InternalTokenSlot* slot) {
  for (InternalTokenSession* chain : slot->head) {
    for (InternalTokenSession* s = chain; s != nullptr; s = s->next) s->info.state = SessionState(slot, s->info.flags);
  }
}

// Clears the login fields and the hashed PIN. Session lock held.
void LogoutLocked(InternalTokenSlot* slot) {
  slot->isLoggedIn = false;
  slot->ssoLoggedIn = false;
  SetSlotPassword(slot, nullptr);
}

// Session lock held.
void UnlinkLocked(InternalTokenSlot* slot, InternalTokenSession* s) {
  if (s->prev != nullptr) {
    s->prev->next = s->next;
  } else {
    slot->head[s->handle & (kSessionBuckets - 1)] = s->next;
  }
  if (s->next != nullptr) s->next->prev = s->prev;
  s->next = s->prev = nullptr;
  slot->sessionCount--;
  if ((s->info.flags & CKF_RW_SESSION) != 0) slot->rwSessionCount--;
}

InternalTokenSession* FindLocked(InternalTokenSlot* slot, CK_SESSION_HANDLE handle) {
  for (InternalTokenSession* s = slot->head[handle & (kSessionBuckets - 1)]; s != nullptr; s = s->next) {
    if (s->handle == handle) return s;
  }
  return nullptr;
}

CK_SESSION_HANDLE SlotBit(const InternalTokenSlot* slot) {
  if (slot->slotID == kPrivKeySlotID) return kPrivSlotBit;
  if (slot->slotID == kFipsSlotID) return kFipsSlotBit;
  return 0;
}

// The next free session handle of the slot. Session lock held; false when
// every handle is in use.
bool NextHandleLocked(InternalTokenSlot* slot, CK_SESSION_HANDLE* out) {
  for (CK_SESSION_HANDLE tries = 0; tries <= kSessionCounterMask; ++tries) {
    CK_SESSION_HANDLE n = slot->sessionIDCount & kSessionCounterMask;
    if (n == 0) n = 1;
    slot->sessionIDCount = (n + 1) & kSessionCounterMask;
    const CK_SESSION_HANDLE h = n | SlotBit(slot);
    if (FindLocked(slot, h) == nullptr) {
      *out = h;
      return true;
    }
  }
  return false;
}

// Sets the slot's fields to their start values and decides whether a login
// is needed. The locks exist; no session is open.
void ResetSlot(InternalTokenSlot* slot, bool checkLogin) {
  PR_Lock(slot->sessionLock);
  LogoutLocked(slot);
  slot->needLogin = false;
  slot->DB_loaded = false;
  slot->sessionIDCount = 1;
  slot->sessionCount = 0;
  slot->rwSessionCount = 0;
  std::fill(std::begin(slot->head), std::end(slot->head), nullptr);
  PR_Unlock(slot->sessionLock);
  DropSlotObjects(slot);
  pk11_ForgetFollowed(slot);
  PR_Lock(slot->objectLock);
  slot->tokenIDCount = 1;
  PR_Unlock(slot->objectLock);
  if (!checkLogin) return;

  // No login is needed when the database has a password and it is the
  // empty one: the slot then keeps the hash of the empty PIN.
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  bool need = true;
  if (DbPasswordState(db) == SECKEY_DB_PASSWORD_SET) {
    PinBuffer empty;
    HashedPin hash(HashPin(db, empty));
    if (hash != nullptr && SECKEY_CheckKeyDBPassword(db, hash.get()) == SEC_SUCCESS) {
      need = false;
      PR_Lock(slot->sessionLock);
      SetSlotPassword(slot, hash.release());
      PR_Unlock(slot->sessionLock);
    }
  }
  PR_Lock(slot->sessionLock);
  slot->needLogin = need;
  PR_Unlock(slot->sessionLock);
}

CK_RV PK11_SlotInit(InternalTokenSlot* slot, CK_SLOT_ID id, bool checkLogin) {
  slot->slotID = id;
  slot->sessionLock = PR_NewLock();
  slot->objectLock = PR_NewLock();
  slot->importLock = PR_NewLock();
  if (slot->sessionLock == nullptr || slot->objectLock == nullptr || slot->importLock == nullptr) {
    return CKR_HOST_MEMORY;
  }
  slot->password = nullptr;
  ResetSlot(slot, checkLogin);
  return CKR_OK;
}

// The last reference of a session: its objects, its search, its locks.
void DestroySession(InternalTokenSession* s) {
  DeleteSessionObjects(s);
  FreeSearch(s->search);
  FreeContext(s->encContext);
  FreeContext(s->hashContext);
  FreeContext(s->spareContext);
  delete s;
}

// Unlinks every session of the slot, one at a time, dropping the table's
// references.
void CloseAllLocked(InternalTokenSlot* slot) {
  for (unsigned b = 0; b < kSessionBuckets; ++b) {
    for (;;) {
      PR_Lock(slot->sessionLock);
      InternalTokenSession* s = slot->head[b];
      if (s != nullptr) UnlinkLocked(slot, s);
      PR_Unlock(slot->sessionLock);
      if (s == nullptr) break;
      FreeSession(s);
    }
  }
}

// Whether sessions of the slot may log in (slot 2, or 3).
bool IsLoginSlot(const InternalTokenSlot* slot) {
  return slot->slotID == kPrivKeySlotID || slot->slotID == kFipsSlotID;
}

CK_RV CheckPinSession(InternalTokenSession* s) {
  if (s == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (s->slot->slotID == kGenericSlotID) return CKR_PIN_LEN_RANGE;
  if (!IsLoginSlot(s->slot)) return CKR_SESSION_HANDLE_INVALID;
  return CKR_OK;
}

bool PinArgOk(const CK_UTF8CHAR* pin, CK_ULONG len) { return pin != nullptr || len == 0; }

}  // namespace

CK_RV PK11_LowInitialize() {
  if (RNG_RNGInit() != SEC_SUCCESS) return CKR_DEVICE_ERROR;
  SECKEY_SetDefaultKeyDBAlg(OIDTAG_PKCS12_PBE_SHA1_TRIPLE_DES_CBC);
  return CKR_OK;
}

CK_RV PK11_FipsSlotInitialize() {
  std::call_once(fipsSlotOnce, [] {
    fipsSlotResult = PK11_SlotInit(&pk11_slot[2], kFipsSlotID, true);
    if (fipsSlotResult == CKR_OK) fipsSlotReady.store(true, std::memory_order_release);
  });
  return fipsSlotResult;
}

InternalTokenSlot* SlotFromID(CK_SLOT_ID slotID) {
  if (slotID == kGenericSlotID) return &pk11_slot[0];
  if (slotID == kPrivKeySlotID) return &pk11_slot[1];
  // Slot 3 opens only once the FIPS mode has set it up.
  if (slotID == kFipsSlotID && fipsSlotReady.load(std::memory_order_acquire)) return &pk11_slot[2];
  return nullptr;
}

InternalTokenSlot* SlotFromSessionHandle(CK_SESSION_HANDLE handle) {
  if ((handle & kPrivSlotBit) != 0) return SlotFromID(kPrivKeySlotID);
  if ((handle & kFipsSlotBit) != 0) return SlotFromID(kFipsSlotID);
  return SlotFromID(kGenericSlotID);
}

InternalTokenSession* SessionFromHandle(CK_SESSION_HANDLE handle) {
  InternalTokenSlot* slot = SlotFromSessionHandle(handle);
  if (slot == nullptr || slot->sessionLock == nullptr) return nullptr;
  PR_Lock(slot->sessionLock);
  InternalTokenSession* s = FindLocked(slot, handle);
  if (s != nullptr) s->refCount.fetch_add(1, std::memory_order_relaxed);
  PR_Unlock(slot->sessionLock);
  return s;
}

void FreeSession(InternalTokenSession* s) {
  if (s->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) DestroySession(s);
}

bool SlotAllowsPrivate(InternalTokenSlot* slot) {
  PR_Lock(slot->sessionLock);
  const bool ok = !slot->needLogin || slot->isLoggedIn;
  PR_Unlock(slot->sessionLock);
  return ok;
}

SECItem* CopySlotPassword(InternalTokenSlot* slot) {
  PR_Lock(slot->sessionLock);
  SECItem* copy = slot->password != nullptr ? SECITEM_DupItem(slot->password) : nullptr;
  PR_Unlock(slot->sessionLock);
  return copy;
}

CK_RV pk11_KeyWriteFailure(InternalTokenSlot* slot) {
  // A database its directory does not let this process change (the error
  // text names the directory) is a token it may not write.
  if (PORT_GetError() == SECERR_READ_ONLY) return CKR_TOKEN_WRITE_PROTECTED;
  if (PORT_GetError() != SECERR_BAD_PASSWORD) return CKR_DEVICE_ERROR;
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  HashedPin held(CopySlotPassword(slot));
  // No PIN at all (the security officer's session of a new token): no
  // login to end.
  if (db == nullptr || held == nullptr) return CKR_DEVICE_ERROR;
  if (SECKEY_CheckKeyDBPassword(db, held.get()) == SEC_SUCCESS || PORT_GetError() != SECERR_BAD_PASSWORD) {
    return CKR_DEVICE_ERROR;
  }
  // What the slot needs from now on, as its start decides it.
  PinBuffer empty;
  HashedPin emptyHash(HashPin(db, empty));
  const bool emptyOpens = emptyHash != nullptr && SECKEY_CheckKeyDBPassword(db, emptyHash.get()) == SEC_SUCCESS;
  PR_Lock(slot->sessionLock);
  // Only the PIN that failed is dropped: another thread of this process
  // may have changed it (C_SetPIN) meanwhile.
  if (slot->password != nullptr && slot->password->len == held->len &&
      PORT_SameBytes(slot->password->data, held->data, held->len)) {
    slot->isLoggedIn = false;
    slot->ssoLoggedIn = false;
    SetSlotPassword(slot, emptyOpens ? emptyHash.release() : nullptr);
    slot->needLogin = !emptyOpens;
    UpdateSessionStates(slot);
  }
  PR_Unlock(slot->sessionLock);
  return CKR_USER_NOT_LOGGED_IN;
}

CK_RV ResetSlotsForTesting() { return ReleaseDatabaseObjects(); }

CK_RV ReleaseDatabaseObjects() {
  // Each slot that has been set up (the FIPS mode sets up slot 3 alone).
  bool any = false;
  for (InternalTokenSlot* slot : {&pk11_slot[0], &pk11_slot[1], &pk11_slot[2]}) {
    if (slot->sessionLock == nullptr) continue;
    if (slot == &pk11_slot[2] && !fipsSlotReady.load(std::memory_order_acquire)) continue;
    CloseAllLocked(slot);
    ResetSlot(slot, slot != &pk11_slot[0]);
    any = true;
  }
  return any ? CKR_OK : CKR_CRYPTOKI_NOT_INITIALIZED;
}

}  // namespace ks::pkcs11

using namespace ks::pkcs11;

extern "C" void PK11_ConfigurePKCS11(const char* man, const char* libdes, const char* tokdes, const char* ptokdes,
                                     const char* slotdes, const char* pslotdes, const char* fslotdes,
                                     const char* fpslotdes, int minPwd, int pwRequired) {
  Labels& l = TheLabels();
  Configure(&l.manufacturerID, man);
  Configure(&l.libraryDescription, libdes);
  Configure(&l.tokDescription, tokdes);
  Configure(&l.privTokDescription, ptokdes);
  Configure(&l.slotDescription, slotdes);
  Configure(&l.privSlotDescription, pslotdes);
  PK11_ConfigureFIPS(fslotdes, fpslotdes);
  if (minPwd >= 0 && minPwd <= static_cast<int>(kMaxPinLen)) l.minimumPinLen = static_cast<CK_ULONG>(minPwd);
  if (l.minimumPinLen == 0 && pwRequired) l.minimumPinLen = 1;
}

extern "C" CK_RV KSC_Initialize(CK_VOID_PTR) {
  const CK_RV rv = PK11_LowInitialize();
  if (rv != CKR_OK) return rv;
  std::call_once(slotsOnce, [] {
    slotsResult = PK11_SlotInit(&pk11_slot[0], kGenericSlotID, false);
    if (slotsResult == CKR_OK) slotsResult = PK11_SlotInit(&pk11_slot[1], kPrivKeySlotID, true);
  });
  return slotsResult;
}

extern "C" CK_RV KSC_Finalize(CK_VOID_PTR) { return CKR_OK; }

extern "C" CK_RV KSC_GetInfo(CK_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  const Labels& l = TheLabels();
  *pInfo = CK_INFO{};
  pInfo->cryptokiVersion = {2, 1};
  std::memcpy(pInfo->manufacturerID, l.manufacturerID.text, 32);
  pInfo->flags = 0;
  std::memcpy(pInfo->libraryDescription, l.libraryDescription.text, 32);
  pInfo->libraryVersion = {4, 0};
  return CKR_OK;
}

extern "C" CK_RV KSC_GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
  if (pSlotList == nullptr) {
    *pulCount = 2;
    return CKR_OK;
  }
  if (*pulCount < 2) {
    *pulCount = 2;
    return CKR_BUFFER_TOO_SMALL;
  }
  pSlotList[0] = kGenericSlotID;
  pSlotList[1] = kPrivKeySlotID;
  *pulCount = 2;
  return CKR_OK;
}

extern "C" CK_RV KSC_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (slotID != kGenericSlotID && slotID != kPrivKeySlotID) return CKR_SLOT_ID_INVALID;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  const Labels& l = TheLabels();
  *pInfo = CK_SLOT_INFO{};
  const bool priv = slotID == kPrivKeySlotID;
  std::memcpy(pInfo->slotDescription, priv ? l.privSlotDescription.text : l.slotDescription.text, 64);
  std::memcpy(pInfo->manufacturerID, l.manufacturerID.text, 32);
  pInfo->flags = CKF_TOKEN_PRESENT;
  pInfo->hardwareVersion = priv ? CK_VERSION{3, 0} : CK_VERSION{4, 1};
  pInfo->firmwareVersion = {0, 0};
  return CKR_OK;
}

extern "C" CK_RV KSC_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  InternalTokenSlot* slot = (slotID == kGenericSlotID || slotID == kPrivKeySlotID) ? SlotFromID(slotID) : nullptr;
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  const Labels& l = TheLabels();
  const bool priv = slotID == kPrivKeySlotID;
  *pInfo = CK_TOKEN_INFO{};
  std::memcpy(pInfo->label, priv ? l.privTokDescription.text : l.tokDescription.text, 32);
  std::memcpy(pInfo->manufacturerID, l.manufacturerID.text, 32);
  std::memcpy(pInfo->model, kModel, 16);
  std::memcpy(pInfo->serialNumber, kSerial, 16);
  pInfo->ulMaxSessionCount = 0;
  pInfo->ulMaxRwSessionCount = 0;
  bool needLogin = false;
  if (slot->sessionLock != nullptr) {
    PR_Lock(slot->sessionLock);
    pInfo->ulSessionCount = slot->sessionCount;
    pInfo->ulRwSessionCount = slot->rwSessionCount;
    needLogin = slot->needLogin;
    PR_Unlock(slot->sessionLock);
  }
  pInfo->firmwareVersion = {0, 0};
  if (!priv) {
    pInfo->flags = CKF_RNG | CKF_WRITE_PROTECTED | kVendorTokenFlag;
    pInfo->hardwareVersion = {4, 0};
    return CKR_OK;
  }
  switch (DbPasswordState(SECKEY_GetDefaultKeyDB())) {
    case SECKEY_DB_PASSWORD_NONE:
      pInfo->flags = CKF_LOGIN_REQUIRED | kVendorTokenFlag;
      break;
    case SECKEY_DB_PASSWORD_SET:
      pInfo->flags = CKF_USER_PIN_INITIALIZED | kVendorTokenFlag | (needLogin ? CKF_LOGIN_REQUIRED : 0);
      break;
    case SECKEY_DB_PASSWORD_UNKNOWN:
      // Not a new token: no client is invited to give it a first PIN.
      pInfo->flags = CKF_USER_PIN_INITIALIZED | kVendorTokenFlag | CKF_LOGIN_REQUIRED;
      break;
  }
  pInfo->hardwareVersion = {7, 0};
  pInfo->ulMaxPinLen = kMaxPinLen;
  pInfo->ulMinPinLen = l.minimumPinLen;
  pInfo->ulTotalPublicMemory = 1;
  pInfo->ulFreePublicMemory = 1;
  pInfo->ulTotalPrivateMemory = 1;
  pInfo->ulFreePrivateMemory = 1;
  return CKR_OK;
}

// The token cannot be initialised from outside.
extern "C" CK_RV KSC_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return CKR_HOST_MEMORY; }

extern "C" CK_RV KSC_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                                 CK_SESSION_HANDLE_PTR phSession) {
  InternalTokenSlot* slot = SlotFromID(slotID);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  if (slot->sessionLock == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto* s = new (std::nothrow) InternalTokenSession{};
  if (s == nullptr) return CKR_HOST_MEMORY;
  s->refCount.store(1, std::memory_order_relaxed);
  s->info.slotID = slotID;
  s->info.flags = flags | CKF_SERIAL_SESSION;
  if (slotID == kGenericSlotID) s->info.flags &= ~CKF_RW_SESSION;
  s->info.ulDeviceError = 0;
  s->notify = Notify;
  s->appData = pApplication;
  s->slot = slot;

  PR_Lock(slot->sessionLock);
  CK_SESSION_HANDLE h = 0;
  if (!NextHandleLocked(slot, &h)) {
    PR_Unlock(slot->sessionLock);
    DestroySession(s);
    return CKR_SESSION_COUNT;
  }
  s->handle = h;
  s->info.state = SessionState(slot, s->info.flags);
  InternalTokenSession*& bucket = slot->head[h & (kSessionBuckets - 1)];
  s->next = bucket;
  if (bucket != nullptr) bucket->prev = s;
  bucket = s;
  slot->sessionCount++;
  if ((s->info.flags & CKF_RW_SESSION) != 0) slot->rwSessionCount++;
  PR_Unlock(slot->sessionLock);
  *phSession = h;
  return CKR_OK;
}

extern "C" CK_RV KSC_CloseSession(CK_SESSION_HANDLE hSession) {
  InternalTokenSlot* slot = SlotFromSessionHandle(hSession);
  if (slot == nullptr || slot->sessionLock == nullptr) return CKR_SESSION_HANDLE_INVALID;
  PR_Lock(slot->sessionLock);
  InternalTokenSession* s = FindLocked(slot, hSession);
  if (s == nullptr) {
    PR_Unlock(slot->sessionLock);
    return CKR_SESSION_HANDLE_INVALID;
  }
  UnlinkLocked(slot, s);
  if (slot->sessionCount == 0) LogoutLocked(slot);
  PR_Unlock(slot->sessionLock);
  FreeSession(s);
  return CKR_OK;
}

extern "C" CK_RV KSC_CloseAllSessions(CK_SLOT_ID slotID) {
  InternalTokenSlot* slot = SlotFromID(slotID);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (slot->sessionLock == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  PR_Lock(slot->sessionLock);
  LogoutLocked(slot);
  PR_Unlock(slot->sessionLock);
  CloseAllLocked(slot);
  return CKR_OK;
}

extern "C" CK_RV KSC_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  PR_Lock(s->slot->sessionLock);
  *pInfo = s->info;
  PR_Unlock(s->slot->sessionLock);
  return CKR_OK;
}

extern "C" CK_RV KSC_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenSlot* slot = s->slot;
  if (slot->slotID == kGenericSlotID) return CKR_USER_TYPE_INVALID;
  PR_Lock(slot->sessionLock);
  const bool already = slot->isLoggedIn;
  if (!already) slot->ssoLoggedIn = false;
  const CK_FLAGS flags = s->info.flags;
  PR_Unlock(slot->sessionLock);
  if (already) return CKR_USER_ALREADY_LOGGED_IN;
  if (ulPinLen > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  if (!PinArgOk(pPin, ulPinLen)) return CKR_ARGUMENTS_BAD;

  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  const SECKEYDBPasswordState state = DbPasswordState(db);
  // Keys without a password, or a file that does not read whole: no PIN
  // can be checked, and the token is not a new one.
  if (state == SECKEY_DB_PASSWORD_UNKNOWN) return CKR_DEVICE_ERROR;
  if (state == SECKEY_DB_PASSWORD_SET) {
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    PinBuffer pin;
    pin.Set(pPin, ulPinLen);
    HashedPin hash(HashPin(db, pin));
    if (hash == nullptr) return CKR_HOST_MEMORY;
    if (SECKEY_CheckKeyDBPassword(db, hash.get()) != SEC_SUCCESS) return CKR_PIN_INCORRECT;
    PR_Lock(slot->sessionLock);
    // Another thread may have logged in meanwhile.
    if (slot->isLoggedIn) {
      PR_Unlock(slot->sessionLock);
      return CKR_USER_ALREADY_LOGGED_IN;
    }
    slot->isLoggedIn = true;
    SetSlotPassword(slot, hash.release());
    UpdateSessionStates(slot);
    PR_Unlock(slot->sessionLock);
    return CKR_OK;
  }

  // No password yet: the security officer logs in with the empty PIN to set
  // the first one.
  const bool fips = slot->slotID == kFipsSlotID;
  if (userType == CKU_USER) {
    if (!fips) return CKR_USER_TYPE_INVALID;
  } else if (userType == CKU_SO) {
    if (!fips && (flags & CKF_RW_SESSION) == 0) return CKR_USER_TYPE_INVALID;
  } else {
    return CKR_USER_TYPE_INVALID;
  }
  if (ulPinLen != 0) return CKR_PIN_INCORRECT;
  PR_Lock(slot->sessionLock);
  if (slot->isLoggedIn) {
    PR_Unlock(slot->sessionLock);
    return CKR_USER_ALREADY_LOGGED_IN;
  }
  slot->isLoggedIn = true;
  slot->ssoLoggedIn = userType == CKU_SO;
  SetSlotPassword(slot, nullptr);
  UpdateSessionStates(slot);
  PR_Unlock(slot->sessionLock);
  return CKR_OK;
}

extern "C" CK_RV KSC_Logout(CK_SESSION_HANDLE hSession) {
  SessionRef s(hSession);
  if (!s) return CKR_SESSION_HANDLE_INVALID;
  InternalTokenSlot* slot = s->slot;
  PR_Lock(slot->sessionLock);
  if (!slot->isLoggedIn) {
    PR_Unlock(slot->sessionLock);
    return CKR_USER_NOT_LOGGED_IN;
  }
  LogoutLocked(slot);
  UpdateSessionStates(slot);
  PR_Unlock(slot->sessionLock);
  return CKR_OK;
}

extern "C" CK_RV KSC_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  SessionRef s(hSession);
  if (CK_RV rv = CheckPinSession(s.get()); rv != CKR_OK) return rv;
  InternalTokenSlot* slot = s->slot;
  PR_Lock(slot->sessionLock);
  const CK_STATE state = s->info.state;
  PR_Unlock(slot->sessionLock);
  if (state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (ulPinLen > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  if (!PinArgOk(pPin, ulPinLen)) return CKR_ARGUMENTS_BAD;
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  if (db == nullptr) return CKR_TOKEN_WRITE_PROTECTED;
  PinBuffer pin;
  pin.Set(pPin, ulPinLen);
  HashedPin hash(HashPin(db, pin));
  if (hash == nullptr) return CKR_PIN_INCORRECT;
  // Decided and written under the writers' lock: only a database that has
  // neither a password nor a key gets its first one.
  SECKEYDBPasswordState found = SECKEY_DB_PASSWORD_UNKNOWN;
  if (SECKEY_InitKeyDBPassword(db, hash.get(), &found) != SEC_SUCCESS) {
    return found == SECKEY_DB_PASSWORD_NONE ? CKR_PIN_INCORRECT : CKR_DEVICE_ERROR;
  }
  PR_Lock(slot->sessionLock);
  SetSlotPassword(slot, hash.release());
  if (ulPinLen == 0) slot->needLogin = false;
  PR_Unlock(slot->sessionLock);
  return CKR_OK;
}

extern "C" CK_RV KSC_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                            CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  SessionRef s(hSession);
  if (CK_RV rv = CheckPinSession(s.get()); rv != CKR_OK) return rv;
  InternalTokenSlot* slot = s->slot;
  PR_Lock(slot->sessionLock);
  const bool needLogin = slot->needLogin;
  const CK_STATE state = s->info.state;
  PR_Unlock(slot->sessionLock);
  if (needLogin && state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  if (ulOldLen > kMaxPinLen || ulNewLen > kMaxPinLen) return CKR_PIN_LEN_RANGE;
  if (!PinArgOk(pOldPin, ulOldLen) || !PinArgOk(pNewPin, ulNewLen)) return CKR_ARGUMENTS_BAD;
  KeyDbHandle* db = SECKEY_GetDefaultKeyDB();
  if (db == nullptr) return CKR_TOKEN_WRITE_PROTECTED;
  PinBuffer oldPin, newPin;
  oldPin.Set(pOldPin, ulOldLen);
  newPin.Set(pNewPin, ulNewLen);
  HashedPin oldHash(HashPin(db, oldPin));
  HashedPin newHash(HashPin(db, newPin));
  if (oldHash == nullptr || newHash == nullptr) return CKR_HOST_MEMORY;
  if (SECKEY_ChangeKeyDBPassword(db, oldHash.get(), newHash.get()) != SEC_SUCCESS) {
    // The old PIN passed, but the database holds keys that open with
    // neither PIN (security/lib/key/README.md says how to mend it): not a
    // wrong PIN.
    // A database its directory does not let this process change (the error
    // text names the directory): a token it may not write.
    const int err = PORT_GetError();
    return err == SECERR_KEY_UNDER_OTHER_PASSWORD ? CKR_FUNCTION_FAILED
           : err == SECERR_READ_ONLY              ? CKR_TOKEN_WRITE_PROTECTED
                                                  : CKR_PIN_INCORRECT;
  }
  PR_Lock(slot->sessionLock);
  SetSlotPassword(slot, newHash.release());
  slot->needLogin = ulNewLen != 0;
  PR_Unlock(slot->sessionLock);
  return CKR_OK;
}

extern "C" CK_RV KSC_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
extern "C" CK_RV KSC_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_PARALLEL; }
extern "C" CK_RV KSC_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return CKR_FUNCTION_NOT_SUPPORTED; }
