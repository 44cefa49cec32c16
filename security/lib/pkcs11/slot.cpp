// Slot records: creation, references, token initialisation, presence, the
// accessors, text trimming and the mapping of Cryptoki results.
#include <atomic>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform/runtime/types.h"
#include "security/lib/pkcs11/cert_ops.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// Keeps one record for each Cryptoki slot, from allocation to the release of its last reference.
// PK11_InitSlot ties a record to its module and PK11_InitToken reads the token into it: flags,
// label, mechanisms, default session, certificates and, where no login is needed, the cipher
// self-check. pk11_IsPresentCertLoad repeats that token read when the default session is gone.
// Three locks divide the state: the slot monitor guards sessions and calls into modules that are
// not thread-safe, tokenLock guards the label, serial number and mechanism list, and slotCertsLock
// guards the certificate caches.
constexpr CK_MECHANISM_TYPE kInvalidMechanism = 0xffffffffUL;

// Sessions of the client layer ignore every notification.
CK_RV IgnoreNotify(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) { return CKR_OK; }

// Holds the slot monitor for a module that is not thread-safe (or always,
// with `always`).
class MonitorIfNeeded {
 public:
  // Whether the monitor is taken is decided once, from moduleThreadSafe, so that field must be set
  // before the first guard is made for a slot.
  MonitorIfNeeded(PK11SlotInfo* slot, bool always = false)
      : slot_(slot), held_(always || !slot->moduleThreadSafe) {
    if (held_) PK11_EnterSlotMonitor(slot_);
  }
  ~MonitorIfNeeded() { Release(); }
  void Release() {
    // Clearing held_ makes a second call do nothing. A function can release early and return, and
    // the destructor then does not unlock the monitor twice.
    if (held_) PK11_ExitSlotMonitor(slot_);
    held_ = false;
  }
  // A copy would unlock the same monitor a second time.
  MonitorIfNeeded(const MonitorIfNeeded&) = delete;
  MonitorIfNeeded& operator=(const MonitorIfNeeded&) = delete;

 private:
  PK11SlotInfo* slot_;
  bool held_;
};

// Holds a slot's tokenLock for the scope. The lock is a leaf: the holder
// only copies, compares or swaps fields, and calls nothing that could take
// another lock.
class TokenFieldsLock {
 public:
  explicit TokenFieldsLock(PK11SlotInfo* slot) : lock_(slot->tokenLock) { PR_Lock(lock_); }
  ~TokenFieldsLock() { PR_Unlock(lock_); }
  TokenFieldsLock(const TokenFieldsLock&) = delete;
  TokenFieldsLock& operator=(const TokenFieldsLock&) = delete;

 private:
  PRLock* lock_;
};

// Stores a value read from the token only when it differs from the one
// held. A token read again unchanged (the common case: a password change,
// a presence check after a lost session) then writes nothing, so the
// fields that callers read without a lock (the login and write-protection
// flags, the PIN limits) are never written while they are read.
template <typename T>
void Refresh(T& field, std::type_identity_t<T> value) {
  // T is deduced from the field alone, so the value is converted to the field's type before the
  // comparison.
  if (field != value) field = value;
}

// Opens the session that the slot's own calls share, read-write only when rwDefaultSession says
// so. On failure slot->session becomes 0, which the rest of the code reads as "no session", so a
// stale handle is never left behind.
CK_RV OpenDefaultSession(PK11SlotInfo* slot) {
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (slot->rwDefaultSession ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE handle = 0;
  CK_RV rv;
  {
    MonitorIfNeeded monitor(slot);
    rv = slot->cryptoki->C_OpenSession(slot->slotID, flags, slot, IgnoreNotify, &handle);
  }
  slot->session = rv == CKR_OK ? handle : 0;
  return rv;
}

}  // namespace

