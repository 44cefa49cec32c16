// Cipher, digest and MAC contexts of the client layer: creation, the
// shared-session protocol, cloning, saving and restoring by the caller, the
// operations, and the one-shot hash helpers.
#include <cstring>
#include <vector>

#include "security/lib/pkcs11/client.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"
#include "security/lib/util/memory.h"

namespace {

// Big enough for every final block, MAC and digest the layer asks for; a
// token that wants more says so and gets it.
constexpr CK_ULONG kScratch = 512;

// Whether the context's monitor is its own lock (its own session on a
// module that may be called from several threads).
bool OwnLockOnly(const PK11Context* cx) { return cx->ownSession && cx->slot->moduleThreadSafe; }

// Holds the context monitor for a scope. A context no other thread can reach
// (being made or cloned, or being ended by its caller) is `kUnshared`: when
// its monitor is its own lock, it takes none; the slot monitor of a shared
// session is taken all the same.
class ContextMonitor {
 public:
  enum Reach { kShared, kUnshared };
  explicit ContextMonitor(PK11Context* cx, Reach reach = kShared)
      : cx_(cx), held_(reach == kShared || !OwnLockOnly(cx)) {
    if (held_) PK11_EnterContextMonitor(cx_);
  }
  ~ContextMonitor() { Release(); }
  void Release() {
    if (held_) PK11_ExitContextMonitor(cx_);
    held_ = false;
  }
  void Take() {
    if (!held_) PK11_EnterContextMonitor(cx_);
    held_ = true;
  }
  ContextMonitor(const ContextMonitor&) = delete;
  ContextMonitor& operator=(const ContextMonitor&) = delete;

 private:
  PK11Context* cx_;
  bool held_;
};

// The session a call runs in. A shared context takes the slot's default
// session of the moment (under the slot monitor): the default session may
// have been reopened since the context was made.
CK_SESSION_HANDLE Session(const PK11Context* cx) { return cx->ownSession ? cx->session : cx->slot->session; }

CK_OBJECT_HANDLE KeyObject(const PK11Context* cx) { return cx->key != nullptr ? cx->key->objectHandle : 0; }

CK_RV Fail(CK_RV rv) {
  PORT_SetError(PK11_MapError(rv));
  return rv;
}

void FreeSaved(PK11Context* cx) {
  if (cx->savedState != nullptr) PORT_ZFree(cx->savedState, cx->savedCapacity);
  cx->savedState = nullptr;
  cx->savedLength = 0;
  cx->savedCapacity = 0;
}

// Ends whatever operation of the context's kind runs in the session. A
// final call with no output buffer only asks for the length under Cryptoki,
// so the final block goes into a scratch buffer that is zeroed afterwards.
// The token's answer to the final call.
CK_RV EndOperation(PK11Context* cx) {
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  const CK_SESSION_HANDLE s = Session(cx);
  if (cx->operation == CKA_DIGEST && cx->slot->internal) {
    // A failed final ends the operation (but for a short buffer or a length
    // asked for): the built-in token keeps that rule, so its digest ends
    // without being computed. Any other answer is taken as it comes.
    const CK_RV rv = f->C_DigestFinal(s, nullptr, nullptr);
    cx->idle = PR_TRUE;
    return rv == CKR_ARGUMENTS_BAD ? CKR_OK : rv;
  }
  unsigned char small[kScratch];
  std::vector<unsigned char> big;
  unsigned char* scratch = small;
  CK_ULONG len = kScratch;
  auto call = [&](CK_ULONG* l) -> CK_RV {
    switch (cx->operation) {
      case CKA_ENCRYPT: return f->C_EncryptFinal(s, scratch, l);
      case CKA_DECRYPT: return f->C_DecryptFinal(s, scratch, l);
      case CKA_SIGN: return f->C_SignFinal(s, scratch, l);
      // A check against an all-zero MAC: it ends the operation whatever
      // it says.
      case CKA_VERIFY:
        std::memset(scratch, 0, *l);
        return f->C_VerifyFinal(s, scratch, *l);
      case CKA_DIGEST: return f->C_DigestFinal(s, scratch, l);
      default: return CKR_OPERATION_NOT_INITIALIZED;
    }
  };
  CK_RV rv = call(&len);
  if (rv == CKR_BUFFER_TOO_SMALL && len > kScratch) {
    big.assign(len, 0);
    scratch = big.data();
    rv = call(&len);
    std::memset(big.data(), 0, big.size());
  }
  std::memset(small, 0, sizeof small);
  cx->idle = PR_TRUE;
  return rv;
}

// Whether a final call's answer leaves the session as clean as a new one:
// the operation ended (or none ran), and the session and the token are
// still there.
bool EndedCleanly(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
    case CKR_OPERATION_NOT_INITIALIZED:
    case CKR_SIGNATURE_INVALID:
    case CKR_SIGNATURE_LEN_RANGE:
    case CKR_DATA_LEN_RANGE:
    case CKR_ENCRYPTED_DATA_INVALID:
    case CKR_ENCRYPTED_DATA_LEN_RANGE:
      return true;
    default:
      return false;
  }
}

