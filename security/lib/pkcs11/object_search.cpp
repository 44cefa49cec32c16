// Searches over a token's objects: the first match, counting, visiting every
// match, the object of another class with the same CKA_ID, and private keys
// for a visit.
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/memory.h"

namespace {

// Matches are fetched this many at a time.
constexpr CK_ULONG kBatch = 10;

}  // namespace

// Returns the first handle the token reports, or 0 with the error set. A failed call and an empty
// result both give 0; the empty one is reported as SSL_ERROR_NO_CERTIFICATE whatever class was
// searched for.
CK_OBJECT_HANDLE pk11_FindObjectByTemplate(PK11SlotInfo* slot, CK_ATTRIBUTE* theTemplate, int tsize) {
  CK_OBJECT_HANDLE object = 0;
  CK_ULONG found = 0;
  // The search state lives in the slot's shared session, so the monitor stays held from Init to
  // Final; another search started there in between would collide with this one.
  PK11_EnterSlotMonitor(slot);
  CK_RV rv = slot->cryptoki->C_FindObjectsInit(slot->session, theTemplate, static_cast<CK_ULONG>(tsize));
  if (rv == CKR_OK) {
    rv = slot->cryptoki->C_FindObjects(slot->session, &object, 1, &found);
    // Ends the search even when the fetch failed, while rv keeps the status of the fetch.
    slot->cryptoki->C_FindObjectsFinal(slot->session);
  }
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return 0;
  }
  if (found == 0) {
    PORT_SetError(SSL_ERROR_NO_CERTIFICATE);
    return 0;
  }
  return object;
}

int PK11_NumberObjectsFor(PK11SlotInfo* slot, CK_ATTRIBUTE* findTemplate, int templateCount) {
  int count = 0;
  PK11_EnterSlotMonitor(slot);
  CK_RV rv = slot->cryptoki->C_FindObjectsInit(slot->session, findTemplate, static_cast<CK_ULONG>(templateCount));
  if (rv != CKR_OK) {
    PK11_ExitSlotMonitor(slot);
    PORT_SetError(PK11_MapError(rv));
    return 0;
  }
  CK_OBJECT_HANDLE batch[kBatch];
  for (;;) {
    CK_ULONG found = 0;
    rv = slot->cryptoki->C_FindObjects(slot->session, batch, kBatch, &found);
    if (rv != CKR_OK) {
      PORT_SetError(PK11_MapError(rv));
      break;
    }
    count += static_cast<int>(found);
    // A short batch marks the end: 23 matches arrive as 10, 10 and 3, while 20 matches need a
    // third call that returns 0.
    if (found < kBatch) break;
  }
  slot->cryptoki->C_FindObjectsFinal(slot->session);
  PK11_ExitSlotMonitor(slot);
  return count;
}

SECStatus PK11_TraverseSlot(PK11SlotInfo* slot, void* arg) {
  auto* search = static_cast<pk11TraverseSlot*>(arg);
  std::vector<CK_OBJECT_HANDLE> handles;
  PK11_EnterSlotMonitor(slot);
  CK_RV rv = slot->cryptoki->C_FindObjectsInit(slot->session, search->findTemplate,
                                               static_cast<CK_ULONG>(search->templateCount));
  if (rv == CKR_OK) {
    for (;;) {
      const size_t have = handles.size();
      // Room for a full batch is added first and trimmed after the call, so 23 matches give sizes
      // 10, 20, 30 and then 23. data() is read after the resize because growing may move the
      // handles.
      handles.resize(have + kBatch);
      CK_ULONG found = 0;
      rv = slot->cryptoki->C_FindObjects(slot->session, handles.data() + have, kBatch, &found);
      handles.resize(have + (rv == CKR_OK ? found : 0));
      if (rv != CKR_OK || found < kBatch) break;
    }
    slot->cryptoki->C_FindObjectsFinal(slot->session);
  }
  PK11_ExitSlotMonitor(slot);
  if (rv != CKR_OK) {
    PORT_SetError(PK11_MapError(rv));
    return SEC_FAILURE;
  }
  // The callbacks run outside the monitor: they may call the token.
  for (CK_OBJECT_HANDLE h : handles) search->callback(slot, h, search->callbackArg);
  return SEC_SUCCESS;
}

CK_OBJECT_HANDLE PK11_MatchItem(PK11SlotInfo* slot, CK_OBJECT_HANDLE searchID, CK_OBJECT_CLASS matchclass) {
  SECItem id{0, nullptr, 0};
  if (PK11_ReadAttribute(slot, searchID, CKA_ID, nullptr, &id) != SEC_SUCCESS) return 0;
  // The template points into id.data and at the parameter matchclass, so the ID buffer can be
  // freed only after the search.
  CK_ATTRIBUTE tmpl[] = {{CKA_ID, id.data, id.len}, {CKA_CLASS, &matchclass, sizeof matchclass}};
  const CK_OBJECT_HANDLE match = pk11_FindObjectByTemplate(slot, tmpl, 2);
  PORT_Free(id.data);
  return match;
}

// Takes the same arguments as the callback PK11_TraverseSlot calls. The key is destroyed as soon
// as keycb's callback returns, so that callback must not keep the pointer; a null callback counts
// as success.
SECStatus pk11_DoKeys(PK11SlotInfo* slot, CK_OBJECT_HANDLE keyHandle, void* arg) {
  auto* keycb = static_cast<pk11KeyCallback*>(arg);
  SECKEYPrivateKey* key = PK11_MakePrivKey(slot, nullKey, PR_TRUE, keyHandle, keycb->wincx);
  if (key == nullptr) return SEC_FAILURE;
  // The record only borrows the object found: releasing it must not
  // destroy a session key that someone else holds.
  key->pkcs11IsTemp = PR_FALSE;
  const SECStatus rv = keycb->callback != nullptr ? keycb->callback(key, keycb->callbackArg) : SEC_SUCCESS;
  SECKEY_DestroyPrivateKey(key);
  return rv;
}