// Without an installed certificate table the cache stays empty.
void PK11_ReadSlotCerts(PK11SlotInfo* slot) {
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->newTempCertificate == nullptr || slot->session == 0) return;
  // Token certificates: the certificate library names and trusts them.
  if (ops->readSlotCerts != nullptr) {
    // When the certificate library brings its own reader, the plain object search below is not run
    // at all.
    ops->readSlotCerts(slot);
    return;
  }
  std::vector<CK_OBJECT_HANDLE> handles;
  std::vector<CERTCertificateStr*> certs;
  // The monitor is taken even for a thread-safe module: a Cryptoki search is state of the session,
  // and another search on the same default session between Init and Final would disturb this one.
  PK11_EnterSlotMonitor(slot);
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  CK_ATTRIBUTE findTemplate{CKA_CLASS, &certClass, sizeof certClass};
  if (slot->cryptoki->C_FindObjectsInit(slot->session, &findTemplate, 1) == CKR_OK) {
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG found = 0;
    // Handles come in batches of up to 16 until a call finds none. With 35 certificates, full
    // batches give 16, 16 and 3, and the fourth call gives 0 and ends the loop.
    while (slot->cryptoki->C_FindObjects(slot->session, batch, 16, &found) == CKR_OK && found > 0) {
      handles.insert(handles.end(), batch, batch + found);
    }
    slot->cryptoki->C_FindObjectsFinal(slot->session);
  }
  for (CK_OBJECT_HANDLE h : handles) {
    // The value is read in two calls: a null pValue asks for the length only, then the second call
    // fills a buffer of that size. A certificate that fails either call is skipped and the others
    // are still loaded.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    if (slot->cryptoki->C_GetAttributeValue(slot->session, h, &value, 1) != CKR_OK) continue;
    // This marker means the token will not give the length. It is the largest CK_ULONG, so it must
    // be caught before it is used as a buffer size.
    if (value.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
    std::vector<unsigned char> der(value.ulValueLen);
    value.pValue = der.data();
    if (slot->cryptoki->C_GetAttributeValue(slot->session, h, &value, 1) != CKR_OK) continue;
    SECItem item{0, der.data(), static_cast<unsigned>(value.ulValueLen)};
    CERTCertificateStr* cert = ops->newTempCertificate(&item, nullptr);
    if (cert != nullptr) certs.push_back(cert);
  }
  // The monitor is left before the cache is replaced, because the replacement calls back into the
  // certificate library, and the monitor cannot be entered twice by one thread.
  PK11_ExitSlotMonitor(slot);
  if (certs.empty()) return;
  // The array comes from PORT_Alloc because PK11_ReplaceSlotCerts keeps it as the cache and later
  // frees it with PORT_Free.
  auto* cache = static_cast<CERTCertificateStr**>(PORT_Alloc(certs.size() * sizeof(CERTCertificateStr*)));
  if (cache == nullptr) {
    // Without an array nobody would own the references collected above, so they are given back
    // here.
    for (CERTCertificateStr* c : certs) ops->destroyCertificate(c);
    return;
  }
  std::memcpy(cache, certs.data(), certs.size() * sizeof(CERTCertificateStr*));
  PK11_ReplaceSlotCerts(slot, cache, static_cast<int>(certs.size()));
}

// Tells whether the token can be used now, and brings it up if it can. A fixed slot with an open
// session is answered without asking the module; otherwise the slot is asked for a token and the
// default session is tested. If no session is left after that, PK11_InitToken runs and its result
// is the answer.
PRBool pk11_IsPresentCertLoad(PK11SlotInfo* slot, PRBool loadCerts) {
  if (slot->disabled) return PR_FALSE;
  // A module that was unloaded is not called: its library may be gone.
  if (slot->module == nullptr || !slot->module->loaded) return PR_FALSE;
  if (slot->permanent && slot->session != 0) return PR_TRUE;
  {
    MonitorIfNeeded monitor(slot);
    CK_SLOT_INFO info{};
    if (slot->cryptoki->C_GetSlotInfo(slot->slotID, &info) != CKR_OK) return PR_FALSE;
    if ((info.flags & CKF_TOKEN_PRESENT) == 0) {
      // A token that was pulled out leaves a dead session and certificates behind. Both are
      // dropped here, so a token inserted later starts from session 0 and is read afresh.
      if (slot->session != 0) {
        slot->cryptoki->C_CloseSession(slot->session);
        slot->session = 0;
        // The monitor is given up before the certificates are freed: releasing them runs code of
        // the certificate library, which would deadlock if it entered this slot's monitor.
        monitor.Release();
        PK11_FreeSlotCerts(slot);
      }
      monitor.Release();
      pk11_CloseFreeSessions(slot, false);
      return PR_FALSE;
    }
    if (slot->session != 0) {
      CK_SESSION_INFO sinfo{};
      // A token is present but the session is not valid, as after a quick removal and reinsertion.
      // Setting the session to 0 sends control past the next test to PK11_InitToken, since this
      // may be a different token.
      if (slot->cryptoki->C_GetSessionInfo(slot->session, &sinfo) != CKR_OK) {
        slot->cryptoki->C_CloseSession(slot->session);
        slot->session = 0;
        monitor.Release();
        PK11_FreeSlotCerts(slot);
      }
    }
  }
  if (slot->session != 0) return PR_TRUE;
  return PK11_InitToken(slot, loadCerts) == SEC_SUCCESS ? PR_TRUE : PR_FALSE;
}

