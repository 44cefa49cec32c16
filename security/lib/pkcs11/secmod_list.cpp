// The process-wide module list, its reader/writer lock, and the loading of
// modules: the built-in token's table or an external PKCS #11 library.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/runtime/library.h"
#include "security/lib/pkcs11/client.h"
#include "security/lib/pkcs11/modules.h"
#include "security/lib/pkcs11/token.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// The list's state. `first` and `internalModule` change only under the
// list lock's write side (or before the lock exists, in SECMOD_init).
SECMODModuleListElement* first = nullptr;
SECMODModule* internalModule = nullptr;
SECMODListLock* moduleLock = nullptr;
std::mutex initLock;  // serialises SECMOD_init and SECMOD_Shutdown
bool listBuilt = false;
std::atomic<uint32_t> nextModuleID{1};

// ------------------------------------------------- lock callbacks for modules

// The locks made through the callbacks by the C_Initialize running on this
// thread (a module that may not create threads makes them on its caller's),
// for a module that fails to start and leaves them behind.
thread_local std::vector<PRLock*>* initLocks = nullptr;

CK_RV CreateMutexCallback(CK_VOID_PTR_PTR ppMutex) {
  if (ppMutex == nullptr) return CKR_ARGUMENTS_BAD;
  PRLock* lock = PR_NewLock();
  if (lock == nullptr) return CKR_HOST_MEMORY;
  if (initLocks != nullptr) initLocks->push_back(lock);
  *ppMutex = lock;
  return CKR_OK;
}
CK_RV DestroyMutexCallback(CK_VOID_PTR pMutex) {
  if (pMutex == nullptr) return CKR_MUTEX_BAD;
  if (initLocks != nullptr) {
    initLocks->erase(std::remove(initLocks->begin(), initLocks->end(), static_cast<PRLock*>(pMutex)),
                     initLocks->end());
  }
  PR_DestroyLock(static_cast<PRLock*>(pMutex));
  return CKR_OK;
}
CK_RV LockMutexCallback(CK_VOID_PTR pMutex) {
  if (pMutex == nullptr) return CKR_MUTEX_BAD;
  PR_Lock(static_cast<PRLock*>(pMutex));
  return CKR_OK;
}
CK_RV UnlockMutexCallback(CK_VOID_PTR pMutex) {
  if (pMutex == nullptr) return CKR_MUTEX_BAD;
  return PR_Unlock(static_cast<PRLock*>(pMutex)) == PR_SUCCESS ? CKR_OK : CKR_MUTEX_NOT_LOCKED;
}

CK_C_INITIALIZE_ARGS initArgs = {CreateMutexCallback,
                                 DestroyMutexCallback,
                                 LockMutexCallback,
                                 UnlockMutexCallback,
                                 CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK,
                                 nullptr};

// Undoes a half-made load: table cleared, library closed.
SECStatus FailLoad(SECMODModule* mod, bool finalize) {
  if (finalize) mod->functionList->C_Finalize(nullptr);
  mod->functionList = nullptr;
  if (mod->library != nullptr) {
    PR_UnloadLibrary(mod->library);
    mod->library = nullptr;
  }
  return SEC_FAILURE;
}

// A C_Initialize with the lock callbacks; the locks it makes on this thread
// are collected in *made (those it destroys again leave it).
CK_RV InitializeWithLocks(CK_FUNCTION_LIST_PTR table, std::vector<PRLock*>* made) {
  initLocks = made;
  const CK_RV rv = table->C_Initialize(&initArgs);
  initLocks = nullptr;
  return rv;
}

// After a library failed to start and was closed: the locks it made and
// left behind are destroyed once the library is gone from the process (no
// code of it can reach them any more). While it stays loaded (another
// handle holds it) they stay, as it may still use them.
void ReleaseLeftLocks(const char* dllName, std::vector<PRLock*>* made) {
  if (made->empty()) return;
  if (void* still = dlopen(dllName, RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(still);
    return;
  }
  for (PRLock* lock : *made) PR_DestroyLock(lock);
  made->clear();
}

SECMODModuleListElement* LastElement() {
  SECMODModuleListElement* last = first;
  while (last != nullptr && last->next != nullptr) last = last->next;
  return last;
}

}  // namespace

