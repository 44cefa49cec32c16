// Arena pools: memory handed out by moving a free pointer through chunks and
// given back all at once (or back to a mark).
//
// Callers read and update these records directly (the allocation macros
// below and the security library's pool code do), so their fields and their
// order are part of the interface:
//   PLArena      one chunk: next chunk, base of its space, limit (one past
//                its end) and avail (the free pointer);
//   PLArenaPool  the first chunk header (an empty chunk that only anchors
//                the list), the current chunk, the chunk size and the
//                alignment mask (alignment - 1).
// A chunk's space follows its header in one heap block, so a pointer inside
// the current chunk lies between the header's address and its free pointer.
//
// Pools are not locked; callers that share one guard it themselves.
#pragma once

#include "platform/runtime/types.h"

struct PLArena {
  PLArena* next;
  PRUword base;
  PRUword limit;
  PRUword avail;
};

struct PLArenaPool {
  PLArena first;
  PLArena* current;
  PRUint32 arenasize;
  PRUword mask;
};

// Rounds nb up to the pool's alignment.
#define PL_ARENA_ALIGN(pool, nb) (((PRUword)(nb) + (pool)->mask) & ~(pool)->mask)

// p = nb bytes from the pool (null when out of memory). The fast path moves
// the current chunk's free pointer; otherwise PL_ArenaAllocate adds a chunk.
// Written so that huge sizes cannot wrap the pointer arithmetic.
#define PL_ARENA_ALLOCATE(p, pool, nb)                                     \
  do {                                                                     \
    PLArena* _a = (pool)->current;                                         \
    PRUword _nb = PL_ARENA_ALIGN(pool, nb);                                \
    PRUword _p = _a->avail;                                                \
    if (_nb < (PRUword)(nb) || _nb > _a->limit - _p) {                     \
      (p) = PL_ArenaAllocate(pool, (PRUword)(nb));                         \
    } else {                                                               \
      _a->avail = _p + _nb;                                                \
      (p) = (void*)_p;                                                     \
    }                                                                      \
  } while (0)

// p (size bytes, the last block allocated or not) grown by incr bytes; the
// block is grown in place when possible, else copied. Null when out of
// memory (the old block stays valid).
#define PL_ARENA_GROW(p, pool, size, incr) ((p) = PL_ArenaGrow(pool, p, size, incr))

// A mark is the current free pointer; releasing to it frees everything
// allocated after it was taken.
#define PL_ARENA_MARK(pool) ((void*)(pool)->current->avail)
#define PL_ARENA_RELEASE(pool, mark) PL_ArenaRelease(pool, (char*)(mark))

// Initialises a pool. name is informational; size is the chunk size (a
// request above it gets a chunk of its own size); align is a power of two,
// 0 meaning 8.
void PL_InitArenaPool(PLArenaPool* pool, const char* name, PRUint32 size, PRUint32 align);
// Adds a chunk big enough for nb bytes and allocates from it. Null with
// PR_OUT_OF_MEMORY_ERROR when the heap is exhausted or nb exceeds 2 GiB.
void* PL_ArenaAllocate(PLArenaPool* pool, PRUword nb);
void* PL_ArenaGrow(PLArenaPool* pool, void* p, PRUword size, PRUword incr);
// Frees back to a mark taken with PL_ARENA_MARK: chunks after the one holding
// the mark go back to the heap. A mark outside the pool changes nothing.
void PL_ArenaRelease(PLArenaPool* pool, char* mark);
// Overwrites the contents of every chunk with pattern (for pools that held
// secrets, before freeing).
void PL_ClearArenaPool(PLArenaPool* pool, PRInt32 pattern);
// Gives every chunk back to the heap; the pool is empty and usable again.
void PL_FreeArenaPool(PLArenaPool* pool);
// As PL_FreeArenaPool, for a pool that is not used again.
void PL_FinishArenaPool(PLArenaPool* pool);