// Ties each bit of a slot's defaultFlags to a mechanism. PK11_LoadSlotList walks the rows to
// choose the slot lists a slot joins, so changing a flag value changes what stored settings mean.
const PK11DefaultArrayEntry PK11_DefaultArray[num_pk11_default_mechanisms] = {
    {"RSA", 0x1, CKM_RSA_PKCS},
    {"DSA", 0x2, CKM_DSA},
    {"DH", 0x20, CKM_DH_PKCS_DERIVE},
    {"RC2", 0x4, CKM_RC2_CBC},
    {"RC4", 0x8, CKM_RC4},
    {"DES", 0x10, CKM_DES_CBC},
    {"RC5", 0x80, CKM_RC5_CBC},
    {"SHA-1", 0x100, CKM_SHA_1},
    {"MD5", 0x200, CKM_MD5},
    {"MD2", 0x400, CKM_MD2},
    {"SKIPJACK", 0x40, CKM_SKIPJACK_CBC64},
    {"Publicly-readable certs", SECMOD_FRIENDLY_FLAG, kInvalidMechanism},
    {"Random Num Generator", SECMOD_RANDOM_FLAG, CKM_VENDOR_RANDOM},
};

// ------------------------------------------------------ record, references

PK11SlotInfo* PK11_NewSlotInfo() {
  // The record starts zeroed, so it has no module, no session, no mechanisms and no certificates
  // until PK11_InitSlot fills it.
  auto* slot = static_cast<PK11SlotInfo*>(PORT_ZAlloc(sizeof(PK11SlotInfo)));
  if (slot == nullptr) return nullptr;
  slot->sessionLock = PR_NewLock();
  slot->tokenLock = slot->sessionLock != nullptr ? PR_NewLock() : nullptr;
  slot->freeLock = slot->tokenLock != nullptr ? PR_NewLock() : nullptr;
  // Each lock is created only if the one before it was, so testing the last covers all three. On
  // failure the locks that do exist are destroyed before the record is freed.
  if (slot->freeLock == nullptr) {
    if (slot->tokenLock != nullptr) PR_DestroyLock(slot->tokenLock);
    if (slot->sessionLock != nullptr) PR_DestroyLock(slot->sessionLock);
    PORT_SetError(SECERR_NO_MEMORY);
    PORT_Free(slot);
    return nullptr;
  }
  slot->needsSelfCheck = PR_TRUE;
  // Until a token has been read, the slot counts as read-only.
  slot->writeProtected = PR_TRUE;
  slot->refCount = 1;
  slot->wrapMechanism = kInvalidMechanism;
  std::memset(slot->serialNumber, ' ', sizeof slot->serialNumber);
  return slot;
}

// The caller must already hold a reference. That is why a relaxed increment is enough: the count
// cannot reach zero meanwhile.
PK11SlotInfo* PK11_ReferenceSlot(PK11SlotInfo* slot) {
  slot->refCount.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

void PK11_FreeSlot(PK11SlotInfo* slot) {
  // The last reference sees every write made under the others.
  if (slot->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) PK11_DestroySlot(slot);
}

// Runs when the last reference is gone. Sessions are closed while the module is still held, since
// cryptoki points into it, and certificates go before the record because forgetSlot is handed the
// slot. A module that is no longer loaded is not called.
void PK11_DestroySlot(PK11SlotInfo* slot) {
  // The sessions kept for contexts close with the others.
  if (slot->cryptoki != nullptr && slot->module != nullptr && slot->module->loaded) {
    slot->cryptoki->C_CloseAllSessions(slot->slotID);
  }
  PK11_FreeSlotCerts(slot);
  if (slot->module != nullptr) SECMOD_SlotDestroyModule(slot->module, PR_TRUE);
  PORT_Free(slot->mechanisms);
  PR_DestroyLock(slot->sessionLock);
  PR_DestroyLock(slot->tokenLock);
  PR_DestroyLock(slot->freeLock);
  PORT_Free(slot);
}

// The monitor is a plain PRLock, not a re-entrant one: a thread that holds it must not enter it
// again, directly or through a function that uses MonitorIfNeeded.
void PK11_EnterSlotMonitor(PK11SlotInfo* slot) { PR_Lock(slot->sessionLock); }
void PK11_ExitSlotMonitor(PK11SlotInfo* slot) { PR_Unlock(slot->sessionLock); }

namespace {

// Guards every slot's certCache and certCount. Certificates are released
// outside it: the last release of a certificate may release its slot.
std::mutex slotCertsLock;

}  // namespace

void PK11_FreeSlotCerts(PK11SlotInfo* slot) { PK11_ReplaceSlotCerts(slot, nullptr, 0); }

// Takes ownership of the array and of the references in it. The swap is made under the lock and
// the old certificates are released after it. A count of 0 or less empties the cache and frees any
// array passed in.
void PK11_ReplaceSlotCerts(PK11SlotInfo* slot, CERTCertificateStr** cache, int count) {
  CERTCertificateStr** old = nullptr;
  int oldCount = 0;
  std::vector<bool> kept;  // old certificates the new cache holds as well
  {
    std::lock_guard<std::mutex> hold(slotCertsLock);
    old = slot->certCache;
    oldCount = slot->certCount;
    slot->certCache = count > 0 ? cache : nullptr;
    slot->certCount = count > 0 ? count : 0;
    kept.assign(static_cast<size_t>(oldCount), false);
    for (int i = 0; i < oldCount; ++i) {
      for (int j = 0; j < count; ++j) {
        // Certificates are matched by pointer, not by content.
        if (old[i] == cache[j]) kept[static_cast<size_t>(i)] = true;
      }
    }
  }
  if (count <= 0 && cache != nullptr) PORT_Free(cache);
  if (old == nullptr) return;
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops != nullptr && ops->destroyCertificate != nullptr) {
    for (int i = 0; i < oldCount; ++i) {
      // If the cache goes from {A, B} to {B, C}, only A is told to forget the slot, while the old
      // references to both A and B are released. B lives on through the reference held by the new
      // cache.
      if (ops->forgetSlot != nullptr && !kept[static_cast<size_t>(i)]) ops->forgetSlot(old[i], slot);
      ops->destroyCertificate(old[i]);
    }
  }
  PORT_Free(old);
}