CK_FUNCTION_LIST_PTR InternalFunctionTable(bool fips) {
  CK_FUNCTION_LIST_PTR table = nullptr;
  // The FIPS variant of the internal module reaches the same token through
  // the gated FC_ table (slot 3 only); the plain one through KSC_.
  if (fips) {
    if (FC_GetFunctionList(&table) != CKR_OK) return nullptr;
  } else if (KSC_GetFunctionList(&table) != CKR_OK) {
    return nullptr;
  }
  return table;
}

// ------------------------------------------------------------- list lock

SECMODListLock* SECMOD_NewListLock() {
  auto* lock = static_cast<SECMODListLock*>(PORT_ZAlloc(sizeof(SECMODListLock)));
  if (lock == nullptr) return nullptr;
  lock->mutex = PR_NewLock();
  lock->condition = lock->mutex != nullptr ? PR_NewCondVar(lock->mutex) : nullptr;
  if (lock->condition == nullptr) {
    if (lock->mutex != nullptr) PR_DestroyLock(lock->mutex);
    PORT_SetError(SECERR_NO_MEMORY);
    PORT_Free(lock);
    return nullptr;
  }
  return lock;
}

void SECMOD_DestroyListLock(SECMODListLock* lock) {
  if (lock == nullptr) return;
  PR_DestroyCondVar(lock->condition);
  PR_DestroyLock(lock->mutex);
  PORT_Free(lock);
}

void SECMOD_GetReadLock(SECMODListLock* lock) {
  if (lock == nullptr) return;
  PR_Lock(lock->mutex);
  while ((lock->state & 2) != 0) PR_WaitCondVar(lock->condition, PR_INTERVAL_NO_TIMEOUT);
  lock->state |= 1;
  ++lock->count;
  PR_Unlock(lock->mutex);
}

void SECMOD_ReleaseReadLock(SECMODListLock* lock) {
  if (lock == nullptr) return;
  PR_Lock(lock->mutex);
  if (--lock->count == 0) {
    lock->state &= ~1;
    // Every waiter re-tests its condition; a waiting writer among them
    // takes the lock.
    if ((lock->state & 4) != 0) PR_NotifyAllCondVar(lock->condition);
  }
  PR_Unlock(lock->mutex);
}

void SECMOD_GetWriteLock(SECMODListLock* lock) {
  if (lock == nullptr) return;
  PR_Lock(lock->mutex);
  while ((lock->state & 3) != 0) {
    lock->state |= 4;
    PR_WaitCondVar(lock->condition, PR_INTERVAL_NO_TIMEOUT);
  }
  lock->state = 2;
  PR_Unlock(lock->mutex);
}

void SECMOD_ReleaseWriteLock(SECMODListLock* lock) {
  if (lock == nullptr) return;
  PR_Lock(lock->mutex);
  lock->state = 0;
  PR_NotifyAllCondVar(lock->condition);
  PR_Unlock(lock->mutex);
}

// ---------------------------------------------------------------- loading

