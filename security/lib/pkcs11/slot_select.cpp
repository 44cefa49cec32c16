// Choosing slots for an operation, read-write sessions, attribute reads,
// object destruction and random numbers.
#include <cstring>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// As the type for PK11_GetAllTokens it turns the mechanism test off, leaving presence and write
// access to decide.
constexpr CK_MECHANISM_TYPE kAnyMechanism = 0xffffffffUL;

CK_RV IgnoreNotify(CK_SESSION_HANDLE, CK_NOTIFICATION, CK_VOID_PTR) { return CKR_OK; }

// Reopens the read-only default session; the caller holds the monitor
// when the module needs it.
void ReopenDefaultSession(PK11SlotInfo* slot) {
  CK_SESSION_HANDLE handle = 0;
  // On failure slot->session stays 0, as it is at both call sites, so a later
  // PK11_RestoreROSession tries again.
  if (slot->cryptoki->C_OpenSession(slot->slotID, CKF_SERIAL_SESSION, slot, IgnoreNotify, &handle) == CKR_OK) {
    slot->session = handle;
  }
}

// Calls f(slot) for every slot of every listed module under the read lock
// until it returns true; the slot it stopped at, or null.
template <typename F>
PK11SlotInfo* ForEachSlot(F f) {
  // The lock is held while f runs, and the returned pointer carries no reference. A caller that
  // keeps the slot must take one inside f, as PK11_FindSlotByName does.
  SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
  SECMOD_GetReadLock(lock);
  PK11SlotInfo* found = nullptr;
  for (SECMODModuleListElement* e = SECMOD_GetDefaultModuleList(); e != nullptr && found == nullptr; e = e->next) {
    SECMODModule* module = e->module;
    if (!module->loaded) continue;
    for (int i = 0; i < module->slotCount; ++i) {
      if (f(module->slots[i])) {
        found = module->slots[i];
        break;
      }
    }
  }
  SECMOD_ReleaseReadLock(lock);
  return found;
}

bool NeedsLoginFor(CK_MECHANISM_TYPE type) {
  // Random numbers and plain digests use no key, so choosing a slot for them asks for no login.
  return type != CKM_VENDOR_RANDOM && type != CKM_SHA_1 && type != CKM_MD5 && type != CKM_MD2;
}

