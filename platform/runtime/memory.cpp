/*
 * Puts the C allocator behind calls that record an out-of-memory error, and asks for one byte when
 * the size is zero so that null means failure alone.
 */
#include "platform/runtime/memory.h"

#include <cstdlib>

#include "platform/runtime/errors.h"

void* PR_Malloc(PRSize size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
  return p;
}

void* PR_Calloc(PRSize nelem, PRSize elsize) {
  if (nelem == 0 || elsize == 0) nelem = elsize = 1;
  // Dividing avoids the overflow that nelem * elsize could have; elsize is nonzero by now.
  if (nelem > static_cast<PRSize>(-1) / elsize) {
    PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
    return nullptr;
  }
  void* p = std::calloc(nelem, elsize);
  if (p == nullptr) PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
  return p;
}

void* PR_Realloc(void* ptr, PRSize size) {
  void* p = std::realloc(ptr, size == 0 ? 1 : size);
  if (p == nullptr) PR_SetError(PR_OUT_OF_MEMORY_ERROR, 0);
  return p;
}

void PR_Free(void* ptr) { std::free(ptr); }
