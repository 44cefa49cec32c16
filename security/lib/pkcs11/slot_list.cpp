// Slot lists: the twelve process-wide per-mechanism lists and the safe
// iteration over any list while other threads delete from it.
#include <mutex>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// The default lists, made once and kept for the process.
struct DefaultLists {
  // A list added here must also join the loop in PK11_InitSlotLists, or its lock stays null.
  PK11SlotList des, rc4, rc2, rc5, md5, md2, sha1, rsa, dsa, dh, idea, random;
};
DefaultLists pk11_lists;
std::once_flag listsOnce;
// Starts as failure, so PK11_GetSlotList hands out nothing until PK11_InitSlotLists has made every
// lock.
SECStatus listsResult = SEC_FAILURE;

bool InitList(PK11SlotList* list) {
  list->head = nullptr;
  list->tail = nullptr;
  list->lock = PR_NewLock();
  return list->lock != nullptr;
}

}  // namespace

SECStatus PK11_InitSlotLists() {
  // Later calls get the first call's result, so a failure lasts for the whole process.
  std::call_once(listsOnce, [] {
    bool ok = true;
    for (PK11SlotList* list : {&pk11_lists.des, &pk11_lists.rc4, &pk11_lists.rc2, &pk11_lists.rc5, &pk11_lists.md5,
                               &pk11_lists.md2, &pk11_lists.sha1, &pk11_lists.rsa, &pk11_lists.dsa, &pk11_lists.dh,
                               &pk11_lists.idea, &pk11_lists.random}) {
      // InitList comes before ok so that && cannot skip it: after one failure the other lists are
      // still set up.
      ok = InitList(list) && ok;
    }
    listsResult = ok ? SEC_SUCCESS : SEC_FAILURE;
  });
  return listsResult;
}

PK11SlotList* PK11_GetSlotList(CK_MECHANISM_TYPE type) {
  if (listsResult != SEC_SUCCESS) return nullptr;
  switch (type) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
      return &pk11_lists.rsa;
    case CKM_DSA:
      return &pk11_lists.dsa;
    case CKM_DH_PKCS_KEY_PAIR_GEN:
    case CKM_DH_PKCS_DERIVE:
      return &pk11_lists.dh;
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
      return &pk11_lists.rc2;
    case CKM_RC4:
      return &pk11_lists.rc4;
    // DES and triple DES share one list, so a slot added for each of them is in it twice.
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
      return &pk11_lists.des;
    case CKM_MD2:
      return &pk11_lists.md2;
    case CKM_MD5:
      return &pk11_lists.md5;
    case CKM_SHA_1:
      return &pk11_lists.sha1;
    case CKM_RC5_CBC:
      return &pk11_lists.rc5;
    case CKM_IDEA_ECB:
    case CKM_IDEA_CBC:
      return &pk11_lists.idea;
    case CKM_VENDOR_RANDOM:
      return &pk11_lists.random;
    default:
      return nullptr;
  }
}

PK11SlotList* PK11_NewSlotList() {
  auto* list = static_cast<PK11SlotList*>(PORT_ZAlloc(sizeof(PK11SlotList)));
  if (list == nullptr) return nullptr;
  if (!InitList(list)) {
    PORT_SetError(SECERR_NO_MEMORY);
    PORT_Free(list);
    return nullptr;
  }
  return list;
}

// The lock is destroyed last because each delete takes it. No other thread may still use the list
// or hold an element, since releasing one takes this lock too.
void PK11_FreeSlotList(PK11SlotList* list) {
  while (list->head != nullptr) PK11_DeleteSlotFromList(list, list->head);
  PR_DestroyLock(list->lock);
  PORT_Free(list);
}

// New slots go to the head, so a walk meets the latest one first; duplicates are not looked for.
SECStatus PK11_AddSlotToList(PK11SlotList* list, PK11SlotInfo* slot) {
  auto* le = static_cast<PK11SlotListElement*>(PORT_Alloc(sizeof(PK11SlotListElement)));
  if (le == nullptr) return SEC_FAILURE;
  le->slot = PK11_ReferenceSlot(slot);
  le->prev = nullptr;
  // The list's own hold, dropped by PK11_DeleteSlotFromList; each walker adds another.
  le->refCount = 1;
  PR_Lock(list->lock);
  le->next = list->head;
  if (list->head != nullptr) list->head->prev = le;
  else list->tail = le;
  list->head = le;
  PR_Unlock(list->lock);
  return SEC_SUCCESS;
}

