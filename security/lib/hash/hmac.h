// HMAC (RFC 2104) over the library's own digests.
#ifndef SECURITY_LIB_HASH_HMAC_H
#define SECURITY_LIB_HASH_HMAC_H

#include "security/lib/hash/hash_objects.h"
#include "security/lib/util/oidtag.h"
#include "security/lib/util/types.h"

inline constexpr unsigned int HMAC_PAD_SIZE = 64;

// The running digest and both padded keys; the key itself is not kept.
struct HMACContext {
  void* hash;
  const SECHashObject* hashobj;
  unsigned char ipad[HMAC_PAD_SIZE];  // key XOR 0x36
  unsigned char opad[HMAC_PAD_SIZE];  // key XOR 0x5c
};

// The digest is chosen by its OID tag: OIDTAG_MD2, OIDTAG_MD5 or OIDTAG_SHA1.
// Null for another tag, for a key longer than 64 bytes (such keys are
// refused, not hashed) or when out of memory. HMAC_Begin must follow.
HMACContext* HMAC_Create(SECOidTag hashAlg, const unsigned char* secret, unsigned int secretLen);
// Restarts the digest and feeds the inner pad.
void HMAC_Begin(HMACContext* cx);
void HMAC_Update(HMACContext* cx, const unsigned char* data, unsigned int dataLen);
// Writes the MAC; -1 (no error code) when the capacity is below the digest
// length.
SECStatus HMAC_Finish(HMACContext* cx, unsigned char* result, unsigned int* resultLen, unsigned int maxResultLen);
HMACContext* HMAC_Clone(HMACContext* cx);
// Null accepted; the pads are cleared before the memory is released.
void HMAC_Destroy(HMACContext* cx);

#endif  // SECURITY_LIB_HASH_HMAC_H
