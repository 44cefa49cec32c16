// HMAC (RFC 2104).
#include "security/lib/hash/hmac.h"

#include <cstring>

#include "security/lib/hash/internal.h"
#include "security/lib/util/memory.h"

namespace {

// Picks from the raw table, so the MAC runs on the library's own digests and needs no token.
const SECHashObject* HashForTag(SECOidTag tag) {
  switch (tag) {
    case OIDTAG_MD2:
      return &SECRawHashObjects[SEC_HASH_MD2];
    case OIDTAG_MD5:
      return &SECRawHashObjects[SEC_HASH_MD5];
    case OIDTAG_SHA1:
      return &SECRawHashObjects[SEC_HASH_SHA1];
    default:
      return nullptr;
  }
}

}  // namespace

HMACContext* HMAC_Create(SECOidTag hashAlg, const unsigned char* secret, unsigned int secretLen) {
  const SECHashObject* hashobj = HashForTag(hashAlg);
  // The length must be checked before the XOR loop, which would write past the 64-byte pads for a
  // longer key. Exactly 64 is accepted.
  if (hashobj == nullptr || secretLen > HMAC_PAD_SIZE) return nullptr;
  auto* cx = static_cast<HMACContext*>(PORT_ZAlloc(sizeof(HMACContext)));
  if (cx == nullptr) return nullptr;
  cx->hashobj = hashobj;
  cx->hash = hashobj->create();
  if (cx->hash == nullptr) {
    PORT_ZFree(cx, sizeof *cx);
    return nullptr;
  }
  // The pads are filled whole first, so positions past the end of the key count as zero key bytes.
  // A key starting with 'J' (0x4a) gives ipad[0] = 0x7c and opad[0] = 0x16.
  std::memset(cx->ipad, 0x36, sizeof cx->ipad);
  std::memset(cx->opad, 0x5c, sizeof cx->opad);
  for (unsigned int i = 0; i < secretLen; ++i) {
    cx->ipad[i] ^= secret[i];
    cx->opad[i] ^= secret[i];
  }
  return cx;
}

void HMAC_Begin(HMACContext* cx) {
  cx->hashobj->begin(cx->hash);
  cx->hashobj->update(cx->hash, cx->ipad, sizeof cx->ipad);
}

void HMAC_Update(HMACContext* cx, const unsigned char* data, unsigned int dataLen) {
  cx->hashobj->update(cx->hash, data, dataLen);
}

SECStatus HMAC_Finish(HMACContext* cx, unsigned char* result, unsigned int* resultLen, unsigned int maxResultLen) {
  // Checked before the inner digest is ended, so a refused call leaves it intact and can be
  // repeated with enough room.
  if (maxResultLen < cx->hashobj->length) return SEC_FAILURE;
  unsigned int innerLen = 0;
  if (cx->hashobj->end(cx->hash, result, &innerLen, maxResultLen) != SEC_SUCCESS ||
      innerLen != cx->hashobj->length)
    return SEC_FAILURE;
  // The caller's buffer holds the inner digest while the same context is restarted for the outer
  // one. It is fed in before the last end overwrites it with the MAC. HMAC_Begin is needed before
  // another message.
  cx->hashobj->begin(cx->hash);
  cx->hashobj->update(cx->hash, cx->opad, sizeof cx->opad);
  cx->hashobj->update(cx->hash, result, innerLen);
  return cx->hashobj->end(cx->hash, result, resultLen, maxResultLen);
}

HMACContext* HMAC_Clone(HMACContext* cx) {
  auto* copy = static_cast<HMACContext*>(PORT_ZAlloc(sizeof(HMACContext)));
  if (copy == nullptr) return nullptr;
  copy->hashobj = cx->hashobj;
  // The clone gets its own running digest, so the two can go on separately; only the static table
  // row is shared.
  copy->hash = cx->hashobj->clone(cx->hash);
  if (copy->hash == nullptr) {
    PORT_ZFree(copy, sizeof *copy);
    return nullptr;
  }
  std::memcpy(copy->ipad, cx->ipad, sizeof cx->ipad);
  std::memcpy(copy->opad, cx->opad, sizeof cx->opad);
  return copy;
}

void HMAC_Destroy(HMACContext* cx) {
  if (cx == nullptr) return;
  if (cx->hash != nullptr) cx->hashobj->destroy(cx->hash, PR_TRUE);
  PORT_ZFree(cx, sizeof *cx);
}
