// What the files of the key layer share inside this directory: a pool that
// is released on every early return, and allocation of zeroed records in it.
#ifndef SECURITY_LIB_KEY_INTERNAL_H
#define SECURITY_LIB_KEY_INTERNAL_H

#include <atomic>

#include "platform/db185/shared_file.h"
#include "security/lib/util/asn1.h"
#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

namespace ks::seckey {

// Chunk size of every pool the key layer makes.
inline constexpr unsigned long kPoolChunk = 2048;

// A new pool that is freed (zeroed first when `zero`) unless released to
// its new owner.
class ScopedPool {
 public:
  explicit ScopedPool(bool zero) : pool_(PORT_NewArena(kPoolChunk)), zero_(zero) {}
  ~ScopedPool() {
    if (pool_ != nullptr) PORT_FreeArena(pool_, zero_ ? PR_TRUE : PR_FALSE);
  }
  ScopedPool(const ScopedPool&) = delete;
  ScopedPool& operator=(const ScopedPool&) = delete;
  PLArenaPool* get() const { return pool_; }
  PLArenaPool* release() {
    PLArenaPool* p = pool_;
    pool_ = nullptr;
    return p;
  }

 private:
  PLArenaPool* pool_;
  bool zero_;
};

// A zeroed record of type T in the pool, or null (SECERR_NO_MEMORY).
template <class T>
T* NewRecord(PLArenaPool* pool) {
  return static_cast<T*>(PORT_ArenaZAlloc(pool, sizeof(T)));
}

// Decodes `der` into a zeroed local record and, on success only, assigns it
// to *out; a failure leaves *out as it was (the decoder's error is kept).
template <class T>
SECStatus DecodeInto(PLArenaPool* pool, T* out, const SEC_ASN1Template* t, const SECItem* der) {
  T tmp{};
  if (SEC_ASN1DecodeItem(pool, &tmp, t, der) != SEC_SUCCESS) return SEC_FAILURE;
  *out = tmp;
  return SEC_SUCCESS;
}

// The steps of writing a new key database file (a password change, an
// upgrade, a new database), for the tests' fault injection: kPut, kSync,
// kRename.
using KeyDbStep = ks::db185::NewFile::Step;
// Called before each step with the step and, for kPut, the index of the
// record in the new file; a true result makes the step fail as if the file
// system had refused it. Null (the default) injects nothing.
using KeyDbFaultHook = ks::db185::NewFile::FaultHook;
extern std::atomic<KeyDbFaultHook> keyDbFaultHook;

}  // namespace ks::seckey

#endif  // SECURITY_LIB_KEY_INTERNAL_H