// Reads the session's operation state into savedState (reusing the buffer
// when it is big enough): CKR_OK or the token's result.
CK_RV SaveState(PK11Context* cx) {
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  CK_ULONG len = 0;
  CK_RV rv = f->C_GetOperationState(Session(cx), nullptr, &len);
  if (rv != CKR_OK) return rv;
  if (cx->savedState == nullptr || cx->savedCapacity < len) {
    FreeSaved(cx);
    cx->savedState = static_cast<unsigned char*>(PORT_ZAlloc(len > 0 ? len : 1));
    if (cx->savedState == nullptr) return CKR_HOST_MEMORY;
    cx->savedCapacity = len > 0 ? len : 1;
  }
  len = cx->savedCapacity;
  rv = f->C_GetOperationState(Session(cx), cx->savedState, &len);
  if (rv != CKR_OK) return rv;
  cx->savedLength = len;
  return CKR_OK;
}

CK_RV RestoreState(PK11Context* cx) {
  if (cx->savedState == nullptr) return CKR_SAVED_STATE_INVALID;
  return cx->slot->cryptoki->C_SetOperationState(Session(cx), cx->savedState, cx->savedLength, KeyObject(cx), 0);
}

// Starts the context's operation in its session; a shared context then
// keeps the state and leaves the session empty.
CK_RV InitOperation(PK11Context* cx) {
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  cx->idle = PR_FALSE;
  const CK_SESSION_HANDLE s = Session(cx);
  CK_MECHANISM mech{cx->type, nullptr, 0};
  if (cx->param != nullptr && cx->param->len > 0) {
    mech.pParameter = cx->param->data;
    mech.ulParameterLen = cx->param->len;
  }
  CK_RV rv;
  switch (cx->operation) {
    case CKA_ENCRYPT:
      rv = f->C_EncryptInit(s, &mech, KeyObject(cx));
      break;
    case CKA_DECRYPT:
      if (cx->skipjackFirstBlock) {
        // The card prepares its IV by an encryption with nothing in it.
        rv = f->C_EncryptInit(s, &mech, KeyObject(cx));
        if (rv == CKR_OK) {
          CK_ULONG none = 0;
          f->C_EncryptFinal(s, nullptr, &none);
          unsigned char scratch[kScratch];
          none = sizeof scratch;
          f->C_EncryptFinal(s, scratch, &none);
          std::memset(scratch, 0, sizeof scratch);
        }
        if (rv != CKR_OK) break;
      }
      rv = f->C_DecryptInit(s, &mech, KeyObject(cx));
      break;
    case CKA_SIGN:
      rv = f->C_SignInit(s, &mech, KeyObject(cx));
      break;
    case CKA_VERIFY:
      rv = f->C_VerifyInit(s, &mech, KeyObject(cx));
      break;
    case CKA_DIGEST:
      rv = f->C_DigestInit(s, &mech);
      break;
    default:
      rv = CKR_OPERATION_NOT_INITIALIZED;
      break;
  }
  if (rv != CKR_OK || cx->ownSession) return rv;
  rv = SaveState(cx);
  EndOperation(cx);
  return rv;
}