// The head of a default list when it serves: present and doing every
// mechanism, with no login to ask for (a reference), else null. The walk
// below would choose it first, so most choices end here with one lock.
PK11SlotInfo* HeadIfItServes(PK11SlotList* list, const CK_MECHANISM_TYPE* types, int count, bool wantLogin) {
  PR_Lock(list->lock);
  // Referenced under the lock, so the slot stays valid even if its element is deleted right after.
  PK11SlotInfo* slot = list->head != nullptr ? PK11_ReferenceSlot(list->head->slot) : nullptr;
  PR_Unlock(list->lock);
  if (slot == nullptr) return nullptr;
  // A slot that requires login is passed over here even when it is already logged in; the walk in
  // PK11_GetBestSlotMultiple deals with it through PK11_Authenticate.
  bool serves = !(wantLogin && slot->loginRequired) && PK11_IsPresent(slot);
  for (int i = 0; i < count && serves; ++i) serves = PK11_DoesMechanism(slot, types[i]) != 0;
  if (serves) return slot;
  PK11_FreeSlot(slot);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------- choosing slots

PK11SlotList* PK11_GetAllTokens(CK_MECHANISM_TYPE type, PRBool needRW, PRBool loadCerts) {
  // Three lists give the result its order: slots usable now, then friendly ones without a login,
  // then the rest. Each allocation depends on the one before, so a null rest covers a failure of
  // any of them.
  PK11SlotList* ready = PK11_NewSlotList();
  PK11SlotList* friendly = ready != nullptr ? PK11_NewSlotList() : nullptr;
  PK11SlotList* rest = friendly != nullptr ? PK11_NewSlotList() : nullptr;
  if (rest == nullptr) {
    if (friendly != nullptr) PK11_FreeSlotList(friendly);
    if (ready != nullptr) PK11_FreeSlotList(ready);
    return nullptr;
  }
  bool ok = true;
  // The callback returns false on every path, so the walk reaches all slots. A failed add does not
  // stop it; the whole result is dropped at the end instead.
  ForEachSlot([&](PK11SlotInfo* slot) {
    if (!pk11_IsPresentCertLoad(slot, loadCerts)) return false;
    if (needRW && slot->writeProtected) return false;
    if (type != kAnyMechanism && !PK11_DoesMechanism(slot, type)) return false;
    PK11SlotList* target = ready;
    if (slot->loginRequired && !PK11_IsLoggedIn(slot)) target = PK11_IsFriendly(slot) ? friendly : rest;
    if (PK11_AddSlotToList(target, slot) != SEC_SUCCESS) ok = false;
    return false;
  });
  // Moved before ok is tested, so that ready owns every element and one PK11_FreeSlotList releases
  // them all. Friendly has to be moved before rest to keep the order.
  PK11_MoveListToList(ready, friendly);
  PK11_MoveListToList(ready, rest);
  PK11_FreeSlotList(friendly);
  PK11_FreeSlotList(rest);
  if (!ok) {
    PK11_FreeSlotList(ready);
    return nullptr;
  }
  return ready;
}

// An empty list is a valid result, when no slot passes authentication; null means the list could
// not be built. The caller frees the list.
PK11SlotList* PK11_GetPrivateKeyTokens(CK_MECHANISM_TYPE type, PRBool needRW, void* pinArg) {
  PK11SlotList* list = PK11_GetAllTokens(type, needRW, PR_TRUE);
  if (list == nullptr) return nullptr;
  // Failing slots are taken out after the walk, so the walk neither stops
  // at a deleted element nor asks a slot twice.
  std::vector<PK11SlotInfo*> failed;
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list); le != nullptr; le = PK11_GetNextSafe(list, le, PR_FALSE)) {
    // The plain pointers stay valid because the elements, with their slot references, remain in
    // this private list until the second loop.
    if (PK11_Authenticate(le->slot, PR_TRUE, pinArg) != SEC_SUCCESS) failed.push_back(le->slot);
  }
  for (PK11SlotInfo* slot : failed) {
    PK11SlotListElement* le = PK11_FindSlotElement(list, slot);
    if (le == nullptr) continue;
    PK11_DeleteSlotFromList(list, le);
    PK11_FreeSlotListElement(list, le);
  }
  return list;
}

// Returns a referenced slot that does all the types, or null with an error set. Only types[0]
// picks the list; the other types just filter it. For CKM_RSA_PKCS followed by CKM_SHA_1 the rsa
// list is walked, and login is wanted because the first type needs it.
PK11SlotInfo* PK11_GetBestSlotMultiple(const CK_MECHANISM_TYPE* types, int count, void* pinArg) {
  if (types == nullptr || count <= 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  bool wantLogin = false;
  for (int i = 0; i < count; ++i) wantLogin = wantLogin || NeedsLoginFor(types[i]);
  PK11SlotList* list = PK11_GetSlotList(types[0]);
  if (list != nullptr) {
    if (PK11SlotInfo* head = HeadIfItServes(list, types, count, wantLogin); head != nullptr) {
      PORT_SetError(0);
      return head;
    }
  }
  // Default lists are shared and must not be freed here; a list from PK11_GetAllTokens belongs to
  // this call.
  bool owned = false;
  if (list == nullptr) {
    list = PK11_GetAllTokens(types[0], PR_FALSE, PR_TRUE);
    owned = true;
  }
  if (list == nullptr) {
    PORT_SetError(SECERR_NO_TOKEN);
    return nullptr;
  }
  // Cleared so that the last test can tell whether a step of the walk left its own error;
  // SECERR_NO_TOKEN is set only when none did.
  PORT_SetError(0);
  PK11SlotInfo* best = nullptr;
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list); le != nullptr; le = PK11_GetNextSafe(list, le, PR_TRUE)) {
    PK11SlotInfo* slot = le->slot;
    if (!PK11_IsPresent(slot)) continue;
    bool doesAll = true;
    for (int i = 0; i < count && doesAll; ++i) doesAll = PK11_DoesMechanism(slot, types[i]) != 0;
    if (!doesAll) continue;
    // Login comes last, so nobody is asked to log in to a slot that is absent or lacks a
    // mechanism.
    if (wantLogin && slot->loginRequired && PK11_Authenticate(slot, PR_TRUE, pinArg) != SEC_SUCCESS) continue;
    best = PK11_ReferenceSlot(slot);
    // The break skips PK11_GetNextSafe, which would have released the element, so its hold is
    // dropped here, after best has its own reference.
    PK11_FreeSlotListElement(list, le);
    break;
  }
  if (owned) PK11_FreeSlotList(list);
  if (best == nullptr && PORT_GetError() == 0) PORT_SetError(SECERR_NO_TOKEN);
  return best;
}

