// What the files of the built-in token share inside this directory for
// holding things for a scope: key bytes that are wiped before their memory
// is released, and an object reference taken from a handle and given back at
// the end of the scope.
#ifndef SECURITY_LIB_PKCS11_INTERNAL_H
#define SECURITY_LIB_PKCS11_INTERNAL_H

#include <strings.h>

#include <cstddef>
#include <vector>

#include "security/lib/pkcs11/token_internal.h"
#include "security/lib/pkcs11/token_objects.h"

namespace ks::pkcs11 {

// Key bytes (values, seeds, wrapped or derived keys) wiped before release.
// v is an ordinary vector so that it may be filled by the functions that
// write into one; the destructor wipes all of its capacity, so bytes left
// past a shrink are wiped too. Growing v past its capacity moves its bytes
// to a new block and releases the old one unwiped.
struct Wiped {
  std::vector<unsigned char> v;
  Wiped() = default;
  explicit Wiped(size_t n) : v(n) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    v.resize(v.capacity());
    if (!v.empty()) explicit_bzero(v.data(), v.size());
  }
};

// The object a handle names in a slot, referenced for a scope: null when the
// handle names no object; otherwise FreeObject drops the reference at the
// end of the scope.
class ObjRef {
 public:
  ObjRef(InternalTokenSlot* slot, CK_OBJECT_HANDLE h) : o_(ObjectFromHandle(slot, h)) {}
  ~ObjRef() {
    if (o_ != nullptr) FreeObject(o_);
  }
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;
  InternalTokenObject* get() const { return o_; }
  InternalTokenObject* operator->() const { return o_; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  InternalTokenObject* o_;
};

}  // namespace ks::pkcs11

#endif  // SECURITY_LIB_PKCS11_INTERNAL_H