// Runs one call by the shared-session protocol: restore, call, save, end.
// An own session runs the call alone. Called under the context monitor.
template <typename Call>
CK_RV Run(PK11Context* cx, Call call, bool saveAfter = true) {
  if (cx->ownSession) return call(Session(cx));
  CK_RV rv = RestoreState(cx);
  if (rv != CKR_OK) return rv;
  rv = call(Session(cx));
  if (rv == CKR_OK && saveAfter) rv = SaveState(cx);
  EndOperation(cx);
  return rv;
}

void FreeContextRecord(PK11Context* cx) {
  PR_DestroyLock(cx->contextLock);
  PORT_Free(cx);
}

// Context records a thread keeps for its next contexts, each with its lock
// made: a digest makes and ends a context per call. A kept record is zero
// but for its lock.
thread_local ks::sec::ThreadSpares<PK11Context, 4, FreeContextRecord> spareContexts;

// Keeps an ended context's record (its lock made) for the thread's next
// context; false when the thread keeps enough.
bool KeepRecord(PK11Context* cx) {
  PRLock* lock = cx->contextLock;
  std::memset(static_cast<void*>(cx), 0, sizeof *cx);
  cx->contextLock = lock;
  return spareContexts.Keep(cx);
}

// A context with its session (its own when the token gives one) and no
// operation started yet, or null with the error set.
// With adoptSlot the context takes over the caller's slot reference (also
// when it fails).
PK11Context* NewContext(CK_MECHANISM_TYPE type, PK11SlotInfo* slot, CK_ATTRIBUTE_TYPE operation, PK11SymKey* symKey,
                        const SECItem* param, bool adoptSlot = false) {
  auto* cx = spareContexts.Take();
  if (cx == nullptr) cx = static_cast<PK11Context*>(PORT_ZAlloc(sizeof(PK11Context)));
  if (cx == nullptr) {
    if (adoptSlot) PK11_FreeSlot(slot);
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  cx->skipjackFirstBlock = type == CKM_SKIPJACK_CBC64 && symKey != nullptr && symKey->origin == 3 ? PR_TRUE : PR_FALSE;
  cx->operation = operation;
  cx->key = symKey != nullptr ? PK11_ReferenceSymKey(symKey) : nullptr;
  cx->slot = adoptSlot ? slot : PK11_ReferenceSlot(slot);
  cx->pinArg = symKey != nullptr ? symKey->pinArg : nullptr;
  cx->type = type;
  // A session of its own when the token gives one (one the slot keeps
  // free, when it has one).
  const CK_SESSION_HANDLE own = pk11_TakeOpSession(slot, &cx->sessionEpoch);
  if (own != 0) {
    cx->session = own;
    cx->ownSession = PR_TRUE;
  }
  // No parameter (digests) is kept as none.
  const bool hasParam = param != nullptr && param->len > 0;
  cx->param = hasParam ? SECITEM_DupItem(param) : nullptr;
  if (cx->contextLock == nullptr) cx->contextLock = PR_NewLock();
  if ((hasParam && cx->param == nullptr) || cx->contextLock == nullptr) {
    PK11_DestroyContext(cx, PR_TRUE);
    PORT_SetError(SECERR_NO_MEMORY);
    return nullptr;
  }
  return cx;
}

// Starts a new context's operation: the context, or null (the context
// gone, the error set).
PK11Context* Started(PK11Context* cx) {
  CK_RV rv;
  {
    ContextMonitor monitor(cx, ContextMonitor::kUnshared);
    rv = InitOperation(cx);
  }
  if (rv != CKR_OK) {
    PK11_DestroyContext(cx, PR_TRUE);
    Fail(rv);
    return nullptr;
  }
  return cx;
}

// A new context with its operation started, or null with the error set.
// With adoptSlot the context takes over the caller's slot reference (also
// when it fails).
PK11Context* NewStartedContext(CK_MECHANISM_TYPE type, PK11SlotInfo* slot, CK_ATTRIBUTE_TYPE operation,
                               PK11SymKey* symKey, const SECItem* param, bool adoptSlot) {
  PK11Context* cx = NewContext(type, slot, operation, symKey, param, adoptSlot);
  if (cx == nullptr || (cx = Started(cx)) == nullptr) return nullptr;
  cx->started = PR_TRUE;
  return cx;
}

}  // namespace