// Returns a new array with a reference of its own to each certificate; the caller must release the
// references and free the array. An empty cache, a missing table or a failed allocation gives null
// and a count of 0.
CERTCertificateStr** PK11_GetSlotCerts(PK11SlotInfo* slot, int* count) {
  *count = 0;
  const PK11CertOps* ops = PK11_GetCertOps();
  if (ops == nullptr || ops->dupCertificate == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(slotCertsLock);
  if (slot->certCount <= 0) return nullptr;
  auto* copy = static_cast<CERTCertificateStr**>(PORT_Alloc(sizeof(CERTCertificateStr*) * slot->certCount));
  if (copy == nullptr) return nullptr;
  // The references are taken under the lock, so a replacement in another thread cannot release a
  // certificate between reading its pointer and duplicating it.
  for (int i = 0; i < slot->certCount; ++i) copy[i] = ops->dupCertificate(slot->certCache[i]);
  *count = slot->certCount;
  return copy;
}

int PK11_SlotCertCount(PK11SlotInfo* slot) {
  std::lock_guard<std::mutex> hold(slotCertsLock);
  return slot->certCount;
}

// --------------------------------------------------------- initialisation

void PK11_InitSlot(SECMODModule* module, CK_SLOT_ID slotID, PK11SlotInfo* slot) {
  // These fields come first because the guard and the C_GetSlotInfo call below already depend on
  // them.
  slot->cryptoki = module->functionList;
  slot->internal = module->internal;
  slot->slotID = slotID;
  slot->moduleThreadSafe = module->isThreadSafe;
  CK_SLOT_INFO info{};
  CK_RV rv;
  {
    MonitorIfNeeded monitor(slot);
    rv = slot->cryptoki->C_GetSlotInfo(slotID, &info);
  }
  if (rv != CKR_OK) {
    // slot->module is not set yet on this path, so for a fresh record PK11_DestroySlot neither
    // calls Cryptoki nor releases a module.
    slot->disabled = PR_TRUE;
    slot->disableReason = PK11_DIS_COULD_NOT_INIT_TOKEN;
    return;
  }
  slot->needsSelfCheck = slot->internal ? PR_FALSE : PR_TRUE;
  slot->module = module;
  PK11_MakeString(nullptr, slot->slotLabel, reinterpret_cast<const char*>(info.slotDescription),
                  sizeof info.slotDescription);
  slot->hardware = (info.flags & CKF_HW_SLOT) != 0 ? PR_TRUE : PR_FALSE;
  // A slot that is not removable is permanent: with no token now, none is expected later, so it is
  // disabled. An empty removable slot stays enabled and is looked at again by PK11_IsPresent.
  if ((info.flags & CKF_REMOVABLE_DEVICE) == 0) {
    slot->permanent = PR_TRUE;
    if ((info.flags & CKF_TOKEN_PRESENT) == 0) {
      slot->disabled = PR_TRUE;
      slot->disableReason = PK11_DIS_TOKEN_NOT_PRESENT;
      return;
    }
  }
  if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
    // Only a permanent slot is disabled for a failed start; a removable one may get another token.
    // The test of disabled preserves a reason already recorded, such as that of a failed
    // self-check.
    if (PK11_InitToken(slot, PR_TRUE) != SEC_SUCCESS && slot->permanent && !slot->disabled) {
      slot->disabled = PR_TRUE;
      slot->disableReason = PK11_DIS_COULD_NOT_INIT_TOKEN;
    }
  }
}