PK11SlotInfo* PK11_GetBestSlot(CK_MECHANISM_TYPE type, void* pinArg) {
  return PK11_GetBestSlotMultiple(&type, 1, pinArg);
}

PRBool PK11_TokenExists(CK_MECHANISM_TYPE type) {
  // The slot is only compared with null, because it has no reference once the list lock is
  // released.
  return ForEachSlot([type](PK11SlotInfo* slot) { return PK11_IsPresent(slot) && PK11_DoesMechanism(slot, type); }) !=
                 nullptr
             ? PR_TRUE
             : PR_FALSE;
}

PK11SlotInfo* PK11_FindSlotByName(const char* name) {
  if (name == nullptr || *name == '\0') return PK11_GetInternalKeySlot();
  PK11SlotInfo* found = nullptr;
  ForEachSlot([&](PK11SlotInfo* slot) {
    if (!PK11_IsPresent(slot)) return false;
    // A copy taken whole: another thread may be reading the token again.
    char label[sizeof slot->tokenLabel];
    unsigned char serial[sizeof slot->serialNumber];
    PK11_CopyTokenIdentity(slot, label, serial);
    if (std::strcmp(label, name) != 0) return false;
    // Taken while ForEachSlot still holds the read lock; its own unreferenced result is ignored.
    found = PK11_ReferenceSlot(slot);
    return true;
  });
  if (found == nullptr) PORT_SetError(SECERR_NO_TOKEN);
  return found;
}

// serial must point to as many bytes as slot->serialNumber has: the compare covers the full field
// and does not stop at a zero byte. A null serial finds nothing.
PK11SlotInfo* PK11_FindSlotBySerial(const unsigned char* serial) {
  PK11SlotInfo* found = nullptr;
  if (serial != nullptr) {
    ForEachSlot([&](PK11SlotInfo* slot) {
      if (!PK11_IsPresent(slot)) return false;
      char label[sizeof slot->tokenLabel];
      unsigned char held[sizeof slot->serialNumber];
      PK11_CopyTokenIdentity(slot, label, held);
      if (std::memcmp(held, serial, sizeof held) != 0) return false;
      found = PK11_ReferenceSlot(slot);
      return true;
    });
  }
  if (found == nullptr) PORT_SetError(SECERR_NO_TOKEN);
  return found;
}

PK11SlotInfo* PK11_GetInternalSlot() {
  SECMODModule* module = SECMOD_GetInternalModule();
  if (module == nullptr || module->slotCount < 1) return nullptr;
  return PK11_ReferenceSlot(module->slots[0]);
}

PK11SlotInfo* PK11_GetInternalKeySlot() {
  SECMODModule* module = SECMOD_GetInternalModule();
  if (module == nullptr) return nullptr;
  // The key slot is slot 0 with isFIPS and slot 1 without. A non-FIPS module whose slotCount is 1
  // gives null, since 1 <= 1.
  const int index = module->isFIPS ? 0 : 1;
  if (module->slotCount <= index) return nullptr;
  return PK11_ReferenceSlot(module->slots[index]);
}