SECStatus SECMOD_LoadModule(SECMODModule* mod) {
  if (mod->loaded) return SEC_SUCCESS;
  if (mod->internal) {
    mod->functionList = InternalFunctionTable(mod->isFIPS != 0);
    if (mod->functionList == nullptr) return SEC_FAILURE;
  } else {
    if (mod->dllName == nullptr || *mod->dllName == '\0') return SEC_FAILURE;
    mod->library = PR_LoadLibrary(mod->dllName);
    if (mod->library == nullptr) return SEC_FAILURE;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(PR_FindFunctionSymbol(mod->library, "C_GetFunctionList"));
    if (get == nullptr) return FailLoad(mod, false);
    CK_FUNCTION_LIST_PTR table = nullptr;
    if (get(&table) != CKR_OK || table == nullptr) return FailLoad(mod, false);
    mod->functionList = table;
  }

  mod->isThreadSafe = PR_TRUE;
  std::vector<PRLock*> madeLocks;
  if (InitializeWithLocks(mod->functionList, &madeLocks) != CKR_OK) {
    mod->isThreadSafe = PR_FALSE;
    if (mod->functionList->C_Initialize(nullptr) != CKR_OK) {
      // Neither start worked; a library that made locks through the
      // callbacks before it gave up does not give them back.
      FailLoad(mod, false);
      if (!mod->internal) ReleaseLeftLocks(mod->dllName, &madeLocks);
      return SEC_FAILURE;
    }
  }
  CK_INFO info{};
  if (mod->functionList->C_GetInfo(&info) != CKR_OK || info.cryptokiVersion.major != 2) return FailLoad(mod, true);
  if (info.cryptokiVersion.minor == 0) mod->isThreadSafe = PR_FALSE;
  if (mod->commonName == nullptr || *mod->commonName == '\0') {
    mod->commonName = PK11_MakeString(mod->arena, nullptr, reinterpret_cast<const char*>(info.libraryDescription),
                                      sizeof info.libraryDescription);
    if (mod->commonName == nullptr) return FailLoad(mod, true);
  }

  if (mod->slotCount > 0) {
    // Loaded again while the slots of an earlier load live on: they keep
    // their records and take the new table; their sessions ended with the
    // earlier C_Finalize, and the next presence check reads each token anew.
    for (int i = 0; i < mod->slotCount; ++i) {
      PK11SlotInfo* slot = mod->slots[i];
      PK11_EnterSlotMonitor(slot);
      slot->cryptoki = mod->functionList;
      slot->moduleThreadSafe = mod->isThreadSafe;
      slot->session = 0;
      PK11_ExitSlotMonitor(slot);
    }
    mod->loaded = PR_TRUE;
    mod->moduleID = nextModuleID.fetch_add(1);
    return SEC_SUCCESS;
  }
  CK_ULONG count = 0;
  if (mod->functionList->C_GetSlotList(CK_FALSE, nullptr, &count) == CKR_OK && count > 0) {
    auto* slots = static_cast<PK11SlotInfo**>(PORT_ArenaZAlloc(mod->arena, count * sizeof(PK11SlotInfo*)));
    std::vector<CK_SLOT_ID> ids(count);
    if (slots == nullptr) return FailLoad(mod, true);
    if (mod->functionList->C_GetSlotList(CK_FALSE, ids.data(), &count) != CKR_OK) return FailLoad(mod, true);
    mod->slots = slots;
    int made = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
      PK11SlotInfo* slot = PK11_NewSlotInfo();
      if (slot == nullptr) continue;
      // The slot holds the module from here on.
      PR_Lock(mod->refLock);
      ++mod->slotCount;
      PR_Unlock(mod->refLock);
      PK11_InitSlot(mod, ids[i], slot);
      slot->module = mod;  // a slot whose information failed still gives its claim back
      PK11_LoadSlotList(slot, mod->slotInfo, mod->slotInfoCount);
      slots[made++] = slot;
    }
    mod->slotInfoCount = 0;
  }
  mod->loaded = PR_TRUE;
  mod->moduleID = nextModuleID.fetch_add(1);
  return SEC_SUCCESS;
}

SECStatus SECMOD_UnloadModule(SECMODModule* mod) {
  if (!mod->loaded) return SEC_FAILURE;
  mod->functionList->C_Finalize(nullptr);
  mod->moduleID = 0;
  mod->loaded = PR_FALSE;
  if (mod->internal) return SEC_SUCCESS;
  if (mod->library == nullptr) return SEC_FAILURE;
  PR_UnloadLibrary(mod->library);
  mod->library = nullptr;
  return SEC_SUCCESS;
}

// -------------------------------------------------------------- the list

SECStatus SECMOD_init(const char* dbname) {
  std::lock_guard<std::mutex> hold(initLock);
  if (listBuilt) return SEC_SUCCESS;
  pk11_InstallOps();
  if (PK11_InitSlotLists() != SEC_SUCCESS) return SEC_FAILURE;
  SECMOD_InitDB(dbname);
  first = SECMOD_ReadPermDB();
  for (SECMODModuleListElement* e = first; e != nullptr; e = e->next) {
    if (e->module->internal) {
      internalModule = SECMOD_ReferenceModule(e->module);
      break;
    }
  }
  // The internal module leads the list, wherever the database's order put
  // its record.
  for (SECMODModuleListElement** parent = &first; internalModule != nullptr && *parent != nullptr;
       parent = &(*parent)->next) {
    SECMODModuleListElement* e = *parent;
    if (e->module != internalModule) continue;
    SECMOD_RemoveList(parent, e);
    e->next = first;
    first = e;
    break;
  }
  if (internalModule == nullptr) {
    SECMODModuleListElement* element = SECMOD_NewModuleListElement();
    SECMODModule* module = element != nullptr ? SECMOD_NewInternal() : nullptr;
    if (module == nullptr) {
      PORT_Free(element);
      SECMOD_DestroyModuleList(first);
      first = nullptr;
      return SEC_FAILURE;
    }
    element->module = module;
    element->next = first;
    first = element;
    SECMOD_AddPermDB(module);
    internalModule = SECMOD_ReferenceModule(module);
  }
  if (SECMOD_LoadModule(internalModule) != SEC_SUCCESS) {
    SECMOD_DestroyModule(internalModule);
    internalModule = nullptr;
  }
  for (SECMODModuleListElement* e = first; e != nullptr; e = e->next) {
    if (!e->module->internal) SECMOD_LoadModule(e->module);
  }
  moduleLock = SECMOD_NewListLock();
  if (moduleLock == nullptr) {
    if (internalModule != nullptr) SECMOD_DestroyModule(internalModule);
    internalModule = nullptr;
    SECMOD_DestroyModuleList(first);
    first = nullptr;
    return SEC_FAILURE;
  }
  listBuilt = true;
  return SEC_SUCCESS;
}