namespace {

// The mechanisms that PK11SlotInfo::mechanismBits holds.
constexpr CK_MECHANISM_TYPE kMechanismBitLimit = 64 * (sizeof PK11SlotInfo::mechanismBits / sizeof(uint64_t));

// Puts a list read from the token in place of the slot's (null and 0 for
// none) and frees whichever is no longer used, outside the lock. An equal
// list leaves the held one where it is.
void SwapMechanismList(PK11SlotInfo* slot, CK_MECHANISM_TYPE* list, int count) {
  CK_MECHANISM_TYPE* unused = list;
  {
    TokenFieldsLock hold(slot);
    // The comparison is by order as well as content, so the same mechanisms in another order count
    // as a new list.
    const bool same = count == slot->mechanismCount &&
                      (count == 0 || std::memcmp(list, slot->mechanisms, count * sizeof *list) == 0);
    if (!same) {
      unused = slot->mechanisms;
      slot->mechanisms = list;
      slot->mechanismCount = count;
      // The bits are gathered aside and each word is stored once, because PK11_DoesMechanism reads
      // them without the lock. Clearing the live words first would make supported mechanisms
      // vanish for a moment.
      uint64_t bits[kMechanismBitLimit / 64] = {};
      for (int i = 0; i < count; ++i) {
        // Mechanism 70, if under the limit, is bit 6 of word 1. Those at or above the limit are
        // found only through the list.
        if (list[i] < kMechanismBitLimit) bits[list[i] / 64] |= uint64_t{1} << (list[i] % 64);
      }
      for (size_t i = 0; i < std::size(bits); ++i) slot->mechanismBits[i].store(bits[i], std::memory_order_relaxed);
    }
  }
  PORT_Free(unused);
}

}  // namespace

// Asks for the count with a null buffer, then for the list itself. A failed count or allocation
// empties the held list and fails; a failed fill, other than one for a short buffer, empties it
// too but still counts as success, with the error code set.
SECStatus PK11_ReadMechanismList(PK11SlotInfo* slot) {
  // A token may add mechanisms between the count and the fill (the fill then
  // answers CKR_BUFFER_TOO_SMALL): the list is asked for again, a few times,
  // and the held one is kept when no read gets through.
  constexpr int kReads = 4;
  for (int read = 0; read < kReads; ++read) {
    CK_ULONG count = 0;
    CK_RV rv;
    {
      MonitorIfNeeded monitor(slot);
      rv = slot->cryptoki->C_GetMechanismList(slot->slotID, nullptr, &count);
    }
    if (rv != CKR_OK) {
      SwapMechanismList(slot, nullptr, 0);
      PORT_SetError(PK11_MapError(rv));
      return SEC_FAILURE;
    }
    auto* list = static_cast<CK_MECHANISM_TYPE*>(PORT_Alloc(count * sizeof(CK_MECHANISM_TYPE)));
    if (list == nullptr) {
      SwapMechanismList(slot, nullptr, 0);
      return SEC_FAILURE;
    }
    {
      MonitorIfNeeded monitor(slot);
      rv = slot->cryptoki->C_GetMechanismList(slot->slotID, list, &count);
    }
    if (rv == CKR_OK) {
      // The count stored is the one the fill returned, which may be smaller than the count the
      // buffer was made for.
      SwapMechanismList(slot, list, static_cast<int>(count));
      return SEC_SUCCESS;
    }
    PORT_Free(list);
    PORT_SetError(PK11_MapError(rv));
    if (rv != CKR_BUFFER_TOO_SMALL) {
      // The token goes on without mechanisms.
      SwapMechanismList(slot, nullptr, 0);
      return SEC_SUCCESS;
    }
  }
  return SEC_SUCCESS;
}