// ---------------------------------------------------------------- sessions

CK_SESSION_HANDLE pk11_TakeOpSession(PK11SlotInfo* slot, uint32_t* epoch) {
  // The epoch is read under the same lock as the array, and also when a new session has to be
  // opened. The caller passes it back to pk11_GiveBackOpSession, which uses it to notice a
  // pk11_CloseFreeSessions in between.
  PR_Lock(slot->freeLock);
  *epoch = slot->freeEpoch;
  const CK_SESSION_HANDLE kept = slot->freeCount > 0 ? slot->freeSessions[--slot->freeCount] : 0;
  PR_Unlock(slot->freeLock);
  if (kept != 0) return kept;
  CK_SESSION_HANDLE own = 0;
  if (!slot->moduleThreadSafe) PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_OpenSession(slot->slotID, CKF_SERIAL_SESSION, slot, nullptr, &own);
  if (!slot->moduleThreadSafe) PK11_ExitSlotMonitor(slot);
  return rv == CKR_OK ? own : 0;
}

void pk11_GiveBackOpSession(PK11SlotInfo* slot, CK_SESSION_HANDLE session, uint32_t epoch, bool healthy) {
  if (session == 0) return;
  if (healthy) {
    PR_Lock(slot->freeLock);
    // Example: a session taken at epoch 3 comes back after pk11_CloseFreeSessions raised the epoch
    // to 4. The two differ, so it is closed and not kept. A full array has the same effect.
    const bool keep = slot->freeEpoch == epoch && slot->freeCount < kPK11FreeSessions;
    if (keep) slot->freeSessions[slot->freeCount++] = session;
    PR_Unlock(slot->freeLock);
    if (keep) return;
  }
  if (!slot->moduleThreadSafe) PK11_EnterSlotMonitor(slot);
  slot->cryptoki->C_CloseSession(session);
  if (!slot->moduleThreadSafe) PK11_ExitSlotMonitor(slot);
}

void pk11_CloseFreeSessions(PK11SlotInfo* slot, bool monitorHeld) {
  CK_SESSION_HANDLE closing[kPK11FreeSessions];
  PR_Lock(slot->freeLock);
  const int n = slot->freeCount;
  // Copied out so that C_CloseSession runs without freeLock. The whole array is copied, but only
  // the first n handles are closed.
  std::memcpy(closing, slot->freeSessions, sizeof closing);
  slot->freeCount = 0;
  // Raised even when no session is kept, because those in use right now must also be closed on
  // their return.
  ++slot->freeEpoch;
  PR_Unlock(slot->freeLock);
  if (n == 0) return;
  const bool take = !monitorHeld && !slot->moduleThreadSafe;
  if (take) PK11_EnterSlotMonitor(slot);
  for (int i = 0; i < n; ++i) slot->cryptoki->C_CloseSession(closing[i]);
  if (take) PK11_ExitSlotMonitor(slot);
}

// PK11_GetRWSession and PK11_RestoreROSession both decide by this whether the monitor is theirs,
// so the answer for a slot must not change between the two calls, or enter and exit no longer
// pair.
PRBool PK11_RWSessionHasLock(PK11SlotInfo* slot) {
  return !slot->moduleThreadSafe || slot->rwDefaultSession ? PR_TRUE : PR_FALSE;
}

