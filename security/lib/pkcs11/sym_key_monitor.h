// The key monitor of a symmetric key: the slot monitor held around a call
// in the key's session when that is the slot's default session or the
// module is not thread-safe; a key with its own session on a thread-safe
// module takes no lock.
#ifndef SECURITY_LIB_PKCS11_SYM_KEY_MONITOR_H
#define SECURITY_LIB_PKCS11_SYM_KEY_MONITOR_H

#include "security/lib/pkcs11/client.h"

class PK11KeyMonitor {
 public:
  explicit PK11KeyMonitor(const PK11SymKey* key)
      : slot_(key->slot), held_(!key->ownSession || !key->slot->moduleThreadSafe) {
    if (held_) PK11_EnterSlotMonitor(slot_);
  }
  ~PK11KeyMonitor() {
    if (held_) PK11_ExitSlotMonitor(slot_);
  }
  PK11KeyMonitor(const PK11KeyMonitor&) = delete;
  PK11KeyMonitor& operator=(const PK11KeyMonitor&) = delete;

 private:
  PK11SlotInfo* slot_;
  bool held_;
};

#endif  // SECURITY_LIB_PKCS11_SYM_KEY_MONITOR_H