PK11Context* pk11_CreateNewContextInSlot(CK_MECHANISM_TYPE type, PK11SlotInfo* slot, CK_ATTRIBUTE_TYPE operation,
                                         PK11SymKey* symKey, const SECItem* param) {
  return NewStartedContext(type, slot, operation, symKey, param, /*adoptSlot=*/false);
}

namespace {

// An operation state on its way from one context to another: on the stack
// when it fits (digest states do), zeroed when it goes.
class OpState {
 public:
  static constexpr size_t kSmall = 512;
  OpState() = default;
  ~OpState() {
    std::memset(small_, 0, sizeof small_);
    if (!big_.empty()) std::memset(big_.data(), 0, big_.size());
  }
  OpState(const OpState&) = delete;
  OpState& operator=(const OpState&) = delete;
  // Room for n bytes; the size becomes n.
  unsigned char* Resize(size_t n) {
    size_ = n;
    if (n <= sizeof small_) return small_;
    big_.assign(n, 0);
    return big_.data();
  }
  CK_RV Assign(const unsigned char* p, size_t n) {
    std::memcpy(Resize(n), p, n);
    return CKR_OK;
  }
  void Shrink(size_t n) { size_ = n; }
  unsigned char* data() { return size_ <= sizeof small_ ? small_ : big_.data(); }
  size_t size() const { return size_; }

 private:
  unsigned char small_[kSmall];
  std::vector<unsigned char> big_;
  size_t size_ = 0;
};

// Reads an own session's state; under the context monitor.
CK_RV ReadOwnState(PK11Context* cx, OpState* out) {
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  // A first try into the stack buffer; a longer state is asked for its size.
  CK_ULONG len = OpState::kSmall;
  CK_RV rv = f->C_GetOperationState(cx->session, out->Resize(len), &len);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    rv = f->C_GetOperationState(cx->session, nullptr, &len);
    if (rv != CKR_OK) return rv;
    rv = f->C_GetOperationState(cx->session, out->Resize(len), &len);
  }
  if (rv == CKR_OK) out->Shrink(len);
  return rv;
}

void Wipe(std::vector<unsigned char>* v) {
  if (!v->empty()) std::memset(v->data(), 0, v->size());
}

}  // namespace

void PK11_EnterContextMonitor(PK11Context* cx) {
  if (cx->ownSession && cx->slot->moduleThreadSafe) {
    PR_Lock(cx->contextLock);
  } else {
    PK11_EnterSlotMonitor(cx->slot);
  }
}

void PK11_ExitContextMonitor(PK11Context* cx) {
  if (cx->ownSession && cx->slot->moduleThreadSafe) {
    PR_Unlock(cx->contextLock);
  } else {
    PK11_ExitSlotMonitor(cx->slot);
  }
}

void PK11_DestroyContext(PK11Context* cx, PRBool freeit) {
  if (cx == nullptr) return;
  if (cx->ownSession) {
    // The session goes back to the slot with no operation in it; one the
    // token did not end cleanly is closed.
    // A context known to be idle needs no call.
    bool clean = cx->idle;
    if (!clean && (OwnLockOnly(cx) || cx->contextLock != nullptr)) {
      ContextMonitor monitor(cx, ContextMonitor::kUnshared);
      clean = EndedCleanly(EndOperation(cx));
    }
    pk11_GiveBackOpSession(cx->slot, cx->session, cx->sessionEpoch, clean);
    cx->ownSession = PR_FALSE;
    cx->session = 0;
  }
  FreeSaved(cx);
  if (cx->key != nullptr) PK11_FreeSymKey(cx->key);
  cx->key = nullptr;
  if (cx->param != nullptr) SECITEM_ZfreeItem(cx->param, PR_TRUE);
  cx->param = nullptr;
  if (cx->slot != nullptr) PK11_FreeSlot(cx->slot);
  cx->slot = nullptr;
  // A record the layer made goes to the thread's spares, lock and all.
  if (freeit && cx->contextLock != nullptr && KeepRecord(cx)) return;
  if (cx->contextLock != nullptr) PR_DestroyLock(cx->contextLock);
  cx->contextLock = nullptr;
  if (freeit) PORT_ZFree(cx, sizeof *cx);
}

