// The session an operation of the client layer runs in: one of its own
// when the token gives one (a session the slot keeps free, else a new one),
// else the slot's default session. The slot monitor is held while the
// default session is used, and around every call of a module that is not
// thread-safe. At the end the own session goes back to the slot's free list
// when the caller said its operation ran to its end (Finished), else it is
// closed: a session that may still hold an operation is never kept.
#ifndef SECURITY_LIB_PKCS11_OP_SESSION_H
#define SECURITY_LIB_PKCS11_OP_SESSION_H

#include <cstdint>

#include "security/lib/pkcs11/client.h"

class PK11OpSession {
 public:
  explicit PK11OpSession(PK11SlotInfo* slot) : slot_(slot) {
    // Taken before the monitor: the slot takes it itself around an open.
    const CK_SESSION_HANDLE own = pk11_TakeOpSession(slot_, &epoch_);
    if (!slot_->moduleThreadSafe) Enter();
    if (own != 0) {
      handle_ = own;
      own_ = true;
    } else {
      Enter();
      handle_ = slot_->session;
    }
  }
  ~PK11OpSession() {
    // Given back outside the monitor, which the slot takes itself around a
    // close.
    if (held_) PK11_ExitSlotMonitor(slot_);
    if (own_) pk11_GiveBackOpSession(slot_, handle_, epoch_, finished_);
  }
  PK11OpSession(const PK11OpSession&) = delete;
  PK11OpSession& operator=(const PK11OpSession&) = delete;

  CK_SESSION_HANDLE handle() const { return handle_; }
  CK_FUNCTION_LIST_PTR cryptoki() const { return slot_->cryptoki; }
  // The operation ended (its one-shot call with an output buffer returned
  // CKR_OK): the session holds nothing and can serve the next operation.
  void Finished() { finished_ = true; }

 private:
  void Enter() {
    if (held_) return;
    PK11_EnterSlotMonitor(slot_);
    held_ = true;
  }

  PK11SlotInfo* slot_;
  CK_SESSION_HANDLE handle_ = 0;
  uint32_t epoch_ = 0;
  bool own_ = false;
  bool held_ = false;
  bool finished_ = false;
};

#endif  // SECURITY_LIB_PKCS11_OP_SESSION_H