// Reads whatever token is in the slot now, so it also serves a slot that was already in use. The
// order matters: the flags decide how the session is opened, the session is needed to read
// certificates, and the mechanism list tells the self-check which ciphers to test.
SECStatus PK11_InitToken(PK11SlotInfo* slot, PRBool loadCerts) {
  CK_TOKEN_INFO info{};
  CK_RV rv;
  {
    MonitorIfNeeded monitor(slot);
    rv = slot->cryptoki->C_GetTokenInfo(slot->slotID, &info);
  }
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  // Each successful read of the token info gives a new series number, so a holder of the old
  // number can tell that the token was read again. The counter has 16 bits and goes from 65535
  // back to 0.
  std::atomic_ref<uint16_t>(slot->series).fetch_add(1, std::memory_order_relaxed);
  // A token read again may be another token, or one reset: no session kept
  // for contexts outlives its read.
  pk11_CloseFreeSessions(slot, false);
  // The new values are made aside; what other threads read goes in whole,
  // and only where it changed.
  const PRBool writeProtected = (info.flags & CKF_WRITE_PROTECTED) != 0 ? PR_TRUE : PR_FALSE;
  Refresh(slot->tokenFlags, info.flags);
  Refresh(slot->loginRequired, (info.flags & CKF_LOGIN_REQUIRED) != 0 ? PR_TRUE : PR_FALSE);
  Refresh(slot->writeProtected, writeProtected);
  Refresh(slot->minPinLen, static_cast<int>(info.ulMinPinLen));
  Refresh(slot->maxPinLen, static_cast<int>(info.ulMaxPinLen));
  // A token that allows a single session has no room for a separate read-write one, so its default
  // session is opened read-write unless the token is write-protected.
  Refresh(slot->rwDefaultSession, !writeProtected && info.ulMaxSessionCount == 1 ? PR_TRUE : PR_FALSE);
  char label[sizeof slot->tokenLabel];
  // The label is trimmed into a local buffer first, which keeps the work under the lock to a
  // compare and a copy.
  PK11_MakeString(nullptr, label, reinterpret_cast<const char*>(info.label), sizeof info.label);
  {
    TokenFieldsLock hold(slot);
    Refresh(slot->hasRng, (info.flags & CKF_RNG) != 0 ? PR_TRUE : PR_FALSE);
    if (std::strcmp(slot->tokenLabel, label) != 0) std::memcpy(slot->tokenLabel, label, sizeof label);
    if (std::memcmp(slot->serialNumber, info.serialNumber, sizeof slot->serialNumber) != 0) {
      std::memcpy(slot->serialNumber, info.serialNumber, sizeof slot->serialNumber);
    }
  }

  if (PK11_ReadMechanismList(slot) != SEC_SUCCESS) return SEC_FAILURE;

  bool needOpen = slot->session == 0;
  if (!needOpen) {
    CK_SESSION_INFO sinfo{};
    {
      MonitorIfNeeded monitor(slot);
      rv = slot->cryptoki->C_GetSessionInfo(slot->session, &sinfo);
      // After a device error the handle is given up and the result rewritten as a closed session,
      // so the test below opens a new one. Results other than closed or invalid leave the present
      // session in use.
      if (rv == CKR_DEVICE_ERROR) {
        slot->cryptoki->C_CloseSession(slot->session);
        rv = CKR_SESSION_CLOSED;
      }
    }
    needOpen = rv == CKR_SESSION_CLOSED || rv == CKR_SESSION_HANDLE_INVALID;
  }
  if (needOpen) {
    rv = OpenDefaultSession(slot);
    if (rv != CKR_OK) {
      PORT_SetError(PK11_MapError(rv));
      return SEC_FAILURE;
    }
  }

  // The cached certificates may belong to the token that was here before, so they go even when no
  // new ones are loaded.
  PK11_FreeSlotCerts(slot);
  // A token that requires a login has its certificates read here only if it is marked friendly,
  // that is, its certificates are readable without one.
  if (loadCerts && !slot->internal &&
      (!slot->loginRequired || (slot->defaultFlags & SECMOD_FRIENDLY_FLAG) != 0)) {
    PK11_ReadSlotCerts(slot);
  }
  // A token that needs a login is checked after it.
  if (slot->loginRequired) return SEC_SUCCESS;
  return pk11_CheckVerifyTest(slot);
}

// Applies the stored settings of the first entry with this slot's ID; without one, nothing
// changes. With defaultFlags 0x11, the RSA row (0x1) and the DES row (0x10) match, and the slot
// joins the lists for CKM_RSA_PKCS and CKM_DES_CBC.
void PK11_LoadSlotList(PK11SlotInfo* slot, const SECMODSlotSettings* settings, int count) {
  const SECMODSlotSettings* found = nullptr;
  for (int i = 0; i < count; ++i) {
    if (settings[i].slotID == slot->slotID) {
      found = &settings[i];
      break;
    }
  }
  if (found == nullptr) return;
  slot->defaultFlags = found->defaultFlags;
  slot->askPassword = found->askpw;
  slot->pwTimeout = found->timeout;
  // A slot already disabled keeps its reason and joins no list, though its settings have been
  // stored.
  if (slot->disabled) return;
  if ((slot->defaultFlags & SECMOD_DISABLED_FLAG) != 0) {
    slot->disabled = PR_TRUE;
    slot->disableReason = PK11_DIS_USER_SELECTED;
    return;
  }
  for (const PK11DefaultArrayEntry& row : PK11_DefaultArray) {
    if ((slot->defaultFlags & row.flag) == 0) continue;
    PK11SlotList* list = PK11_GetSlotList(row.mechanism);
    if (list != nullptr) PK11_AddSlotToList(list, slot);
  }
}