PK11Context* PK11_CreateContextBySymKey(CK_MECHANISM_TYPE type, CK_ATTRIBUTE_TYPE operation, PK11SymKey* symKey,
                                        SECItem* param) {
  if (symKey == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return nullptr;
  }
  // A key on a token without the mechanism is moved to one that has it.
  PK11SymKey* moved = nullptr;
  if (!PK11_DoesMechanism(symKey->slot, type)) {
    moved = pk11_ForceSlot(symKey, type, operation);
    if (moved == nullptr) return nullptr;
  }
  PK11SymKey* use = moved != nullptr ? moved : symKey;
  PK11Context* cx = pk11_CreateNewContextInSlot(type, use->slot, operation, use, param);
  PK11_FreeSymKey(moved);
  return cx;
}

PK11Context* PK11_CreateContextByRawKey(PK11SlotInfo* slot, CK_MECHANISM_TYPE type, int origin,
                                        CK_ATTRIBUTE_TYPE operation, SECItem* key, SECItem* param, void* pinArg) {
  PK11SlotInfo* use = slot != nullptr ? PK11_ReferenceSlot(slot) : PK11_GetBestSlot(type, pinArg);
  if (use == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return nullptr;
  }
  PK11SymKey* symKey = PK11_ImportSymKey(use, type, origin, operation, key, pinArg);
  PK11_FreeSlot(use);
  if (symKey == nullptr) return nullptr;
  PK11Context* cx = PK11_CreateContextBySymKey(type, operation, symKey, param);
  PK11_FreeSymKey(symKey);
  return cx;
}

PK11Context* PK11_CreateDigestContext(SECOidTag hashAlg) {
  const CK_MECHANISM_TYPE type = PK11_AlgtagToMechanism(hashAlg);
  if (type == 0xffffffffUL) {
    PORT_SetError(SECERR_INVALID_ALGORITHM);
    return nullptr;
  }
  PK11SlotInfo* slot = PK11_GetBestSlot(type, nullptr);
  if (slot == nullptr) {
    PORT_SetError(SECERR_NO_MODULE);
    return nullptr;
  }
  return NewStartedContext(type, slot, CKA_DIGEST, nullptr, nullptr, /*adoptSlot=*/true);
}

PK11Context* PK11_CloneContext(PK11Context* old) {
  // A clone with its own session takes the state straight into it; a shared
  // one starts the operation first, which sizes its saved state.
  PK11Context* cx = NewContext(old->type, old->slot, old->operation, old->key, old->param);
  if (cx == nullptr) return nullptr;
  if (!cx->ownSession && (cx = Started(cx)) == nullptr) return nullptr;
  OpState state;
  CK_RV rv = CKR_OK;
  {
    ContextMonitor monitor(old);
    if (old->ownSession) {
      rv = ReadOwnState(old, &state);
    } else if (old->savedState == nullptr) {
      rv = CKR_SAVED_STATE_INVALID;
    } else {
      rv = state.Assign(old->savedState, old->savedLength);
    }
    cx->skipjackFirstBlock = old->skipjackFirstBlock;
    cx->started = old->started;
  }
  if (rv == CKR_OK) {
    ContextMonitor monitor(cx, ContextMonitor::kUnshared);
    if (cx->ownSession) {
      cx->idle = PR_FALSE;
      rv = cx->slot->cryptoki->C_SetOperationState(cx->session, state.data(), state.size(), KeyObject(cx), 0);
    } else if (cx->savedState == nullptr || cx->savedCapacity < state.size()) {
      rv = CKR_SAVED_STATE_INVALID;
    } else {
      std::memcpy(cx->savedState, state.data(), state.size());
      cx->savedLength = state.size();
    }
  }
  if (rv != CKR_OK) {
    PK11_DestroyContext(cx, PR_TRUE);
    // A state that did not fit is the layer's own failure.
    PORT_SetError(rv == CKR_SAVED_STATE_INVALID ? SECERR_LIBRARY_FAILURE : PK11_MapError(rv));
    return nullptr;
  }
  return cx;
}

