// Operations on counted byte strings (SECItem).
#ifndef SECURITY_LIB_UTIL_ITEM_H
#define SECURITY_LIB_UTIL_ITEM_H

#include <cstddef>

#include "security/lib/util/memory.h"
#include "security/lib/util/types.h"

// True when the n bytes at a and b are the same. Every byte is read, with no
// branch or early exit on their values, so the time taken says nothing of
// where a MAC, Finished hash or check value differs from the expected one.
// n 0 is equal (neither pointer is read).
bool PORT_SameBytes(const void* a, const void* b, size_t n);

// Compares the bytes over the shorter length (a byte difference is returned
// as memcmp gives it); on equal prefixes the shorter item is less (-1), the
// longer greater (1); equal items give 0.
int SECITEM_CompareItem(const SECItem* a, const SECItem* b);
// A new heap item with a heap copy of the data (its type is 0); null for a
// null item or when out of memory.
SECItem* SECITEM_DupItem(const SECItem* from);
// Copies from's bytes into `to` (from the pool, or the heap when the pool is
// null). An item without data or with length 0 gives null data, length 0.
// The type is not copied. -1 when out of memory (to's data then null).
SECStatus SECITEM_CopyItem(PLArenaPool* arena, SECItem* to, const SECItem* from);
// Null accepted. Frees the data (heap), clears data and length, and frees the
// item itself when `freeit` is set. ZfreeItem zeroes data and record first.
void SECITEM_FreeItem(SECItem* zap, PRBool freeit);
void SECITEM_ZfreeItem(SECItem* zap, PRBool freeit);

#endif  // SECURITY_LIB_UTIL_ITEM_H
