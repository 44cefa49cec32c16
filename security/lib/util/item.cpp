// Counted byte strings.
#include "security/lib/util/item.h"

#include <cstring>

bool PORT_SameBytes(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  // Differences only gather: XOR gives 0 for equal bytes, and OR keeps a set bit until the end.
  // For 5 against 4 the XOR is 1, so diff stays nonzero.
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

int SECITEM_CompareItem(const SECItem* a, const SECItem* b) {
  const unsigned int common = a->len < b->len ? a->len : b->len;
  // An empty item may carry null data, so memcmp is called only when both items have bytes.
  if (common != 0) {
    const int rv = std::memcmp(a->data, b->data, common);
    if (rv != 0) return rv;
  }
  if (a->len < b->len) return -1;
  if (a->len > b->len) return 1;
  return 0;
}

SECItem* SECITEM_DupItem(const SECItem* from) {
  if (from == nullptr) return nullptr;
  auto* to = static_cast<SECItem*>(PORT_ZAlloc(sizeof(SECItem)));
  if (to == nullptr) return nullptr;
  // For len 0 PORT_Alloc still hands out a 1-byte block, so null here means failure, and an empty
  // item gets non-null data.
  to->data = static_cast<unsigned char*>(PORT_Alloc(from->len));
  if (to->data == nullptr) {
    PORT_Free(to);
    return nullptr;
  }
  to->len = from->len;
  if (from->len != 0) std::memcpy(to->data, from->data, from->len);
  return to;
}

SECStatus SECITEM_CopyItem(PLArenaPool* arena, SECItem* to, const SECItem* from) {
  // Whatever `to` pointed at is overwritten here and below without being freed, so a heap buffer
  // must be released by the caller first.
  if (from->data == nullptr || from->len == 0) {
    to->data = nullptr;
    to->len = 0;
    return SEC_SUCCESS;
  }
  to->data = static_cast<unsigned char*>(arena != nullptr ? PORT_ArenaAlloc(arena, from->len) : PORT_Alloc(from->len));
  if (to->data == nullptr) return SEC_FAILURE;
  std::memcpy(to->data, from->data, from->len);
  to->len = from->len;
  return SEC_SUCCESS;
}

void SECITEM_FreeItem(SECItem* zap, PRBool freeit) {
  if (zap == nullptr) return;
  PORT_Free(zap->data);
  zap->data = nullptr;
  zap->len = 0;
  if (freeit) PORT_Free(zap);
}

void SECITEM_ZfreeItem(SECItem* zap, PRBool freeit) {
  if (zap == nullptr) return;
  // The wipe needs the length, so it runs before len is cleared. A len of 0 frees the block
  // without wiping.
  PORT_ZFree(zap->data, zap->len);
  zap->data = nullptr;
  zap->len = 0;
  if (freeit) PORT_ZFree(zap, sizeof(SECItem));
}
