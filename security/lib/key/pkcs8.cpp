// Release and copy of the PKCS #8 private-key records. The private key and
// the encrypted data are secrets: they are zeroed before their memory goes.
#include <cstddef>
#include <cstring>

#include "security/lib/key/key_records.h"
#include "security/lib/util/errors.h"
#include "security/lib/util/item.h"

namespace {

// Overwrites memory with zeros in a way the compiler may not drop.
void Wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  // Writes through a volatile pointer count as visible effects, so they stay even when the memory
  // is freed straight after.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

// The attributes of a record decoded without a pool: every attribute, its
// values and the arrays that point to them are heap blocks.
void FreeHeapAttributes(SECKEYAttribute** attrs) {
  if (attrs == nullptr) return;
  // Both arrays end in a null pointer, which is their sole count. A list that CopyAttributes left
  // half filled is walked the same way, because its unfilled slots are null.
  for (SECKEYAttribute** a = attrs; *a != nullptr; ++a) {
    SECITEM_FreeItem(&(*a)->attrType, PR_FALSE);
    if ((*a)->attrValue != nullptr) {
      // PR_TRUE frees the SECItem as well as its bytes. attrType is embedded in the attribute, so
      // PR_FALSE above frees just the bytes.
      for (SECItem** v = (*a)->attrValue; *v != nullptr; ++v) SECITEM_ZfreeItem(*v, PR_TRUE);
      PORT_Free((*a)->attrValue);
    }
    PORT_Free(*a);
  }
  PORT_Free(attrs);
}

// Copies attributes (type and values) into the pool, or the heap without
// one.
SECStatus CopyAttributes(PLArenaPool* pool, SECKEYAttribute*** to, SECKEYAttribute** from) {
  *to = nullptr;
  if (from == nullptr) return SEC_SUCCESS;
  size_t count = 0;
  while (from[count] != nullptr) ++count;
  // Both allocators return zeroed memory, which gives the arrays their null terminators and leaves
  // unfilled slots null for FreeHeapAttributes.
  auto alloc = [pool](size_t n) { return pool != nullptr ? PORT_ArenaZAlloc(pool, n) : PORT_ZAlloc(n); };
  // One slot more than the attributes: two attributes take three pointers, the last left null.
  auto** out = static_cast<SECKEYAttribute**>(alloc((count + 1) * sizeof(SECKEYAttribute*)));
  if (out == nullptr) return SEC_FAILURE;
  *to = out;  // on the heap, filled as it goes so that a failure can free it
  for (size_t i = 0; i < count; ++i) {
    auto* attr = static_cast<SECKEYAttribute*>(alloc(sizeof(SECKEYAttribute)));
    if (attr == nullptr) return SEC_FAILURE;
    // Linked before its fields are filled, so the cleanup reaches the attribute even if the next
    // copy fails.
    out[i] = attr;
    if (SECITEM_CopyItem(pool, &attr->attrType, &from[i]->attrType) != SEC_SUCCESS) return SEC_FAILURE;
    size_t values = 0;
    while (from[i]->attrValue != nullptr && from[i]->attrValue[values] != nullptr) ++values;
    attr->attrValue = static_cast<SECItem**>(alloc((values + 1) * sizeof(SECItem*)));
    if (attr->attrValue == nullptr) return SEC_FAILURE;
    for (size_t j = 0; j < values; ++j) {
      auto* value = static_cast<SECItem*>(alloc(sizeof(SECItem)));
      if (value == nullptr) return SEC_FAILURE;
      attr->attrValue[j] = value;
      if (SECITEM_CopyItem(pool, value, from[i]->attrValue[j]) != SEC_SUCCESS) return SEC_FAILURE;
    }
  }
  return SEC_SUCCESS;
}

}  // namespace

