// What the files of the built-in token share inside this directory for
// holding things for a scope: key bytes that are wiped before their memory
// is released, and an object reference taken from a handle and given back at
// the end of the scope.
#ifndef SECURITY_LIB_PKCS11_INTERNAL_H
#define SECURITY_LIB_PKCS11_INTERNAL_H

#include <cstddef>

#include "security/lib/crypto/internal.h"
#include "security/lib/pkcs11/token_follow.h"
#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/pkcs11/token_objects.h"

namespace ks::pkcs11 {

// Key bytes (values, seeds, wrapped or derived keys, copies of secret
// input) wiped before release. v is a vector over the wiping allocator, so
// every block it lets go is zeroed first: the one left when it grows past
// its capacity (its bytes are copied into a new block), and the last one
// when the holder goes, bytes past a shrink included.
struct Wiped {
  ks::crypto::SecureBytes v;
  Wiped() = default;
  explicit Wiped(size_t n) : v(n) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// The object a handle names in a slot, referenced for a scope: null when the
// handle names no object; otherwise FreeObject drops the reference at the
// end of the scope. A token object's handle is looked up once the slot has
// followed the files, when they changed since it last did
// (pk11_FollowFilesIfChanged): the handle of an object whose record
// another process deleted names nothing. A caller that holds the slot's
// import lock has followed them itself (kFollowed); no other token lock
// may be held.
class ObjRef {
 public:
  enum Follow { kFollow, kFollowed };
  ObjRef(InternalTokenSlot* slot, CK_OBJECT_HANDLE h, Follow follow = kFollow) : o_(Lookup(slot, h, follow)) {}
  ~ObjRef() {
    if (o_ != nullptr) FreeObject(o_);
  }
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;
  InternalTokenObject* get() const { return o_; }
  InternalTokenObject* operator->() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  static InternalTokenObject* Lookup(InternalTokenSlot* slot, CK_OBJECT_HANDLE h, Follow follow) {
    if (follow == kFollow && (h & kTokenBit) != 0) pk11_FollowFilesIfChanged(slot);
    return ObjectFromHandle(slot, h);
  }

  InternalTokenObject* o_;
};

}  // namespace ks::pkcs11

#endif  // SECURITY_LIB_PKCS11_INTERNAL_H