// Makes up to three attempts: at once, after closing the kept sessions, and after closing the
// default session. Only CKR_SESSION_COUNT leads to the next attempt. The session obtained must go
// back through PK11_RestoreROSession, which also leaves a monitor held from here.
CK_SESSION_HANDLE PK11_GetRWSession(PK11SlotInfo* slot) {
  const bool haveMonitor = PK11_RWSessionHasLock(slot);
  if (haveMonitor) PK11_EnterSlotMonitor(slot);
  if (slot->rwDefaultSession) return slot->session;  // the monitor stays held
  CK_SESSION_HANDLE rw = 0;
  CK_RV rv = slot->cryptoki->C_OpenSession(slot->slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, slot, IgnoreNotify, &rw);
  if (rv == CKR_SESSION_COUNT) {
    // The sessions kept for contexts make room first.
    pk11_CloseFreeSessions(slot, haveMonitor);
    rv = slot->cryptoki->C_OpenSession(slot->slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, slot, IgnoreNotify, &rw);
  }
  if (rv == CKR_SESSION_COUNT) {
    // The token allows one session: the default one makes room. The
    // default session changes under the monitor even for a thread-safe
    // module, so no other user of it sees half a change.
    if (!haveMonitor) PK11_EnterSlotMonitor(slot);
    if (slot->session != 0) {
      slot->cryptoki->C_CloseSession(slot->session);
      slot->session = 0;
      rv = slot->cryptoki->C_OpenSession(slot->slotID, CKF_RW_SESSION | CKF_SERIAL_SESSION, slot, IgnoreNotify, &rw);
    }
    // After a failed open the default session is brought back at once. After a successful one
    // slot->session stays 0 until PK11_RestoreROSession, as the token has no room for both.
    if (rv != CKR_OK && slot->session == 0) ReopenDefaultSession(slot);
    if (!haveMonitor) PK11_ExitSlotMonitor(slot);
  }
  if (rv == CKR_OK) return rw;  // the monitor, if taken, stays held
  PORT_SetError(PK11_MapError(rv));
  if (haveMonitor) PK11_ExitSlotMonitor(slot);
  return 0;
}

void PK11_RestoreROSession(PK11SlotInfo* slot, CK_SESSION_HANDLE rwsession) {
  const bool haveMonitor = PK11_RWSessionHasLock(slot);
  if (!slot->rwDefaultSession) {
    // Closed first, because a token that allows one session has no room for the default one until
    // then. With rwDefaultSession the handle is the default session itself and stays open.
    slot->cryptoki->C_CloseSession(rwsession);
    if (!haveMonitor) PK11_EnterSlotMonitor(slot);
    if (slot->session == 0) ReopenDefaultSession(slot);
    if (!haveMonitor) PK11_ExitSlotMonitor(slot);
  }
  if (haveMonitor) PK11_ExitSlotMonitor(slot);
}

// ----------------------------------------------- objects, attributes, random