void SECKEY_DestroyPrivateKeyInfo(SECKEYPrivateKeyInfo* pvk, PRBool freeit) {
  if (pvk == nullptr) return;
  if (pvk->arena != nullptr) {
    // Saved first, because the wipe below also clears pvk->arena.
    PLArenaPool* arena = pvk->arena;
    Wipe(pvk->privateKey.data, pvk->privateKey.len);
    Wipe(pvk, sizeof *pvk);
    if (freeit) {
      PORT_FreeArena(arena, PR_TRUE);
    } else {
      // The record stays in its still-living pool, so the pointer is put back for the pool to be
      // freed through it later.
      pvk->arena = arena;
    }
    return;
  }
  // Without an arena each part is a heap block of its own, released one by one. PR_FALSE keeps the
  // item structs, which are embedded in the record.
  SECITEM_ZfreeItem(&pvk->version, PR_FALSE);
  SECITEM_ZfreeItem(&pvk->privateKey, PR_FALSE);
  SECOID_DestroyAlgorithmID(&pvk->algorithm, PR_FALSE);
  FreeHeapAttributes(pvk->attributes);
  Wipe(pvk, sizeof *pvk);
  if (freeit) PORT_Free(pvk);
}

void SECKEY_DestroyEncryptedPrivateKeyInfo(SECKEYEncryptedPrivateKeyInfo* epki, PRBool freeit) {
  if (epki == nullptr) return;
  if (epki->arena != nullptr) {
    PLArenaPool* arena = epki->arena;
    Wipe(epki->encryptedData.data, epki->encryptedData.len);
    Wipe(epki, sizeof *epki);
    if (freeit) {
      PORT_FreeArena(arena, PR_TRUE);
    } else {
      epki->arena = arena;
    }
    return;
  }
  SECITEM_ZfreeItem(&epki->encryptedData, PR_FALSE);
  SECOID_DestroyAlgorithmID(&epki->algorithm, PR_FALSE);
  Wipe(epki, sizeof *epki);
  if (freeit) PORT_Free(epki);
}

// poolp decides where the copied parts go: that pool, or the heap when it is null. to->arena is
// not touched, and SECKEY_DestroyPrivateKeyInfo chooses its path by that field, so the two must
// agree by then.
SECStatus SECKEY_CopyPrivateKeyInfo(PLArenaPool* poolp, SECKEYPrivateKeyInfo* to, const SECKEYPrivateKeyInfo* from) {
  if (to == nullptr || from == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (SECOID_CopyAlgorithmID(poolp, &to->algorithm, &from->algorithm) != SEC_SUCCESS ||
      SECITEM_CopyItem(poolp, &to->privateKey, &from->privateKey) != SEC_SUCCESS ||
      SECITEM_CopyItem(poolp, &to->version, &from->version) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  if (CopyAttributes(poolp, &to->attributes, from->attributes) != SEC_SUCCESS) {
    if (poolp == nullptr) {
      // Attributes in a pool go when the pool does, so just the heap ones are released here.
      // Clearing the pointer keeps a later destroy from freeing them again.
      FreeHeapAttributes(to->attributes);
      to->attributes = nullptr;
    }
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}

// Follows the same pool rule as SECKEY_CopyPrivateKeyInfo, and leaves to->arena to the caller too.
SECStatus SECKEY_CopyEncryptedPrivateKeyInfo(PLArenaPool* poolp, SECKEYEncryptedPrivateKeyInfo* to,
                                             const SECKEYEncryptedPrivateKeyInfo* from) {
  if (to == nullptr || from == nullptr) {
    PORT_SetError(SECERR_INVALID_ARGS);
    return SEC_FAILURE;
  }
  if (SECOID_CopyAlgorithmID(poolp, &to->algorithm, &from->algorithm) != SEC_SUCCESS ||
      SECITEM_CopyItem(poolp, &to->encryptedData, &from->encryptedData) != SEC_SUCCESS) {
    return SEC_FAILURE;
  }
  return SEC_SUCCESS;
}