PRBool PK11_IsPresent(PK11SlotInfo* slot) { return pk11_IsPresentCertLoad(slot, PR_TRUE); }

PRBool PK11_DoesMechanism(PK11SlotInfo* slot, CK_MECHANISM_TYPE type) {
  // The common mechanisms are looked up in the bit set, a word read whole;
  // the rest in the list, under the lock.
  if (type < kMechanismBitLimit) {
    // The quotient picks the word and the remainder the bit, the same layout that
    // SwapMechanismList writes.
    return (slot->mechanismBits[type / 64].load(std::memory_order_relaxed) >> (type % 64)) & 1 ? PR_TRUE : PR_FALSE;
  }
  TokenFieldsLock hold(slot);
  // Random numbers are not looked up in the token's list: the answer is the CKF_RNG flag from the
  // last token read.
  if (type == CKM_VENDOR_RANDOM) return slot->hasRng;
  for (int i = 0; i < slot->mechanismCount; ++i) {
    if (slot->mechanisms[i] == type) return PR_TRUE;
  }
  return PR_FALSE;
}

// Copies label and serial number under one lock, so both come from the same token read. The
// buffers must be as large as the two fields; the serial number is blank-padded and not
// null-terminated.
void PK11_CopyTokenIdentity(PK11SlotInfo* slot, char* label, unsigned char* serial) {
  TokenFieldsLock hold(slot);
  std::memcpy(label, slot->tokenLabel, sizeof slot->tokenLabel);
  std::memcpy(serial, slot->serialNumber, sizeof slot->serialNumber);
}

// --------------------------------------------------------------- accessors

PRBool PK11_IsDisabled(PK11SlotInfo* slot) { return slot->disabled; }
int PK11_GetDisabledReason(PK11SlotInfo* slot) { return slot->disableReason; }
PRBool PK11_UserDisableSlot(PK11SlotInfo* slot) {
  slot->defaultFlags |= SECMOD_DISABLED_FLAG;
  slot->disabled = PR_TRUE;
  slot->disableReason = PK11_DIS_USER_SELECTED;
  return PR_TRUE;
}
// Clears the disabled state whatever its reason was. The token is not read here; PK11_IsPresent
// does that when the slot has no session.
PRBool PK11_UserEnableSlot(PK11SlotInfo* slot) {
  slot->defaultFlags &= ~SECMOD_DISABLED_FLAG;
  slot->disabled = PR_FALSE;
  slot->disableReason = PK11_DIS_NONE;
  return PR_TRUE;
}
SECMODModule* PK11_GetModule(PK11SlotInfo* slot) { return slot->module; }
unsigned long PK11_GetDefaultFlags(PK11SlotInfo* slot) { return slot->defaultFlags; }
PRBool PK11_IsReadOnly(PK11SlotInfo* slot) { return slot->writeProtected; }
PRBool PK11_IsHW(PK11SlotInfo* slot) { return slot->hardware; }
PRBool PK11_IsInternal(PK11SlotInfo* slot) { return slot->internal; }
PRBool PK11_NeedLogin(PK11SlotInfo* slot) { return slot->loginRequired; }
PRBool PK11_IsFriendly(PK11SlotInfo* slot) {
  return slot->internal || (slot->defaultFlags & SECMOD_FRIENDLY_FLAG) != 0 ? PR_TRUE : PR_FALSE;
}
// The pointer leads into the record itself, so it is valid only while the caller holds a
// reference, and the text changes when another token is read. PK11_CopyTokenIdentity gives a
// stable copy.
char* PK11_GetTokenName(PK11SlotInfo* slot) { return slot->tokenLabel; }
char* PK11_GetSlotName(PK11SlotInfo* slot) { return slot->slotLabel; }
int PK11_GetSlotSeries(PK11SlotInfo* slot) {
  return std::atomic_ref<uint16_t>(slot->series).load(std::memory_order_relaxed);
}
int PK11_GetCurrentWrapIndex(PK11SlotInfo* slot) {
  // Another handshake may be installing the slot's wrapping key.
  PK11_EnterSlotMonitor(slot);
  const int index = slot->wrapIndex;
  PK11_ExitSlotMonitor(slot);
  return index;
}
CK_SLOT_ID PK11_GetSlotID(PK11SlotInfo* slot) { return slot->slotID; }
uint32_t PK11_GetModuleID(PK11SlotInfo* slot) { return slot->module != nullptr ? slot->module->moduleID : 0; }
// Answers from the flags of the last token read, without asking the token.
PRBool PK11_NeedUserInit(PK11SlotInfo* slot) {
  return (slot->tokenFlags & CKF_USER_PIN_INITIALIZED) == 0 ? PR_TRUE : PR_FALSE;
}