void SECMOD_Shutdown() {
  std::lock_guard<std::mutex> hold(initLock);
  if (!listBuilt) return;
  if (internalModule != nullptr) SECMOD_DestroyModule(internalModule);
  internalModule = nullptr;
  SECMOD_DestroyModuleList(first);
  first = nullptr;
  SECMOD_DestroyListLock(moduleLock);
  moduleLock = nullptr;
  listBuilt = false;
}

SECMODModule* SECMOD_GetInternalModule() { return internalModule; }
SECMODModuleListElement* SECMOD_GetDefaultModuleList() { return first; }
SECMODListLock* SECMOD_GetDefaultModuleListLock() { return moduleLock; }

SECMODModule* SECMOD_FindModule(const char* name) {
  if (name == nullptr) return nullptr;
  SECMODModule* found = nullptr;
  SECMOD_GetReadLock(moduleLock);
  for (SECMODModuleListElement* e = first; e != nullptr; e = e->next) {
    if (e->module->commonName != nullptr && std::strcmp(name, e->module->commonName) == 0) {
      found = SECMOD_ReferenceModule(e->module);
      break;
    }
  }
  SECMOD_ReleaseReadLock(moduleLock);
  return found;
}

SECMODModule* SECMOD_FindModuleByID(uint32_t id) {
  SECMODModule* found = nullptr;
  SECMOD_GetReadLock(moduleLock);
  for (SECMODModuleListElement* e = first; e != nullptr; e = e->next) {
    if (e->module->moduleID == id) {
      found = SECMOD_ReferenceModule(e->module);
      break;
    }
  }
  SECMOD_ReleaseReadLock(moduleLock);
  return found;
}

PK11SlotInfo* SECMOD_LookupSlot(uint32_t moduleID, CK_SLOT_ID slotID) {
  SECMODModule* module = SECMOD_FindModuleByID(moduleID);
  if (module == nullptr) return nullptr;
  PK11SlotInfo* found = nullptr;
  for (int i = 0; i < module->slotCount; ++i) {
    if (module->slots[i]->slotID == slotID) {
      found = PK11_ReferenceSlot(module->slots[i]);
      break;
    }
  }
  SECMOD_DestroyModule(module);
  return found;
}

PK11SlotInfo* SECMOD_FindSlot(SECMODModule* module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  PK11SlotInfo* found = nullptr;
  SECMOD_GetReadLock(moduleLock);
  for (int i = 0; i < module->slotCount; ++i) {
    PK11SlotInfo* slot = module->slots[i];
    const char* label = PK11_IsPresent(slot) ? slot->tokenLabel : slot->slotLabel;
    if (std::strcmp(label, name) == 0) {
      found = PK11_ReferenceSlot(slot);
      break;
    }
  }
  SECMOD_ReleaseReadLock(moduleLock);
  return found;
}

void SECMOD_AddList(SECMODModuleListElement* after, SECMODModuleListElement* newElement, SECMODListLock* lock) {
  if (lock != nullptr) SECMOD_GetWriteLock(lock);
  if (after == nullptr) {
    newElement->next = first;
    first = newElement;
  } else {
    newElement->next = after->next;
    after->next = newElement;
  }
  if (lock != nullptr) SECMOD_ReleaseWriteLock(lock);
}