SECStatus PK11_SaveContext(PK11Context* cx, unsigned char* save, int* len, int saveLength) {
  if (save == nullptr || len == nullptr || saveLength < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  ContextMonitor monitor(cx);
  if (cx->ownSession) {
    // The length is asked first so that nothing is written when the
    // caller's buffer is too short, whatever the token does with one.
    CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
    CK_ULONG need = 0;
    CK_RV rv = f->C_GetOperationState(cx->session, nullptr, &need);
    if (rv != CKR_OK) {
      Fail(rv);
      return SEC_FAILURE;
    }
    if (need > static_cast<CK_ULONG>(saveLength)) {
      PORT_SetError(SECERR_OUTPUT_LEN);
      return SEC_FAILURE;
    }
    CK_ULONG got = static_cast<CK_ULONG>(saveLength);
    rv = f->C_GetOperationState(cx->session, save, &got);
    if (rv != CKR_OK) {
      Fail(rv);
      return SEC_FAILURE;
    }
    *len = static_cast<int>(got);
    return SEC_SUCCESS;
  }
  if (cx->savedState == nullptr) {
    PORT_SetError(SECERR_LIBRARY_FAILURE);
    return SEC_FAILURE;
  }
  if (cx->savedLength > static_cast<unsigned long>(saveLength)) {
    PORT_SetError(SECERR_OUTPUT_LEN);
    return SEC_FAILURE;
  }
  std::memcpy(save, cx->savedState, cx->savedLength);
  *len = static_cast<int>(cx->savedLength);
  return SEC_SUCCESS;
}

SECStatus PK11_RestoreContext(PK11Context* cx, const unsigned char* save, int len) {
  if (save == nullptr || len <= 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  ContextMonitor monitor(cx);
  if (cx->ownSession) {
    EndOperation(cx);
    cx->idle = PR_FALSE;
    std::vector<unsigned char> state(save, save + len);
    const CK_RV rv =
        cx->slot->cryptoki->C_SetOperationState(cx->session, state.data(), state.size(), KeyObject(cx), 0);
    Wipe(&state);
    // Either way the operation that ran is gone: a begin starts afresh.
    cx->started = PR_FALSE;
    if (rv != CKR_OK) {
      Fail(rv);
      return SEC_FAILURE;
    }
    return SEC_SUCCESS;
  }
  if (cx->savedState == nullptr || cx->savedCapacity < static_cast<unsigned long>(len)) {
    PORT_SetError(SECERR_LIBRARY_FAILURE);
    return SEC_FAILURE;
  }
  std::memcpy(cx->savedState, save, static_cast<size_t>(len));
  cx->savedLength = static_cast<unsigned long>(len);
  cx->started = PR_FALSE;
  return SEC_SUCCESS;
}

SECStatus PK11_DigestBegin(PK11Context* cx) {
  if (cx->started) return SEC_SUCCESS;
  ContextMonitor monitor(cx);
  // An own session whose final ran holds no operation to end.
  if (cx->ownSession && !cx->idle) EndOperation(cx);
  const CK_RV rv = InitOperation(cx);
  if (rv != CKR_OK) {
    Fail(rv);
    return SEC_FAILURE;
  }
  cx->started = PR_TRUE;
  return SEC_SUCCESS;
}

SECStatus PK11_DigestOp(PK11Context* cx, const unsigned char* in, unsigned len) {
  ContextMonitor monitor(cx);
  cx->started = PR_FALSE;
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  auto* data = const_cast<unsigned char*>(in);
  const CK_RV rv = Run(cx, [&](CK_SESSION_HANDLE s) -> CK_RV {
    switch (cx->operation) {
      case CKA_SIGN: return f->C_SignUpdate(s, data, len);
      case CKA_VERIFY: return f->C_VerifyUpdate(s, data, len);
      case CKA_DIGEST: return f->C_DigestUpdate(s, data, len);
      default: return CKR_OPERATION_NOT_INITIALIZED;
    }
  });
  if (rv != CKR_OK) {
    Fail(rv);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus PK11_DigestKey(PK11Context* cx, PK11SymKey* key) {
  if (key == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  // A key held on another token is copied to the context's first.
  PK11SymKey* use = key->slot == cx->slot ? PK11_ReferenceSymKey(key)
                                          : pk11_CopyToSlot(cx->slot, CKM_SSL3_SHA1_MAC, CKA_SIGN, key);
  if (use == nullptr) return SEC_FAILURE;
  const bool onSlot = use->objectHandle != 0;
  if (!onSlot && use->keyData.data == nullptr) {
    PK11_FreeSymKey(use);
    Fail(CKR_KEY_TYPE_INCONSISTENT);
    return SEC_FAILURE;
  }
  ContextMonitor monitor(cx);
  cx->started = PR_FALSE;
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  const CK_RV rv = Run(cx, [&](CK_SESSION_HANDLE s) -> CK_RV {
    if (onSlot) return f->C_DigestKey(s, use->objectHandle);
    return f->C_DigestUpdate(s, use->keyData.data, use->keyData.len);
  });
  monitor.Release();
  PK11_FreeSymKey(use);
  if (rv != CKR_OK) {
    Fail(rv);
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

SECStatus PK11_CipherOp(PK11Context* cx, unsigned char* out, int* outlen, int maxout, const unsigned char* in,
                        int inlen) {
  *outlen = 0;
  if (maxout < 0 || inlen < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  auto update = [&](CK_SESSION_HANDLE s, unsigned char* src, CK_ULONG srcLen, unsigned char* dst,
                    CK_ULONG* dstLen) -> CK_RV {
    switch (cx->operation) {
      case CKA_ENCRYPT: return f->C_EncryptUpdate(s, src, srcLen, dst, dstLen);
      case CKA_DECRYPT: return f->C_DecryptUpdate(s, src, srcLen, dst, dstLen);
      default: return CKR_OPERATION_NOT_INITIALIZED;
    }
  };
  auto* data = const_cast<unsigned char*>(in);

  // The card's first block: the random draw runs with the monitor
  // released (it may need the same slot's monitor).
  unsigned char first[8];
  bool firstBlock = false;
  {
    ContextMonitor monitor(cx);
    firstBlock = cx->skipjackFirstBlock && cx->operation == CKA_ENCRYPT;
  }
  if (firstBlock && PK11_GenerateRandom(first, sizeof first) != SEC_SUCCESS) return SEC_FAILURE;

  ContextMonitor monitor(cx);
  CK_RV rv;
  CK_ULONG produced = 0;
  if (cx->skipjackFirstBlock && cx->operation == CKA_ENCRYPT && firstBlock) {
    std::vector<unsigned char> temp(static_cast<size_t>(maxout) + 1);
    rv = Run(cx, [&](CK_SESSION_HANDLE s) -> CK_RV {
      CK_ULONG l1 = static_cast<CK_ULONG>(maxout);
      CK_RV r = update(s, first, sizeof first, temp.data(), &l1);
      if (r != CKR_OK) return r;
      CK_ULONG l2 = static_cast<CK_ULONG>(maxout) - l1;
      r = update(s, data, static_cast<CK_ULONG>(inlen), temp.data() + l1, &l2);
      if (r == CKR_OK) produced = l1 + l2;
      return r;
    });
    if (rv == CKR_OK) std::memcpy(out, temp.data(), produced);
    std::memset(temp.data(), 0, temp.size());
    if (rv == CKR_OK) cx->skipjackFirstBlock = PR_FALSE;
  } else if (cx->skipjackFirstBlock && cx->operation == CKA_DECRYPT) {
    if (inlen < 8) {
      PORT_SetError(SECERR_BAD_DATA);
      return SEC_FAILURE;
    }
    rv = Run(cx, [&](CK_SESSION_HANDLE s) -> CK_RV {
      unsigned char discard[kScratch];
      CK_ULONG l1 = sizeof discard;
      CK_RV r = update(s, data, 8, discard, &l1);
      std::memset(discard, 0, sizeof discard);
      if (r != CKR_OK) return r;
      CK_ULONG l2 = static_cast<CK_ULONG>(maxout);
      r = update(s, data + 8, static_cast<CK_ULONG>(inlen - 8), out, &l2);
      if (r == CKR_OK) produced = l2;
      return r;
    });
    if (rv == CKR_OK) cx->skipjackFirstBlock = PR_FALSE;
  } else {
    rv = Run(cx, [&](CK_SESSION_HANDLE s) -> CK_RV {
      CK_ULONG l = static_cast<CK_ULONG>(maxout);
      const CK_RV r = update(s, data, static_cast<CK_ULONG>(inlen), out, &l);
      if (r == CKR_OK) produced = l;
      return r;
    });
  }
  std::memset(first, 0, sizeof first);
  if (rv != CKR_OK) {
    Fail(rv);
    return SEC_FAILURE;
  }
  *outlen = static_cast<int>(produced);
  return SEC_SUCCESS;
}

SECStatus PK11_DigestFinal(PK11Context* cx, unsigned char* data, unsigned* outLen, unsigned length) {
  ContextMonitor monitor(cx);
  CK_FUNCTION_LIST_PTR f = cx->slot->cryptoki;
  CK_ULONG len = length;
  const CK_RV rv = Run(
      cx,
      [&](CK_SESSION_HANDLE s) -> CK_RV {
        switch (cx->operation) {
          case CKA_SIGN: return f->C_SignFinal(s, data, &len);
          case CKA_VERIFY: return f->C_VerifyFinal(s, data, len);
          case CKA_DIGEST: return f->C_DigestFinal(s, data, &len);
          case CKA_ENCRYPT: return f->C_EncryptFinal(s, data, &len);
          case CKA_DECRYPT: return f->C_DecryptFinal(s, data, &len);
          default: return CKR_OPERATION_NOT_INITIALIZED;
        }
      },
      false);
  // The operation is over: a shared context keeps its state from before the
  // final call, so a final refused for a short buffer may be tried again.
  cx->started = PR_FALSE;
  // A final that gave its result has ended the operation of an own session.
  if (rv == CKR_OK && data != nullptr) cx->idle = PR_TRUE;
  if (rv != CKR_OK) {
    if (outLen != nullptr) *outLen = 0;
    Fail(rv);
    return SEC_FAILURE;
  }
  if (outLen != nullptr) *outLen = static_cast<unsigned>(len);
  return SEC_SUCCESS;
}

SECStatus PK11_Finalize(PK11Context* cx) {
  ContextMonitor monitor(cx);
  if (cx->ownSession) EndOperation(cx);
  return SEC_SUCCESS;
}

PRBool PK11_HashOK(SECOidTag hashAlg) {
  PK11Context* cx = PK11_CreateDigestContext(hashAlg);
  if (cx == nullptr) return PR_FALSE;
  PK11_DestroyContext(cx, PR_TRUE);
  return PR_TRUE;
}

SECStatus PK11_HashBuf(SECOidTag hashAlg, unsigned char* out, const unsigned char* in, int32_t len) {
  if (out == nullptr || (in == nullptr && len != 0) || len < 0) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  PK11Context* cx = PK11_CreateDigestContext(hashAlg);
  if (cx == nullptr) return SEC_FAILURE;
  const unsigned max = hashAlg == OIDTAG_SHA1 ? 20 : 16;
  unsigned outLen = 0;
  SECStatus rv = PK11_DigestBegin(cx);
  if (rv == SEC_SUCCESS) rv = PK11_DigestOp(cx, in, static_cast<unsigned>(len));
  if (rv == SEC_SUCCESS) rv = PK11_DigestFinal(cx, out, &outLen, max);
  PK11_DestroyContext(cx, PR_TRUE);
  return rv;
}
