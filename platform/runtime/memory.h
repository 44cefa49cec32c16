// Heap memory of the runtime layer.
//
// Blocks come from the C heap. Every failing call sets the calling thread's
// error to PR_OUT_OF_MEMORY_ERROR and returns null. PR_Free accepts null and
// also releases the texts made by PR_smprintf, PR_sprintf_append and
// PL_strdup.
#pragma once

#include "platform/runtime/types.h"

void* PR_Malloc(PRSize size);
// Zero-filled; fails (null) when nelem * elsize overflows.
void* PR_Calloc(PRSize nelem, PRSize elsize);
// As realloc(3): a null block allocates; on failure the old block is kept.
void* PR_Realloc(void* ptr, PRSize size);
void PR_Free(void* ptr);

// One zeroed record of a type, and freeing-and-clearing of a pointer.
#define PR_NEW(type) (static_cast<type*>(PR_Malloc(sizeof(type))))
#define PR_NEWZAP(type) (static_cast<type*>(PR_Calloc(1, sizeof(type))))
#define PR_DELETE(ptr) \
  do {                 \
    PR_Free(ptr);      \
    (ptr) = nullptr;   \
  } while (0)
#define PR_FREEIF(ptr) PR_DELETE(ptr)