void SECMOD_RemoveList(SECMODModuleListElement** parent, SECMODModuleListElement* element) {
  *parent = element->next;
  element->next = nullptr;
}

namespace {

// SECMOD_AddModule, with the new element at the end of the list or, for an
// internal module, at its front.
SECStatus AddModuleToList(SECMODModule* newModule, bool atFront) {
  if (newModule->commonName != nullptr) {
    SECMODModule* listed = SECMOD_FindModule(newModule->commonName);
    if (listed != nullptr) {
      SECMOD_DestroyModule(listed);
      return static_cast<SECStatus>(-2);  // the name is taken
    }
  }
  const SECStatus rv = SECMOD_LoadModule(newModule);
  if (rv != SEC_SUCCESS) return rv;
  SECMODModuleListElement* element = SECMOD_NewModuleListElement();
  if (element == nullptr) return SEC_FAILURE;
  element->module = newModule;
  SECMOD_AddPermDB(newModule);  // the module works even when it cannot be stored
  SECMOD_GetWriteLock(moduleLock);
  SECMODModuleListElement* last = LastElement();
  if (last == nullptr || atFront) {
    element->next = first;
    first = element;
  } else {
    last->next = element;
  }
  SECMOD_ReleaseWriteLock(moduleLock);
  return SEC_SUCCESS;
}

}  // namespace

SECStatus SECMOD_AddModule(SECMODModule* newModule) { return AddModuleToList(newModule, false); }

SECStatus SECMOD_AddNewModule(const char* moduleName, const char* dllPath, unsigned long defaultMechanismFlags,
                              unsigned long cipherEnableFlags) {
  SECMODModule* module = SECMOD_NewModule();
  if (module == nullptr) return SEC_FAILURE;
  bool ok = true;
  if (moduleName != nullptr) ok = (module->commonName = PORT_ArenaStrdup(module->arena, moduleName)) != nullptr;
  if (ok && dllPath != nullptr) ok = (module->dllName = PORT_ArenaStrdup(module->arena, dllPath)) != nullptr;
  if (!ok || module->dllName == nullptr || *module->dllName == '\0') {
    SECMOD_DestroyModule(module);
    return SEC_FAILURE;
  }
  const SECStatus added = SECMOD_AddModule(module);
  if (added != SEC_SUCCESS) {
    SECMOD_DestroyModule(module);
    return added;
  }
  // The list holds the module now; it stays listed whatever follows.
  module->ssl[0] = static_cast<uint32_t>(SECMOD_PubCipherFlagstoInternal(cipherEnableFlags));
  const uint32_t flags = static_cast<uint32_t>(SECMOD_PubMechFlagstoInternal(defaultMechanismFlags));
  for (int s = 0; s < module->slotCount; ++s) {
    PK11SlotInfo* slot = module->slots[s];
    // A slot disabled while loading (no token, a token that would not start
    // or failed the cipher self-check), or by these flags, keeps the flags
    // for the record but joins no list, as when the module loads from the
    // database.
    if ((flags & SECMOD_DISABLED_FLAG) != 0) PK11_UserDisableSlot(slot);
    for (const PK11DefaultArrayEntry& row : PK11_DefaultArray) {
      if (slot->disabled) {
        if ((flags & row.flag) != 0) slot->defaultFlags |= row.flag;
        continue;
      }
      PK11_UpdateSlotAttribute(slot, &row, (flags & row.flag) != 0 ? PR_TRUE : PR_FALSE);
    }
  }
  // The record is rewritten with the slots' new settings.
  const SECStatus deleted = SECMOD_DeletePermDB(module);
  const SECStatus stored = SECMOD_AddPermDB(module);
  return deleted == SEC_SUCCESS && stored == SEC_SUCCESS ? SEC_SUCCESS : SEC_FAILURE;
}