// Drops only the list's hold. A caller that got le from a walk or a search must still release its
// own.
SECStatus PK11_DeleteSlotFromList(PK11SlotList* list, PK11SlotListElement* le) {
  PR_Lock(list->lock);
  // An element that is no longer linked was deleted before: its list hold
  // is gone already.
  const bool linked = le->prev != nullptr || list->head == le;
  if (linked) {
    if (le->prev != nullptr) le->prev->next = le->next;
    else list->head = le->next;
    if (le->next != nullptr) le->next->prev = le->prev;
    else list->tail = le->prev;
    // Null links mark the element as deleted, for the test above and for the restart in
    // PK11_GetNextSafe.
    le->next = le->prev = nullptr;
  }
  PR_Unlock(list->lock);
  if (linked) PK11_FreeSlotListElement(list, le);
  return SEC_SUCCESS;
}

// Relinks the whole chain behind target's tail without changing counts. It takes neither lock, so
// both lists must be private to the caller; source is left empty and still has to be freed.
SECStatus PK11_MoveListToList(PK11SlotList* target, PK11SlotList* source) {
  if (source->head == nullptr) return SEC_SUCCESS;
  if (target->tail == nullptr) {
    target->head = source->head;
  } else {
    target->tail->next = source->head;
    source->head->prev = target->tail;
  }
  target->tail = source->tail;
  source->head = source->tail = nullptr;
  return SEC_SUCCESS;
}

void PK11_FreeSlotListElement(PK11SlotList* list, PK11SlotListElement* le) {
  PR_Lock(list->lock);
  const bool last = --le->refCount == 0;
  PR_Unlock(list->lock);
  if (!last) return;
  // At zero the element is already unlinked and nobody else holds it, so this needs no lock.
  PK11_FreeSlot(le->slot);
  PORT_Free(le);
}

PK11SlotListElement* PK11_GetFirstSafe(PK11SlotList* list) {
  PR_Lock(list->lock);
  PK11SlotListElement* le = list->head;
  if (le != nullptr) ++le->refCount;
  PR_Unlock(list->lock);
  return le;
}

// Also releases the caller's hold on le. Example: the list is A, B and A is deleted while held.
// Its links are null and the head is B, so with restart the walk goes on at B; without it the walk
// ends.
PK11SlotListElement* PK11_GetNextSafe(PK11SlotList* list, PK11SlotListElement* le, PRBool restart) {
  PR_Lock(list->lock);
  PK11SlotListElement* next = le->next;
  // No successor and no predecessor while not the head: the element was
  // deleted while held, and the walk starts again from the head.
  if (next == nullptr && le->prev == nullptr && restart && list->head != le) next = list->head;
  // Counted before the lock is dropped, so the successor cannot be freed before the caller gets
  // it.
  if (next != nullptr) ++next->refCount;
  PR_Unlock(list->lock);
  PK11_FreeSlotListElement(list, le);
  return next;
}

PK11SlotListElement* PK11_FindSlotElement(PK11SlotList* list, PK11SlotInfo* slot) {
  for (PK11SlotListElement* le = PK11_GetFirstSafe(list); le != nullptr; le = PK11_GetNextSafe(list, le, PR_TRUE)) {
    // The hold from the walk passes to the caller, who must release it.
    if (le->slot == slot) return le;
  }
  return nullptr;
}

SECStatus PK11_UpdateSlotAttribute(PK11SlotInfo* slot, const PK11DefaultArrayEntry* entry, PRBool add) {
  PK11SlotList* list = PK11_GetSlotList(entry->mechanism);
  if (add) {
    slot->defaultFlags |= entry->flag;
    if (list != nullptr) return PK11_AddSlotToList(list, slot);
    return SEC_SUCCESS;
  }
  slot->defaultFlags &= ~entry->flag;
  if (list != nullptr) {
    PK11SlotListElement* le = PK11_FindSlotElement(list, slot);
    if (le != nullptr) {
      // Two holds end here: the list's in the delete, the search's in the call after it.
      PK11_DeleteSlotFromList(list, le);
      PK11_FreeSlotListElement(list, le);
    }
  }
  return SEC_SUCCESS;
}

void PK11_ClearSlotList(PK11SlotInfo* slot) {
  // Every list the flags name is searched, disabled or not: a slot the
  // user disabled after it was listed is still in its lists and must
  // leave them, or it (and its module) would never be released.
  if (slot->defaultFlags == 0) return;
  for (const PK11DefaultArrayEntry& row : PK11_DefaultArray) {
    if ((slot->defaultFlags & row.flag) == 0) continue;
    PK11SlotList* list = PK11_GetSlotList(row.mechanism);
    if (list == nullptr) continue;
    PK11SlotListElement* le;
    // Repeats because a slot can be in a shared list more than once.
    while ((le = PK11_FindSlotElement(list, slot)) != nullptr) {
      PK11_DeleteSlotFromList(list, le);
      PK11_FreeSlotListElement(list, le);
    }
  }
}
