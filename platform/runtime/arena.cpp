/*
 * Serves blocks by advancing a free pointer and takes a new heap block when the current chunk has
 * too little room. A new pool starts on an anchor chunk with no space, so the first non-empty
 * request falls through the macro into PL_ArenaAllocate. Chunks form one linked list headed by
 * that anchor. The anchor lives inside the pool record and must not reach free, so freeing starts
 * at a link after it.
 */
#include "platform/runtime/arena.h"

#include <cstdlib>
#include <cstring>

#include "platform/runtime/errors.h"

namespace {

// Larger requests are refused: no pool user needs them, and sizes that come
// from decoded lengths must not reach the heap unchecked.
constexpr PRUword kMaxRequest = PRUword{1} << 31;

void FreeChunks(PLArena* a) {
  while (a != nullptr) {
    // The link lives inside the block being freed, so it is read first.
    PLArena* next = a->next;
    std::free(a);
    a = next;
  }
}

}  // namespace

void PL_InitArenaPool(PLArenaPool* pool, const char* /*name*/, PRUint32 size, PRUint32 align) {
  // Rounding by mask needs a power of two; 12 fails the test (12 & 11 is 8) and becomes 8.
  if (align == 0 || (align & (align - 1)) != 0) align = 8;
  pool->mask = align - 1;
  pool->first.next = nullptr;
  pool->first.base = pool->first.avail = pool->first.limit =
      PL_ARENA_ALIGN(pool, reinterpret_cast<PRUword>(&pool->first + 1));
  pool->current = &pool->first;
  pool->arenasize = size == 0 ? 1024 : size;
}

void* PL_ArenaAllocate(PLArenaPool* pool, PRUword nb) {
  PRUword rounded = PL_ARENA_ALIGN(pool, nb);
  // A size near the top of the range wraps to a small value when rounded; exactly 2 GiB still
  // passes.
  if (rounded < nb || rounded > kMaxRequest) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  nb = rounded;
  // A later chunk that still has room (none normally: releasing frees them).
  for (PLArena* a = pool->current->next; a != nullptr; a = a->next) {
    if (nb <= a->limit - a->avail) {
      pool->current = a;
      PRUword p = a->avail;
      a->avail += nb;
      return reinterpret_cast<void*>(p);
    }
  }
  PRUword space = nb > pool->arenasize ? nb : pool->arenasize;
  // Aligning the base may skip up to mask bytes past the header, so the block carries that much
  // slack and limit stays inside it.
  PRUword header = sizeof(PLArena) + pool->mask;
  if (space > ~static_cast<PRUword>(0) - header) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  PLArena* a = static_cast<PLArena*>(std::malloc(header + space));
  if (a == nullptr) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  a->base = PL_ARENA_ALIGN(pool, reinterpret_cast<PRUword>(a + 1));
  a->limit = a->base + space;
  a->avail = a->base + nb;
  // Link after the current chunk, keeping any later (empty) chunks behind.
  a->next = pool->current->next;
  pool->current->next = a;
  pool->current = a;
  return reinterpret_cast<void*>(a->base);
}

void* PL_ArenaGrow(PLArenaPool* pool, void* p, PRUword size, PRUword incr) {
  PLArena* a = pool->current;
  PRUword start = reinterpret_cast<PRUword>(p);
  PRUword oldEnd = start + PL_ARENA_ALIGN(pool, size);
  PRUword newSize = size + incr;
  if (newSize < size) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  PRUword newRounded = PL_ARENA_ALIGN(pool, newSize);
  // The last block of the current chunk grows in place when it still fits.
  if (p != nullptr && oldEnd == a->avail && start >= a->base && newRounded >= newSize &&
      newRounded <= a->limit - start) {
    a->avail = start + newRounded;
    return p;
  }
  void* q;
  PL_ARENA_ALLOCATE(q, pool, newSize);
  if (q != nullptr && p != nullptr && size != 0) std::memcpy(q, p, size);
  return q;
}

void PL_ArenaRelease(PLArenaPool* pool, char* mark) {
  PRUword m = reinterpret_cast<PRUword>(mark);
  for (PLArena* a = &pool->first; a != nullptr; a = a->next) {
    // The upper bound is inclusive: a mark taken in an exactly full chunk equals limit.
    if (a->base <= m && m <= a->limit) {
      a->avail = PL_ARENA_ALIGN(pool, m);
      if (a->avail > a->limit) a->avail = a->limit;
      FreeChunks(a->next);
      a->next = nullptr;
      pool->current = a;
      return;
    }
  }
}

void PL_ClearArenaPool(PLArenaPool* pool, PRInt32 pattern) {
  for (PLArena* a = pool->first.next; a != nullptr; a = a->next) {
    // Runs to limit rather than avail, which also covers bytes given back by a release within the
    // chunk.
    std::memset(reinterpret_cast<void*>(a->base), pattern, a->limit - a->base);
  }
}

void PL_FreeArenaPool(PLArenaPool* pool) {
  FreeChunks(pool->first.next);
  // arenasize and mask stay set, so the next allocation needs no new PL_InitArenaPool.
  pool->first.next = nullptr;
  pool->first.avail = pool->first.base;
  pool->current = &pool->first;
}

void PL_FinishArenaPool(PLArenaPool* pool) { PL_FreeArenaPool(pool); }
