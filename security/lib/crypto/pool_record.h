// Records that live at the start of a pool of their own, which holds every
// value they point to; releasing the pool releases the record.
#ifndef SECURITY_LIB_CRYPTO_POOL_RECORD_H
#define SECURITY_LIB_CRYPTO_POOL_RECORD_H

#include "security/lib/util/memory.h"

namespace ks::crypto {

// A zeroed T in a new pool of 2048-byte chunks, the pool in *pool; null
// (and no pool made) when memory runs out.
template <class T>
T* NewPoolRecord(PLArenaPool** pool) {
  PLArenaPool* arena = PORT_NewArena(2048);
  if (arena == nullptr) return nullptr;
  auto* record = static_cast<T*>(PORT_ArenaZAlloc(arena, sizeof(T)));
  if (record == nullptr) {
    PORT_FreeArena(arena, PR_TRUE);
    return nullptr;
  }
  *pool = arena;
  return record;
}

}  // namespace ks::crypto

#endif  // SECURITY_LIB_CRYPTO_POOL_RECORD_H