SECStatus SECMOD_DeleteModule(const char* name, int* type) {
  int dummy = 0;
  if (type == nullptr) type = &dummy;
  *type = 0;
  if (name == nullptr) return SEC_FAILURE;
  SECMODModuleListElement* unlinked = nullptr;
  SECMOD_GetWriteLock(moduleLock);
  for (SECMODModuleListElement** parent = &first; *parent != nullptr; parent = &(*parent)->next) {
    SECMODModuleListElement* e = *parent;
    if (e->module->commonName == nullptr || std::strcmp(e->module->commonName, name) != 0) continue;
    if (e->module->internal) {
      *type = e->module->isFIPS ? 2 : 1;
    } else {
      unlinked = e;
      SECMOD_RemoveList(parent, e);
    }
    break;
  }
  SECMOD_ReleaseWriteLock(moduleLock);
  if (unlinked == nullptr) return SEC_FAILURE;
  SECMOD_DeletePermDB(unlinked->module);
  SECMOD_DestroyModuleListElement(unlinked);
  return SEC_SUCCESS;
}

SECStatus SECMOD_DeleteInternalModule(const char* name) {
  if (name == nullptr) return SEC_FAILURE;
  SECMODModuleListElement* unlinked = nullptr;
  SECMOD_GetWriteLock(moduleLock);
  for (SECMODModuleListElement** parent = &first; *parent != nullptr; parent = &(*parent)->next) {
    SECMODModuleListElement* e = *parent;
    if (e->module->commonName == nullptr || std::strcmp(e->module->commonName, name) != 0) continue;
    if (e->module->internal) {
      unlinked = e;
      SECMOD_RemoveList(parent, e);
    }
    break;
  }
  SECMOD_ReleaseWriteLock(moduleLock);
  if (unlinked == nullptr) return SEC_FAILURE;

  SECMODModule* replacement = unlinked->module->isFIPS ? SECMOD_NewInternal() : SECMOD_GetFIPSInternal();
  auto putBack = [unlinked]() {
    SECMOD_AddList(nullptr, unlinked, moduleLock);  // back at the front
  };
  if (replacement == nullptr) {
    putBack();
    return SEC_FAILURE;
  }
  if (AddModuleToList(replacement, true) != SEC_SUCCESS) {
    // The old module stays in service rather than leaving the process
    // without an internal module.
    SECMOD_DestroyModule(replacement);
    putBack();
    return SEC_FAILURE;
  }
  SECMODModule* old = internalModule;
  internalModule = SECMOD_ReferenceModule(replacement);
  if (old != nullptr) SECMOD_DestroyModule(old);
  SECMOD_DeletePermDB(unlinked->module);
  SECMOD_DestroyModuleListElement(unlinked);
  return SEC_SUCCESS;
}

SECStatus PK11_GetModInfo(SECMODModule* module, CK_INFO* info) {
  if (module->functionList == nullptr) return SEC_FAILURE;
  const CK_RV rv = module->functionList->C_GetInfo(info);
  if (rv == CKR_OK) return SEC_SUCCESS;
  PORT_SetError(PK11_MapError(rv));
  return SEC_FAILURE;
}

PRBool PK11_IsFIPS() { return internalModule != nullptr ? internalModule->isFIPS : PR_FALSE; }

unsigned long SECMOD_PubMechFlagstoInternal(unsigned long publicFlags) {
  unsigned long flags = publicFlags & ~static_cast<unsigned long>(SECMOD_PUBLIC_RANDOM_FLAG);
  if ((publicFlags & SECMOD_PUBLIC_RANDOM_FLAG) != 0) flags |= SECMOD_RANDOM_FLAG;
  return flags;
}

unsigned long SECMOD_InternaltoPubMechFlags(unsigned long internalFlags) {
  unsigned long flags = internalFlags & ~static_cast<unsigned long>(SECMOD_RANDOM_FLAG);
  if ((internalFlags & SECMOD_RANDOM_FLAG) != 0) flags |= SECMOD_PUBLIC_RANDOM_FLAG;
  return flags;
}

unsigned long SECMOD_PubCipherFlagstoInternal(unsigned long publicFlags) { return publicFlags; }
unsigned long SECMOD_InternaltoPubCipherFlags(unsigned long internalFlags) { return internalFlags; }

PRBool SECMOD_IsModulePresent(unsigned long publicCipherFlags) {
  const unsigned long flags = SECMOD_PubCipherFlagstoInternal(publicCipherFlags);
  PRBool present = PR_FALSE;
  SECMOD_GetReadLock(moduleLock);
  for (SECMODModuleListElement* e = first; e != nullptr; e = e->next) {
    if ((e->module->ssl[0] & flags) != 0) {
      present = PR_TRUE;
      break;
    }
  }
  SECMOD_ReleaseReadLock(moduleLock);
  return present;
}