SECStatus PK11_GetSlotInfo(PK11SlotInfo* slot, CK_SLOT_INFO* info) {
  CK_RV rv;
  {
    MonitorIfNeeded monitor(slot);
    rv = slot->cryptoki->C_GetSlotInfo(slot->slotID, info);
  }
  if (rv == CKR_OK) return SEC_SUCCESS;
  PORT_SetError(PK11_MapError(rv));
  return SEC_FAILURE;
}

SECStatus PK11_GetTokenInfo(PK11SlotInfo* slot, CK_TOKEN_INFO* info) {
  CK_RV rv;
  {
    MonitorIfNeeded monitor(slot);
    rv = slot->cryptoki->C_GetTokenInfo(slot->slotID, info);
  }
  if (rv == CKR_OK) return SEC_SUCCESS;
  PORT_SetError(PK11_MapError(rv));
  return SEC_FAILURE;
}

// Turns a blank-padded Cryptoki field into a C string by dropping trailing blanks: the 8
// characters "Token   " become "Token", and a field of blanks becomes an empty string. The result
// goes into the arena if given, else into space, else into memory the caller must free. A space
// buffer needs room for stringLen + 1 bytes.
char* PK11_MakeString(PLArenaPool* arena, char* space, const char* staticString, int stringLen) {
  int len = stringLen;
  while (len > 0 && staticString[len - 1] == ' ') --len;
  char* out;
  if (arena != nullptr) {
    out = static_cast<char*>(PORT_ArenaAlloc(arena, static_cast<size_t>(len) + 1));
  } else if (space != nullptr) {
    out = space;
  } else {
    out = static_cast<char*>(PORT_Alloc(static_cast<size_t>(len) + 1));
  }
  if (out == nullptr) return nullptr;
  if (len > 0) std::memcpy(out, staticString, static_cast<size_t>(len));
  out[len] = '\0';
  return out;
}

// Reduces Cryptoki results to the library's smaller set of error codes. Being logged in already
// counts as no error, and a result without a case, such as CKR_BUFFER_TOO_SMALL, becomes
// SECERR_IO.
int PK11_MapError(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
    case CKR_USER_ALREADY_LOGGED_IN:
      return 0;
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_MEMORY:
    case CKR_SESSION_COUNT:
      return SECERR_NO_MEMORY;
    case CKR_SLOT_ID_INVALID:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_VALUE_INVALID:
    case CKR_DATA_INVALID:
    case CKR_DATA_LEN_RANGE:
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
    case CKR_MECHANISM_INVALID:
    case CKR_MECHANISM_PARAM_INVALID:
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_TEMPLATE_INCOMPLETE:
    case CKR_TEMPLATE_INCONSISTENT:
      return SECERR_BAD_DATA;
    case CKR_FUNCTION_CANCELED:
    case CKR_FUNCTION_NOT_PARALLEL:
    case CKR_OPERATION_ACTIVE:
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
    case CKR_SESSION_READ_ONLY:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_USER_TYPE_INVALID:
    case CKR_VENDOR_DEFINED:
      return SECERR_LIBRARY_FAILURE;
    case CKR_ATTRIBUTE_READ_ONLY:
    case CKR_TOKEN_WRITE_PROTECTED:
      return SECERR_READ_ONLY;
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_USER_PIN_NOT_INITIALIZED:
      return SECERR_NO_TOKEN;
    case CKR_KEY_HANDLE_INVALID:
    case CKR_KEY_SIZE_RANGE:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_UNWRAPPING_KEY_HANDLE_INVALID:
    case CKR_UNWRAPPING_KEY_SIZE_RANGE:
    case CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT:
    case CKR_WRAPPED_KEY_INVALID:
    case CKR_WRAPPED_KEY_LEN_RANGE:
    case CKR_WRAPPING_KEY_HANDLE_INVALID:
    case CKR_WRAPPING_KEY_SIZE_RANGE:
    case CKR_WRAPPING_KEY_TYPE_INCONSISTENT:
      return SECERR_INVALID_KEY;
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
      return SECERR_BAD_PASSWORD;
    case CKR_SIGNATURE_INVALID:
    case CKR_SIGNATURE_LEN_RANGE:
      return SECERR_BAD_SIGNATURE;
    default:
      return SECERR_IO;
  }
}
