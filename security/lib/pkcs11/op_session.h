// The session an operation of the client layer runs in: one of its own
// when the token gives one, else the slot's default session. The slot
// monitor is held while the default session is used, and around every call
// of a module that is not thread-safe. The own session is closed at the end.
#ifndef SECURITY_LIB_PKCS11_OP_SESSION_H
#define SECURITY_LIB_PKCS11_OP_SESSION_H

#include "security/lib/pkcs11/client.h"

class PK11OpSession {
 public:
  explicit PK11OpSession(PK11SlotInfo* slot) : slot_(slot) {
    if (!slot_->moduleThreadSafe) Enter();
    CK_SESSION_HANDLE own = 0;
    if (slot_->cryptoki->C_OpenSession(slot_->slotID, CKF_SERIAL_SESSION, slot_, nullptr, &own) == CKR_OK) {
      handle_ = own;
      own_ = true;
    } else {
      Enter();
      handle_ = slot_->session;
    }
  }
  ~PK11OpSession() {
    if (own_) slot_->cryptoki->C_CloseSession(handle_);
    if (held_) PK11_ExitSlotMonitor(slot_);
  }
  PK11OpSession(const PK11OpSession&) = delete;
  PK11OpSession& operator=(const PK11OpSession&) = delete;

  CK_SESSION_HANDLE handle() const { return handle_; }
  CK_FUNCTION_LIST_PTR cryptoki() const { return slot_->cryptoki; }

 private:
  void Enter() {
    if (held_) return;
    PK11_EnterSlotMonitor(slot_);
    held_ = true;
  }

  PK11SlotInfo* slot_;
  CK_SESSION_HANDLE handle_ = 0;
  bool own_ = false;
  bool held_ = false;
};

#endif  // SECURITY_LIB_PKCS11_OP_SESSION_H