SECStatus PK11_ReadAttribute(PK11SlotInfo* slot, CK_OBJECT_HANDLE id, CK_ATTRIBUTE_TYPE type, PLArenaPool* arena,
                             SECItem* result) {
  // With a null pValue the first C_GetAttributeValue only reports the length; the second fills the
  // buffer. Both run in one stay in the monitor, so no other user of the monitor gets between the
  // size and the read.
  CK_ATTRIBUTE attr{type, nullptr, 0};
  PK11_EnterSlotMonitor(slot);
  CK_RV rv = slot->cryptoki->C_GetAttributeValue(slot->session, id, &attr, 1);
  if (rv != CKR_OK) {
    PK11_ExitSlotMonitor(slot);
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  const size_t len = attr.ulValueLen;
  auto* data = static_cast<unsigned char*>(arena != nullptr ? PORT_ArenaAlloc(arena, len) : PORT_Alloc(len));
  if (data == nullptr) {
    PK11_ExitSlotMonitor(slot);
    return SEC_FAILURE;
  }
  attr.pValue = data;
  rv = slot->cryptoki->C_GetAttributeValue(slot->session, id, &attr, 1);
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) {
    // Memory from an arena stays there until the arena is released. On failure result is left
    // untouched.
    if (arena == nullptr) PORT_Free(data);
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  result->data = data;
  result->len = static_cast<unsigned>(attr.ulValueLen);
  return SEC_SUCCESS;
}

// Sizes and then reads count attributes at once. On success each pValue has a new buffer, from the
// arena or, without one, for the caller to free. Failures come back as the CK_RV.
CK_RV PK11_GetAttributes(PLArenaPool* arena, PK11SlotInfo* slot, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE* attr, int count) {
  for (int i = 0; i < count; ++i) attr[i].pValue = nullptr;
  PK11_EnterSlotMonitor(slot);
  CK_RV rv = slot->cryptoki->C_GetAttributeValue(slot->session, obj, attr, static_cast<CK_ULONG>(count));
  if (rv != CKR_OK) {
    PK11_ExitSlotMonitor(slot);
    return rv;
  }
  void* mark = arena != nullptr ? PORT_ArenaMark(arena) : nullptr;
  auto undo = [&]() {
    if (arena != nullptr) {
      PORT_ArenaRelease(arena, mark);
    } else {
      // Example: count is 3 and the allocation for index 1 fails. Only attr[0] has a buffer; the
      // other two are still null from the loop at the top, so no pointer the caller left there is
      // freed.
      for (int i = 0; i < count; ++i) PORT_Free(attr[i].pValue);
    }
    for (int i = 0; i < count; ++i) attr[i].pValue = nullptr;
  };
  for (int i = 0; i < count; ++i) {
    const size_t len = attr[i].ulValueLen;
    attr[i].pValue = arena != nullptr ? PORT_ArenaAlloc(arena, len) : PORT_Alloc(len);
    if (attr[i].pValue == nullptr) {
      undo();
      PK11_ExitSlotMonitor(slot);
      return CKR_HOST_MEMORY;
    }
  }
  rv = slot->cryptoki->C_GetAttributeValue(slot->session, obj, attr, static_cast<CK_ULONG>(count));
  if (rv != CKR_OK) undo();
  PK11_ExitSlotMonitor(slot);
  return rv;
}

// Works on the default session; PK11_DestroyTokenObject is the variant that gets a read-write
// session, which PKCS #11 demands for changing token objects.
SECStatus PK11_DestroyObject(PK11SlotInfo* slot, CK_OBJECT_HANDLE object) {
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_DestroyObject(slot->session, object);
  PK11_ExitSlotMonitor(slot);
  return rv == CKR_OK ? SEC_SUCCESS : SEC_FAILURE;
}

SECStatus PK11_DestroyTokenObject(PK11SlotInfo* slot, CK_OBJECT_HANDLE object) {
  const CK_SESSION_HANDLE rw = PK11_GetRWSession(slot);
  if (rw == 0) return SEC_FAILURE;
  const CK_RV rv = slot->cryptoki->C_DestroyObject(rw, object);
  if (rv != CKR_OK) PORT_SetError(PK11_MapError(rv));
  // Needed after a failed destroy too, since the session, and possibly the monitor, is still held.
  PK11_RestoreROSession(slot, rw);
  return rv == CKR_OK ? SEC_SUCCESS : SEC_FAILURE;
}

SECStatus PK11_SeedRandom(PK11SlotInfo* slot, unsigned char* data, int len) {
  // A negative length would become a huge CK_ULONG in the cast below.
  if (len < 0) return SEC_FAILURE;
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_SeedRandom(slot->session, data, static_cast<CK_ULONG>(len));
  PK11_ExitSlotMonitor(slot);
  return rv == CKR_OK ? SEC_SUCCESS : SEC_FAILURE;
}

SECStatus PK11_GenerateRandom(unsigned char* data, int len) {
  if (len < 0) return SEC_FAILURE;
  // A null pinArg is enough: NeedsLoginFor is false for this mechanism, so the choice never calls
  // PK11_Authenticate.
  PK11SlotInfo* slot = PK11_GetBestSlot(CKM_VENDOR_RANDOM, nullptr);
  if (slot == nullptr) return SEC_FAILURE;
  PK11_EnterSlotMonitor(slot);
  const CK_RV rv = slot->cryptoki->C_GenerateRandom(slot->session, data, static_cast<CK_ULONG>(len));
  PK11_ExitSlotMonitor(slot);
  PK11_FreeSlot(slot);
  return rv == CKR_OK ? SEC_SUCCESS : SEC_FAILURE;
}
